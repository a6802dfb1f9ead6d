// The HTTP/1 limits that a peer can observe.
#pragma once

#include <cstddef>

namespace service::hub {

inline constexpr std::size_t http1_initial_buffer = 8'192;
// A request head (request line and fields) larger than this gets the automatic 431 reply.
inline constexpr std::size_t http1_max_head = 417'792;
inline constexpr std::size_t http1_max_fields = 100;
// A longer request target gets the automatic 414 reply.
inline constexpr std::size_t http1_max_target = 65'534;

}  // namespace service::hub
