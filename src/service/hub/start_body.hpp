// Turns the body of a `start` request into StartParams, or into the rejection the client gets
// instead: 415 for a content type other than JSON (decided before a byte of the body is read),
// 400 when the body cannot be read, 413 above the size limit, 400 with the reader's message and
// position when it is not a usable StartParams document. A failed decode has no other effect.
#pragma once

#include "service/hub/rejection.hpp"
#include "service/hub/request.hpp"
#include "service/hub/start_params.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <variant>

namespace service::hub {

// The largest `start` body read. A record holds one path and one argument, each at most 32,767
// UTF-16 units on Windows; written entirely as \uXXXX escapes (6 bytes a unit) they need about
// 393 KB with the JSON around them. One MiB covers that with room for whitespace and small
// ignored members, and bounds what a client can make the service hold.
inline constexpr std::size_t start_body_limit = std::size_t{1} << 20;

boost::asio::awaitable<std::variant<StartParams, Rejection>> decode_start_params(
    const Request& request);

}  // namespace service::hub
