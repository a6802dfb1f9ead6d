// A broken invariant ends the whole process at once: one report line on standard error naming the
// thread, the source location and the reason, then the platform's fail-fast. Nothing is cleaned
// up and no other thread goes on, so no half-changed state is ever seen by anyone.
#pragma once

#include <source_location>
#include <string_view>

namespace service::hub {

[[noreturn]] void fatal_fault(std::string_view reason,
                              std::source_location where = std::source_location::current());

}  // namespace service::hub
