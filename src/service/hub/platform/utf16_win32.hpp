// UTF-8 <-> UTF-16 for the Windows platform files only: the core speaks UTF-8, the system's wide
// functions UTF-16. Invalid UTF-8 is refused rather than replaced, so a text never reaches the
// system altered.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace service::hub::platform {

// nullopt when `utf8` is not valid UTF-8 or too long for the system's conversion.
inline std::optional<std::wstring> to_utf16(std::string_view utf8) {
    if (utf8.empty()) {
        return std::wstring{};
    }
    if (utf8.size() > 0x7fffffff) {
        return std::nullopt;
    }
    const int length = static_cast<int>(utf8.size());
    const int size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (size <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(),
                            size) != size) {
        return std::nullopt;
    }
    return wide;
}

// Unpaired surrogates become U+FFFD.
inline std::string to_utf8(std::wstring_view wide) {
    if (wide.empty() || wide.size() > 0x7fffffff) {
        return {};
    }
    const int length = static_cast<int>(wide.size());
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

}  // namespace service::hub::platform
