// One accepted connection: decides from its first bytes whether it speaks HTTP/2 (by prior
// knowledge) or HTTP/1, then serves it until the peer closes, the HTTP rules close it, or an I/O
// error ends it. Nothing is reported when a connection ends.
#pragma once

#include "service/hub/routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace service::hub {

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const RouteTable> routes);

}  // namespace service::hub
