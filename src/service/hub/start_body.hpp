// The `start` request body: the media type check (before any byte of the body is read), the body
// read, and the JSON decode into StartParams, or the rejection that says why not.
#pragma once

#include "service/hub/rejection.hpp"
#include "service/hub/request.hpp"
#include "service/hub/start_params.hpp"

#include <boost/asio/awaitable.hpp>

#include <variant>

namespace service::hub {

boost::asio::awaitable<std::variant<StartParams, Rejection>> decode_start_params(
    const Request& request);

}  // namespace service::hub
