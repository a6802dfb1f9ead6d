// The socket side of an HTTP/2 connection: one coroutine reads and feeds the session, another
// writes what the session produces, both on the connection's strand, so a peer that does not read
// never stops the server from reading and a peer that does not send never stops it from writing.
// Reading pauses while written output is stuck behind a peer that does not read, which bounds
// what the session can queue. The connection ends when the session is finished or the socket
// fails; the stream tasks are waited for before the connection's state goes away.
#include "service/hub/http2_connection.hpp"

#include "service/hub/http2_limits.hpp"
#include "service/hub/http2_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>

namespace service::hub {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// A timer that never expires serves as a wake-up signal between the two coroutines: waiting is
// an async_wait, waking is cancel. Both run on one strand, so a state change is always seen
// either by the check before a wait or by the wake-up that follows it.
class Signal {
  public:
    explicit Signal(const asio::any_io_executor& executor)
        : timer_{executor, asio::steady_timer::time_point::max()} {}
    asio::awaitable<void> wait() { co_await timer_.async_wait(as_result); }
    void notify() { timer_.cancel(); }

  private:
    asio::steady_timer timer_;
};

class Http2Connection {
  public:
    Http2Connection(tcp::socket& socket, const asio::any_io_executor& executor,
                    const RouteTable& routes)
        : socket_{socket},
          session_{executor, routes},
          read_signal_{executor},
          write_signal_{executor} {
        session_.set_output_listener([this] { write_signal_.notify(); });
    }

    asio::awaitable<void> run(boost::beast::flat_buffer& buffer) {
        using namespace asio::experimental::awaitable_operators;
        const auto first = buffer.data();
        session_.receive({static_cast<const char*>(first.data()), first.size()});
        buffer.consume(buffer.size());
        co_await (read_loop() && write_loop());
        co_await session_.tasks_finished();
    }

  private:
    asio::awaitable<void> read_loop() {
        std::array<char, http2_read_chunk> chunk;
        for (;;) {
            while (writing_ && session_.has_output() && !done_) {
                co_await read_signal_.wait();
            }
            if (done_ || !session_.wants_read()) {
                break;
            }
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), as_result);
            if (ec) {
                session_.peer_closed();
                write_signal_.notify();
                co_return;
            }
            session_.receive({chunk.data(), n});
            write_signal_.notify();
        }
        // The session wants nothing more. Closing a socket with unread input makes the system
        // reset the connection, and a reset can make the peer lose the last frames (a GOAWAY)
        // before it reads them; so what the peer still sends is read and dropped, up to a bound,
        // until the writer is done and the peer closes.
        for (std::size_t drained = 0; drained < drain_limit;) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), as_result);
            if (ec) {
                break;
            }
            drained += n;
        }
        while (!done_) {
            co_await read_signal_.wait();
        }
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    asio::awaitable<void> write_loop() {
        std::string out;
        for (;;) {
            out.clear();
            session_.produce(out, http2_write_batch);
            if (!out.empty()) {
                writing_ = true;
                auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), as_result);
                writing_ = false;
                read_signal_.notify();
                if (ec) {
                    // The peer is gone: a read still waiting for it ends now.
                    boost::system::error_code ignored;
                    socket_.cancel(ignored);
                    break;
                }
                continue;
            }
            if (session_.finished()) {
                break;
            }
            co_await write_signal_.wait();
        }
        done_ = true;
        // The peer sees the end of the connection once everything has been written; the reader
        // keeps reading until the peer closes its side too.
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        read_signal_.notify();
    }

    static constexpr std::size_t drain_limit = 1 << 20;

    tcp::socket& socket_;
    Http2Session session_;
    Signal read_signal_;
    Signal write_signal_;
    bool writing_ = false;
    bool done_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                  const RouteTable& routes) {
    Http2Connection connection{socket, co_await asio::this_coro::executor, routes};
    co_await connection.run(buffer);
}

}  // namespace service::hub
