#include "service/hub/platform/fail_fast.hpp"

#include <windows.h>

#include <intrin.h>

namespace service::hub::platform {
namespace {

#if defined(__MINGW32__) && !defined(__INTRINSIC_DEFINED___fastfail)
// MinGW-w64 before version 11 does not provide the intrinsic; this is the sequence it stands for
// on x64: interrupt 0x29 with the code in ecx, which ends the process with
// STATUS_STACK_BUFFER_OVERRUN and that code.
[[noreturn]] void fast_fail_with(unsigned int code) {
    __asm__ __volatile__("int $0x29" : : "c"(code) : "memory");
    __builtin_unreachable();
}
#else
[[noreturn]] void fast_fail_with(unsigned int code) {
    __fastfail(code);
}
#endif

}  // namespace

void fail_fast() {
    // FAST_FAIL_FATAL_APP_EXIT: the process ends in the kernel; no handler or destructor runs.
    fast_fail_with(FAST_FAIL_FATAL_APP_EXIT);
}

}  // namespace service::hub::platform
