// Ends the process at once, without running any clean-up or letting other threads go on.
#pragma once

namespace service::hub::platform {

[[noreturn]] void fail_fast();

}  // namespace service::hub::platform
