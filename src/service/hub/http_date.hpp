// The text of the "date" header: the current time in the fixed-length HTTP date format
// ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted at most once a second per thread.
#pragma once

#include <string_view>

namespace service::hub {

inline constexpr std::size_t http_date_length = 29;

// Valid on the calling thread until its next call.
std::string_view http_date_now();

}  // namespace service::hub
