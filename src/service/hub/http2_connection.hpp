// HTTP/2 by prior knowledge on an accepted connection, with an nghttp2 server session.
#pragma once

#include "service/hub/routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace service::hub {

// `buffer` holds the bytes already read, starting with the 24-byte client connection preface.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& socket,
                                         boost::beast::flat_buffer& buffer,
                                         const RouteTable& routes);

}  // namespace service::hub
