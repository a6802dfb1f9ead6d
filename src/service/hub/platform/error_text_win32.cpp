// Windows error codes rendered with the system's own message table, in the system's language.
#include "service/hub/platform/error_text.hpp"

#include "service/hub/platform/utf16_win32.hpp"

#include <windows.h>

namespace service::hub::platform {

std::string os_error_text(std::uint32_t code) {
    std::string text;
    LPWSTR message = nullptr;
    // IGNORE_INSERTS: some messages hold %1-style inserts that would otherwise read arguments
    // that were never passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    if (length > 0 && message != nullptr) {
        text = to_utf8({message, length});
    }
    if (message != nullptr) {
        LocalFree(message);
    }
    // System messages end in a line break, often after a full stop and a blank.
    const auto end = text.find_last_not_of(" \t\r\n\v\f");
    text.erase(end == std::string::npos ? 0 : end + 1);
    if (text.empty()) {
        text = "Unknown error";  // a code that no message table of the system knows
    }
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace service::hub::platform
