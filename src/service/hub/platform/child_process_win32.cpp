// Windows child processes. The program is started by the final path of the handle that the digest
// gate hashed: that handle shares neither write nor delete access, so while it is held nobody can
// modify, replace, rename or delete the file, and NTFS also refuses to rename a folder above an
// open file, so the name cannot lead anywhere else. Not every file system (nor Wine) keeps the
// folders in place, so the process is created suspended and runs only once its image is known to
// be that very file (same volume, same file id); otherwise it is terminated before its first
// instruction.
//
// The child inherits exactly three handles, listed explicitly (PROC_THREAD_ATTRIBUTE_HANDLE_LIST):
// duplicates of the service's standard input and output, where it has them, and the write end of
// a new pipe for standard error. They are made inheritable only around the creation call and
// closed right after it, so no other process the service might create in between can pick them
// up. The child sees `path` as its first argument and `arg` as its second.
//
// A batch script cannot be an image: it runs through the system's command interpreter with its
// argument escaped for the interpreter, or not at all (see command_line.hpp). The interpreter
// reads a script by name while it runs, so the child is given a read-only, non-inheritable copy of
// the script's handle, which keeps the script unmodifiable until the interpreter ends.
#include "service/hub/platform/child_process.hpp"

#include "service/hub/command_line.hpp"
#include "service/hub/platform/error_text.hpp"
#include "service/hub/platform/utf16_win32.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace service::hub::platform {
namespace {

constexpr std::string_view nul_in_argument = "nul byte found in provided data";
constexpr std::string_view image_mismatch = "the started program is not the checked file";

HANDLE as_handle(NativeHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

NativeHandle as_native(HANDLE handle) {
    return reinterpret_cast<NativeHandle>(handle);
}

// For the fields and lists that take a null handle as "none".
HANDLE handle_or_null(const OwnedHandle& handle) {
    return handle ? as_handle(handle.get()) : nullptr;
}

std::string last_error_text() {
    return os_error_text(GetLastError());
}

// A non-inheritable duplicate of one of the service's standard handles, or none when the
// service has no usable one (the usual case under the service control manager).
OwnedHandle duplicate_standard_handle(DWORD which) {
    const HANDLE own = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (own == nullptr || own == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return OwnedHandle{};
    }
    return OwnedHandle{as_native(copy)};
}

// The normalised path of an open file, "\\?\X:\..." or "\\?\UNC\...".
std::optional<std::wstring> final_path(HANDLE file) {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length =
            GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            // Some implementations report a short buffer as an error instead of the size needed.
            const DWORD error = GetLastError();
            if ((error != ERROR_MORE_DATA && error != ERROR_INSUFFICIENT_BUFFER) ||
                path.size() > 32768) {
                return std::nullopt;
            }
            path.resize(32770);
            continue;
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length);
    }
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return std::nullopt;
}

// The final path without the long-path prefix where the plain form names the same file: short
// enough, on a drive, and unchanged by the normalisation that plain paths undergo (a name ending
// in a dot or blank would lose it). Programs that look at their own module path, and the
// command interpreter, expect the plain form.
std::wstring plain_form(const std::wstring& path) {
    constexpr std::wstring_view prefix = L"\\\\?\\";
    if (!path.starts_with(prefix) || path.size() - prefix.size() >= MAX_PATH ||
        path.size() < prefix.size() + 3 || path[prefix.size() + 1] != L':') {
        return path;
    }
    const std::wstring plain = path.substr(prefix.size());
    std::array<wchar_t, MAX_PATH> full{};
    const DWORD length =
        GetFullPathNameW(plain.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size() || std::wstring_view{full.data(), length} != plain) {
        return path;
    }
    return plain;
}

// The identity of an open file: its volume and its file id on that volume.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::array<unsigned char, 16> id{};

    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(HANDLE file) {
    FileIdentity identity;
    FILE_ID_INFO info{};
    if (GetFileInformationByHandleEx(file, FileIdInfo, &info, sizeof info)) {
        identity.volume = info.VolumeSerialNumber;
        std::copy_n(info.FileId.Identifier, identity.id.size(), identity.id.begin());
        return identity;
    }
    // Volumes that lack 128-bit ids (and older systems) still have the 64-bit index.
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!GetFileInformationByHandle(file, &basic)) {
        return std::nullopt;
    }
    identity.volume = basic.dwVolumeSerialNumber;
    const std::uint64_t index =
        (static_cast<std::uint64_t>(basic.nFileIndexHigh) << 32) | basic.nFileIndexLow;
    for (std::size_t i = 0; i < 8; ++i) {
        identity.id[i] = static_cast<unsigned char>(index >> (8 * i));
    }
    return identity;
}

