#include "service/hub/http1_connection.hpp"

#include "service/hub/http_date.hpp"
#include "service/hub/http_limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <charconv>
#include <iterator>
#include <optional>

namespace service::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Parser = http::request_parser<http::buffer_body>;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// The request body, left on the wire until a route asks for it. Afterwards the connection can go
// on only if the body was read to its end, or can still be skipped.
class Http1Body final : public BodySource {
  public:
    Http1Body(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser)
        : socket_{socket}, buffer_{buffer}, parser_{parser} {}

    asio::awaitable<BodyRead> read_all(std::size_t limit) override {
        BodyRead result;
        // A body announced too large is refused before the client is invited to send it.
        if (const auto announced = parser_.content_length(); announced && *announced > limit) {
            state_ = State::abandoned;
            result.status = BodyRead::Status::too_large;
            co_return result;
        }
        co_await send_continue();
        boost::system::error_code ec;
        while (!parser_.is_done()) {
            const std::size_t got = co_await read_chunk(ec);
            if (ec) {
                state_ = State::abandoned;
                result.status = BodyRead::Status::failed;
                result.error = ec.message();
                co_return result;
            }
            if (result.bytes.size() + got > limit) {
                state_ = State::abandoned;
                result.status = BodyRead::Status::too_large;
                result.bytes.clear();
                co_return result;
            }
            result.bytes.append(chunk_.data(), got);
        }
        co_return result;
    }

    // Whether the connection can go on to the next request once the rest of the body is skipped.
    bool can_skip_rest() const {
        if (state_ == State::abandoned) {
            return false;
        }
        // A client that asked before sending its body and got no interim reply may never send
        // it; waiting for it could stall the connection for good.
        return parser_.is_done() || state_ != State::untouched || !expects_continue();
    }

    // Reads and drops what no route read, so that the next request can be parsed.
    asio::awaitable<bool> skip_rest() {
        boost::system::error_code ec;
        while (!parser_.is_done()) {
            co_await read_chunk(ec);
            if (ec) {
                co_return false;
            }
        }
        co_return true;
    }

  private:
    enum class State { untouched, reading, abandoned };

    bool expects_continue() const {
        const auto& request = parser_.get();
        return request.version() == 11 &&
               beast::iequals(request[http::field::expect], "100-continue");
    }

    // "100 Continue" is sent when, and only when, a handler starts to read the body.
    asio::awaitable<void> send_continue() {
        if (state_ != State::untouched) {
            co_return;
        }
        state_ = State::reading;
        if (!expects_continue() || parser_.is_done()) {
            co_return;
        }
        http::response<http::empty_body> interim{http::status::continue_, 11};
        co_await http::async_write(socket_, interim, as_result);
    }

    asio::awaitable<std::size_t> read_chunk(boost::system::error_code& ec) {
        auto& body = parser_.get().body();
        body.data = chunk_.data();
        body.size = chunk_.size();
        auto [read_ec, n] = co_await http::async_read(socket_, buffer_, parser_, as_result);
        ec = read_ec == http::error::need_buffer ? boost::system::error_code{} : read_ec;
        co_return chunk_.size() - body.size;
    }

    tcp::socket& socket_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    State state_ = State::untouched;
    std::array<char, 8'192> chunk_{};
};

// The automatic reply for a head that could not be parsed, or none when the connection simply
// ended (or broke) before a whole head arrived.
std::optional<http::status> status_for_read_error(const boost::system::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) {
        return std::nullopt;
    }
    switch (static_cast<http::error>(ec.value())) {
        case http::error::end_of_stream:
        case http::error::partial_message:
            return std::nullopt;
        case http::error::header_limit:
        case http::error::buffer_overflow:
            return http::status::request_header_fields_too_large;
        default:
            return http::status::bad_request;
    }
}

// Heads that parse but that this server does not serve.
std::optional<http::status> status_for_head(const http::request<http::buffer_body>& request) {
    if (request.version() != 10 && request.version() != 11) {
        return http::status::bad_request;
    }
    if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) >
        http1_max_fields) {
        return http::status::request_header_fields_too_large;
    }
    if (request.target().size() > http1_max_target) {
        return http::status::uri_too_long;
    }
    return std::nullopt;
}

