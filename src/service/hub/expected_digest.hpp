// The expected digest: the SHA-256, as 64 lower-case hexadecimal characters, of the one program
// this build may launch. It is a setting of the build and cannot change at run time.
#pragma once

#include <string_view>

namespace service::hub {

extern const std::string_view expected_digest;

}  // namespace service::hub