// Whether the suspended process runs the image in `expected`. The image is reopened by the name
// the system recorded for it; a folder renamed in between can only make the answer "different",
// which refuses the launch, never make another file look like the checked one unless the folder
// is swapped back before this check as well.
std::optional<bool> runs_image_of(HANDLE process, HANDLE expected) {
    std::vector<wchar_t> name(32768);
    DWORD length = static_cast<DWORD>(name.size());
    if (!QueryFullProcessImageNameW(process, 0, name.data(), &length)) {
        return std::nullopt;
    }
    name.resize(length);
    name.push_back(L'\0');
    const OwnedHandle image{as_native(CreateFileW(
        name.data(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr))};
    if (!image) {
        return std::nullopt;
    }
    const auto running = identity_of(as_handle(image.get()));
    const auto checked = identity_of(expected);
    if (!running || !checked) {
        return std::nullopt;
    }
    return *running == *checked;
}

// The system's own command interpreter, by the system folder rather than by any environment
// variable.
std::optional<std::wstring> system_interpreter() {
    std::array<wchar_t, MAX_PATH> folder{};
    const UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0 || length >= folder.size()) {
        return std::nullopt;
    }
    return std::wstring{folder.data(), length} + L"\\cmd.exe";
}

// Process creation runs a file with a batch script's name through the interpreter only when the
// file is not an image; an image named like a script still starts as an image.
bool runs_as_batch_script(HANDLE file, const std::wstring& name) {
    if (!is_batch_script(to_utf8(name))) {
        return false;
    }
    std::array<char, 2> head{};
    DWORD count = 0;
    OVERLAPPED at_start{};  // a positioned read: the hashing has moved the file pointer
    return !ReadFile(file, head.data(), static_cast<DWORD>(head.size()), &count, &at_start) ||
           count != head.size() || head[0] != 'M' || head[1] != 'Z';
}

// What to create: the image to start, the file it must be, and the command line.
struct Plan {
    std::wstring application;
    std::wstring command_line;
    HANDLE image = nullptr;                  // the file the new process must run
    std::optional<ProgramFile> interpreter;  // held while a batch script is launched
    HANDLE script = nullptr;                 // a batch script to keep unmodifiable
};

std::variant<Plan, std::string> plan_launch(ProgramFile& program, const std::string& path,
                                            const std::string& arg) {
    const HANDLE file = as_handle(program.launch_handle());
    const auto resolved = final_path(file);
    if (!resolved) {
        return last_error_text();
    }
    Plan plan;
    plan.application = plain_form(*resolved);
    if (!runs_as_batch_script(file, plan.application)) {
        const auto line = to_utf16(program_command_line(path, arg));
        if (!line) {
            return os_error_text(ERROR_NO_UNICODE_TRANSLATION);
        }
        plan.command_line = *line;
        plan.image = file;
        return plan;
    }

    // The interpreter opens the script by name, so it gets the resolved name: the one that
    // cannot lead anywhere else while the script is held.
    const auto interpreter_path = system_interpreter();
    if (!interpreter_path) {
        return last_error_text();
    }
    const std::string interpreter_utf8 = to_utf8(*interpreter_path);
    plan.interpreter = ProgramFile::open(interpreter_utf8);
    if (!plan.interpreter) {
        return last_error_text();
    }
    auto line = batch_command_line(interpreter_utf8, to_utf8(plan.application), arg);
    if (auto* refusal = std::get_if<CommandLineRefusal>(&line)) {
        return std::string{refusal->text};
    }
    const auto wide_line = to_utf16(std::get<std::string>(line));
    if (!wide_line) {
        return os_error_text(ERROR_NO_UNICODE_TRANSLATION);
    }
    plan.application = *interpreter_path;
    plan.command_line = *wide_line;
    plan.image = as_handle(plan.interpreter->launch_handle());
    plan.script = file;
    return plan;
}

// The attribute list that restricts inheritance to `handles`.
class HandleList {
  public:
    bool set(std::vector<HANDLE> handles) {
        handles_ = std::move(handles);
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<unsigned char[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            storage_.reset();
            return false;
        }
        initialised_ = true;
        return UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr) != 0;
    }
    ~HandleList() {
        if (initialised_) {
            DeleteProcThreadAttributeList(get());
        }
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    }

  private:
    std::vector<HANDLE> handles_;  // must outlive the list, which points into it
    std::unique_ptr<unsigned char[]> storage_;
    bool initialised_ = false;
};