std::optional<std::string_view> first_content_type(const http::request<http::buffer_body>& req) {
    // The fields keep their order of arrival; the first Content-Type counts.
    for (const auto& field : req) {
        if (field.name() == http::field::content_type) {
            return std::string_view{field.value()};
        }
    }
    return std::nullopt;
}

// Header names go out in lower case, so they are given as text instead of Beast's canonical
// spelling.
template <class Body>
void set_common_fields(http::response<Body>& response, std::size_t body_size,
                       std::array<char, 20>& length_text) {
    const auto end =
        std::to_chars(length_text.data(), length_text.data() + length_text.size(), body_size).ptr;
    response.insert(http::field::content_length, "content-length",
                    std::string_view(length_text.data(), end - length_text.data()));
    response.insert(http::field::date, "date", http_date_now());
}

// Closing a socket with unread input makes the system reset the connection, and a reset can make
// the client drop the reply it has not read yet. So the sending side is shut first and what the
// client still sends is read and dropped, up to a bound, before the socket closes.
asio::awaitable<void> close_gracefully(tcp::socket& socket) {
    constexpr std::size_t drain_limit = 1 << 20;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 8'192> sink;
    for (std::size_t drained = 0; !ec && drained < drain_limit;) {
        auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(sink), as_result);
        ec = read_ec;
        drained += n;
    }
    socket.close(ec);
}

asio::awaitable<void> write_automatic_reply(tcp::socket& socket, http::status status) {
    http::response<http::empty_body> response{status, 11};
    std::array<char, 20> length_text;
    set_common_fields(response, 0, length_text);
    response.insert(http::field::connection, "connection", "close");
    co_await http::async_write(socket, response, as_result);
}

asio::awaitable<bool> write_reply(tcp::socket& socket, const Reply& reply, unsigned version,
                                  bool head_request, bool keep_alive) {
    const std::string_view text = reply.body_text();
    http::response<http::span_body<const char>> response{static_cast<http::status>(reply.status),
                                                         version};
    if (!reply.content_type.empty()) {
        response.insert(http::field::content_type, "content-type", reply.content_type);
    }
    std::array<char, 20> length_text;
    set_common_fields(response, text.size(), length_text);
    if (version == 10 && keep_alive) {
        response.insert(http::field::connection, "connection", "keep-alive");
    } else if (version == 11 && !keep_alive) {
        response.insert(http::field::connection, "connection", "close");
    }
    // A reply to HEAD announces the length of the body it would have had, and sends none.
    if (!head_request) {
        response.body() = {text.data(), text.size()};
    }
    http::response_serializer<http::span_body<const char>> serializer{response};
    auto [ec, n] = co_await http::async_write(socket, serializer, as_result);
    co_return !ec;
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket& socket, beast::flat_buffer& buffer,
                                  const RouteTable& routes) {
    for (;;) {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(http1_max_head));
        // The start route applies its own limit; other bodies are skipped, however long.
        parser.body_limit(boost::none);

        auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, as_result);
        if (ec) {
            if (const auto status = status_for_read_error(ec)) {
                co_await write_automatic_reply(socket, *status);
                co_await close_gracefully(socket);
            }
            co_return;
        }
        const auto& head = parser.get();
        if (const auto status = status_for_head(head)) {
            co_await write_automatic_reply(socket, *status);
            co_await close_gracefully(socket);
            co_return;
        }

        Http1Body body{socket, buffer, parser};
        const Request request{
            .method = head.method_string(),
            .target = head.target(),
            .content_type = first_content_type(head),
            .body = body,
        };
        const Reply reply = co_await routes.respond(request);

        const bool head_request = head.method() == http::verb::head;
        const bool keep_alive = parser.keep_alive() && body.can_skip_rest();
        if (!co_await write_reply(socket, reply, head.version(), head_request, keep_alive) ||
            !keep_alive || !co_await body.skip_rest()) {
            co_await close_gracefully(socket);
            co_return;
        }
    }
}

}  // namespace service::hub
