// The one type the platform layer uses to hold an operating-system handle in its portable headers:
// a file descriptor or process id on Linux, a HANDLE on Windows, stored as an integer so that no
// system header leaks into the core. `no_handle` marks an object that owns nothing (moved from).
#pragma once

#include <cstdint>

namespace service::hub::platform {

using NativeHandle = std::intptr_t;

// -1 is an invalid descriptor on Linux and INVALID_HANDLE_VALUE on Windows; neither is ever owned.
inline constexpr NativeHandle no_handle = -1;

}  // namespace service::hub::platform
