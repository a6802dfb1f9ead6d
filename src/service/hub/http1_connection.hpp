// HTTP/1.0 and HTTP/1.1 on one connection with Boost.Beast: persistent connections, pipelined
// requests answered one at a time in order, no timeouts, lower-case header names, and the automatic
// 400/414/431 replies for heads that cannot be served (after which the connection is closed).
#pragma once

#include "service/hub/routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace service::hub {

// `buffer` may already hold the first bytes of the connection.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket& socket,
                                         boost::beast::flat_buffer& buffer,
                                         const RouteTable& routes);

}  // namespace service::hub
