// Placeholder until the nghttp2 session lands: the connection is closed.
#include "service/hub/http2_connection.hpp"

namespace service::hub {

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket&, boost::beast::flat_buffer&,
                                         const RouteTable&) {
    co_return;
}

}  // namespace service::hub
