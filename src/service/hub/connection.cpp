#include "service/hub/connection.hpp"

#include "service/hub/http1_connection.hpp"
#include "service/hub/http2_connection.hpp"
#include "service/hub/http_limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <string_view>

namespace service::hub {
namespace {

constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string_view buffered(const boost::beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const RouteTable> routes) {
    namespace asio = boost::asio;
    boost::beast::flat_buffer buffer{http1_max_head};

    // Read only while everything so far could still be the HTTP/2 preface: the first byte that
    // differs decides for HTTP/1, so a short HTTP/1 request is never kept waiting, and the bytes
    // read stay in the buffer for whichever protocol takes the connection.
    for (;;) {
        const std::string_view seen = buffered(buffer);
        const std::size_t compared = std::min(seen.size(), http2_preface.size());
        if (seen.substr(0, compared) != http2_preface.substr(0, compared)) {
            co_await serve_http1(socket, buffer, *routes);
            co_return;
        }
        if (compared == http2_preface.size()) {
            co_await serve_http2(socket, buffer, *routes);
            co_return;
        }
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(http1_initial_buffer),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        buffer.commit(n);
    }
}

}  // namespace service::hub