void set_inheritable(const std::vector<HANDLE>& handles, bool inheritable) {
    for (const HANDLE handle : handles) {
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, inheritable ? HANDLE_FLAG_INHERIT : 0);
    }
}

void terminate_now(HANDLE process) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
}

}  // namespace

std::optional<std::size_t> PipeReader::read(std::span<unsigned char> buffer) {
    const auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 0x7fffffff));
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(as_handle(handle_.get()), buffer.data(), want, &count, nullptr)) {
            // Every writer has closed its end: the normal end of the stream.
            if (GetLastError() == ERROR_BROKEN_PIPE) {
                return 0;
            }
            return std::nullopt;
        }
        // A writer's zero-byte write arrives as a successful zero-byte read; the stream goes on.
        if (count > 0 || want == 0) {
            return count;
        }
    }
}

ChildProcess::ChildProcess(NativeHandle process, NativeHandle thread) noexcept
    : process_{process}, thread_{thread} {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;

// Closing the handles leaves the process running.
ChildProcess::~ChildProcess() = default;

void ChildProcess::terminate_and_wait() noexcept {
    if (!process_) {
        return;
    }
    const HANDLE process = as_handle(process_.get());
    DWORD code = 0;
    // A process that has already ended refuses termination with ERROR_ACCESS_DENIED; a check
    // without waiting tells that case apart. The outcome changes nothing: the wait follows anyway.
    if (!TerminateProcess(process, 1) && GetLastError() == ERROR_ACCESS_DENIED &&
        WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process, &code);
    }
    WaitForSingleObject(process, INFINITE);
    GetExitCodeProcess(process, &code);
    process_.reset();
    thread_.reset();
}

std::variant<Launched, std::string> launch_child(ProgramFile& program, const std::string& path,
                                                 const std::string& arg) {
    if (arg.find('\0') != std::string::npos || path.find('\0') != std::string::npos) {
        return std::string{nul_in_argument};
    }
    auto planned = plan_launch(program, path, arg);
    if (auto* failure = std::get_if<std::string>(&planned)) {
        return std::move(*failure);
    }
    Plan& plan = std::get<Plan>(planned);

    // Every handle starts non-inheritable; see set_inheritable below.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
        return last_error_text();
    }
    OwnedHandle stderr_read{as_native(read_end)};
    OwnedHandle stderr_write{as_native(write_end)};
    OwnedHandle input = duplicate_standard_handle(STD_INPUT_HANDLE);
    OwnedHandle output = duplicate_standard_handle(STD_OUTPUT_HANDLE);

    std::vector<HANDLE> inherited{as_handle(stderr_write.get())};
    for (const HANDLE handle : {handle_or_null(input), handle_or_null(output)}) {
        if (handle != nullptr) {
            inherited.push_back(handle);
        }
    }
    HandleList handle_list;
    if (!handle_list.set(inherited)) {
        return last_error_text();
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handle_or_null(input);
    startup.StartupInfo.hStdOutput = handle_or_null(output);
    startup.StartupInfo.hStdError = as_handle(stderr_write.get());
    startup.lpAttributeList = handle_list.get();

    PROCESS_INFORMATION created{};
    set_inheritable(inherited, true);
    const BOOL ok =
        CreateProcessW(plan.application.c_str(), plan.command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                       nullptr, nullptr, &startup.StartupInfo, &created);
    const DWORD create_error = GetLastError();
    // The child has its own copies now; ours go at once, so no later process inherits them and the
    // pipe ends when the child's last copy closes.
    set_inheritable(inherited, false);
    stderr_write.reset();
    input.reset();
    output.reset();
    if (!ok) {
        return os_error_text(create_error);
    }
    OwnedHandle process{as_native(created.hProcess)};
    OwnedHandle thread{as_native(created.hThread)};
    const HANDLE child = as_handle(process.get());

    const auto same = runs_image_of(child, plan.image);
    if (!same || !*same) {
        const std::string failure = same ? std::string{image_mismatch} : last_error_text();
        terminate_now(child);
        return failure;
    }
    if (plan.script != nullptr) {
        HANDLE kept = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), plan.script, child, &kept, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            const std::string failure = last_error_text();
            terminate_now(child);
            return failure;
        }
    }
    if (ResumeThread(as_handle(thread.get())) == static_cast<DWORD>(-1)) {
        const std::string failure = last_error_text();
        terminate_now(child);
        return failure;
    }
    return Launched{ChildProcess{process.release(), thread.release()},
                    PipeReader{stderr_read.release()}};
}

}  // namespace service::hub::platform
