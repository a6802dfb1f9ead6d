/*
 * Implements fail_fast with std::abort, which skips atexit handlers and static destructors.
 */
#include "service/hub/platform/fail_fast.hpp"

#include <cstdlib>

namespace service::hub::platform {

void fail_fast() {
    std::abort();
}

}  // namespace service::hub::platform
