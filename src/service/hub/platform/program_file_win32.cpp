// Windows program file. Only a file on a local drive is opened: the path is first made absolute
// the way the system would (GetFullPathNameW) and then checked by its text, so a remote share, a
// device, a named pipe, an alternate data stream or a reserved device name (NUL, CON, COM1, ...)
// is refused before anything is opened: the service's account never authenticates to another
// machine and never opens a device with side effects. The open asks for read access and shares
// only read access, so while this object lives nobody can write, rename or delete the file: the
// bytes that were hashed are the bytes that run. The handle is not inheritable.
#include "service/hub/platform/program_file.hpp"

#include "service/hub/platform/utf16_win32.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace service::hub::platform {
namespace {

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool is_drive_letter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

wchar_t ascii_upper(wchar_t c) {
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) {
            return false;
        }
    }
    return true;
}

// "X:\"
bool starts_with_drive_root(std::wstring_view path) {
    return path.size() >= 3 && is_drive_letter(path[0]) && path[1] == L':' && path[2] == L'\\';
}

// Prefixes that the system hands on without making the path a plain drive path: "\\server",
// "//server", "\\.\device", "\\?\UNC\..." and "\??\..." (the object manager's own namespace).
// "\\?\X:\..." is the one such form that still names a local drive path.
bool names_namespace_or_share(std::wstring_view path) {
    if (path.size() >= 4 && is_separator(path[0]) && path[1] == L'?' && path[2] == L'?' &&
        is_separator(path[3])) {
        return true;
    }
    if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) {
        return false;
    }
    return !(path.starts_with(L"\\\\?\\") && starts_with_drive_root(path.substr(4)));
}

// A name that the system maps to a device in any folder (CON, NUL, COM1, LPT1, ...), also with an
// extension or trailing blanks and dots ("nul.txt", "con .log").
bool is_reserved_device_name(std::wstring_view component) {
    std::wstring_view base = component.substr(0, component.find(L'.'));
    while (!base.empty() && (base.back() == L' ' || base.back() == L'.')) {
        base.remove_suffix(1);
    }
    for (const std::wstring_view name : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
        if (equal_ignoring_case(base, name)) {
            return true;
        }
    }
    if (base.size() != 4) {
        return false;
    }
    const bool port = equal_ignoring_case(base.substr(0, 3), L"COM") ||
                      equal_ignoring_case(base.substr(0, 3), L"LPT");
    // Digits 0 to 9 and the superscripts one, two and three.
    const wchar_t digit = base[3];
    return port && ((digit >= L'0' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' ||
                    digit == L'\u00b3');
}

bool on_local_drive(wchar_t letter) {
    const std::array<wchar_t, 4> root{letter, L':', L'\\', L'\0'};
    switch (GetDriveTypeW(root.data())) {
        case DRIVE_FIXED:
        case DRIVE_REMOVABLE:
        case DRIVE_CDROM:
        case DRIVE_RAMDISK:
            return true;
        default:  // remote, unknown, or no such drive
            return false;
    }
}

std::optional<std::wstring> full_path(const std::wstring& path) {
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    // The path may change size between the two calls only if the current folder changes; a few
    // tries settle that.
    for (int attempt = 0; attempt < 4 && size > 0; ++attempt) {
        std::wstring full(size, L'\0');
        const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
        if (length == 0) {
            return std::nullopt;
        }
        if (length < size) {
            full.resize(length);
            return full;
        }
        size = length;
    }
    return std::nullopt;
}

// The path to open for `utf8_path`, or nullopt when it does not name a file on a local drive.
std::optional<std::wstring> local_file_path(const std::string& utf8_path) {
    if (utf8_path.empty() || utf8_path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const auto wide = to_utf16(utf8_path);
    if (!wide || names_namespace_or_share(*wide)) {
        return std::nullopt;
    }
    // Resolved as the system would resolve it: relative to the current folder, "." and ".."
    // removed, forward slashes turned into backslashes, trailing dots and blanks dropped. The
    // result is checked again, for what resolving made of it (a device name turns into "\\.\").
    auto full = full_path(*wide);
    if (!full || names_namespace_or_share(*full)) {
        return std::nullopt;
    }
    const std::size_t prefix = full->starts_with(L"\\\\?\\") ? 4 : 0;
    const std::wstring_view drive_path = std::wstring_view{*full}.substr(prefix);
    if (!starts_with_drive_root(drive_path) ||
        drive_path.find(L':', 2) != std::wstring_view::npos ||  // an alternate data stream
        is_reserved_device_name(drive_path.substr(drive_path.find_last_of(L'\\') + 1)) ||
        !on_local_drive(drive_path[0])) {
        return std::nullopt;
    }
    // Longer paths need the long-path form, which the system takes literally; the resolved path
    // is already in the canonical shape that form requires.
    if (prefix == 0 && full->size() >= MAX_PATH) {
        full->insert(0, L"\\\\?\\");
    }
    return full;
}

// A file that the system reports as reached through a network redirector, for instance through
// a symbolic link on a local drive that points to a share.
bool is_remote(HANDLE file) {
    FILE_REMOTE_PROTOCOL_INFO info{};
    return GetFileInformationByHandleEx(file, FileRemoteProtocolInfo, &info, sizeof info) != 0;
}

}  // namespace

std::optional<ProgramFile> ProgramFile::open(const std::string& utf8_path) {
    const auto path = local_file_path(utf8_path);
    if (!path) {
        return std::nullopt;
    }
    // No SECURITY_ATTRIBUTES: the handle is not inheritable. SECURITY_IDENTIFICATION keeps any
    // server at the other end from acting as the service's account.
    const HANDLE handle =
        CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT |
                        SECURITY_IDENTIFICATION,
                    nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    ProgramFile file{reinterpret_cast<NativeHandle>(handle)};
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || is_remote(handle)) {
        return std::nullopt;
    }
    return file;
}

std::optional<std::size_t> ProgramFile::read(std::span<unsigned char> buffer) {
    DWORD count = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 0x7fffffff));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_.get()), buffer.data(), want, &count, nullptr)) {
        if (GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        return std::nullopt;
    }
    return count;
}

// The open already keeps every writer out for as long as this object lives.
ProgramFile::Pinned ProgramFile::pin_content(std::uint64_t) {
    return Pinned::in_place;
}

}  // namespace service::hub::platform
