// errno values rendered with the C library's own message (strerror's text).
#include "service/hub/platform/error_text.hpp"

#include <system_error>

namespace service::hub::platform {

std::string os_error_text(std::uint32_t code) {
    std::string text = std::generic_category().message(static_cast<int>(code));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r')) {
        text.pop_back();
    }
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace service::hub::platform
