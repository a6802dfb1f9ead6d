#include "service/hub/platform/fail_fast.hpp"

#include <windows.h>

#include <intrin.h>

namespace service::hub::platform {

void fail_fast() {
    // FAST_FAIL_FATAL_APP_EXIT: the process ends in the kernel; no handler or destructor runs.
    __fastfail(FAST_FAIL_FATAL_APP_EXIT);
}

}  // namespace service::hub::platform
