// The text of an operating-system error as clients see it: the system's message for the code
// (errno on Linux, a Windows error code on Windows), trailing white space removed, then
// " (os error N)".
#pragma once

#include <cstdint>
#include <string>

namespace service::hub::platform {

std::string os_error_text(std::uint32_t code);

}  // namespace service::hub::platform
