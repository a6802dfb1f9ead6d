/*
 * Adopts the platform-opened loopback socket as an asio acceptor, then accepts connections forever
 * on the calling coroutine's executor and spawns each one onto its own strand of the runtime's
 * workers. The route table is built once, with the supervisor handlers bound to the blocking pool,
 * and every connection holds a shared pointer to it. A listener that cannot be set up ends the
 * process through fatal_fault. A failed accept either skips that one connection or pauses the loop
 * for a second. The loop returns only when an accepted socket's local address cannot be read.
 */
#include "service/hub/serve_api.hpp"

#include "service/hub/connection.hpp"
#include "service/hub/fatal.hpp"
#include "service/hub/platform/error_text.hpp"
#include "service/hub/platform/listener.hpp"
#include "service/hub/supervisor_routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace service::hub {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Marked noreturn, so open_acceptor needs no path after either call; the message text is fixed,
// and only the system's description of `code` varies.
[[noreturn]] void listener_setup_failed(std::uint32_t code) {
    fatal_fault("error binding to 127.0.0.1:47890: error creating server listener: " +
                platform::os_error_text(code));
}

// Both failure points, opening the platform socket and assigning it, end in listener_setup_failed,
// so a returned acceptor always holds the socket. local_endpoint is called only for its error
// code, so an adopted handle whose address cannot be read is refused here as well.
tcp::acceptor open_acceptor(const asio::any_io_executor& executor) {
    const auto opened = platform::open_listener();
    if (const auto* error = std::get_if<platform::SocketError>(&opened)) {
        listener_setup_failed(error->code);
    }
    tcp::acceptor acceptor{executor};
    boost::system::error_code ec;
    acceptor.assign(tcp::v4(), std::get<platform::NativeSocket>(opened), ec);
    if (!ec) {
        acceptor.local_endpoint(ec);
    }
    if (ec) {
        listener_setup_failed(static_cast<std::uint32_t>(ec.value()));
    }
    return acceptor;
}

// Failures that concern only the one connection being accepted: skip it and accept the next.
bool is_connection_error(const boost::system::error_code& ec) {
    // These errors belong to one peer that went away before or during the accept; they get no
    // pause.
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused;
}

}  // namespace

asio::awaitable<void> serve_api(Runtime& runtime) {
    const auto executor = co_await asio::this_coro::executor;
    // Shared with every connection, which may outlive this loop.
    const auto routes = std::make_shared<const RouteTable>(supervisor_handlers(runtime.blocking()));
    tcp::acceptor acceptor = open_acceptor(executor);

    asio::steady_timer pause{executor};
    // Set only after a failure that is not a connection error; the wait happens at the top of the
    // next pass and is then cleared.
    std::optional<asio::steady_timer::time_point> pause_until;
    for (;;) {
        if (pause_until) {
            pause.expires_at(*pause_until);
            // as_tuple keeps a failed wait from throwing; its result is ignored and the accept is
            // tried anyway.
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            pause_until.reset();
        }
        auto [ec, socket] =
            co_await acceptor.async_accept(runtime.workers(), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Anything but a failed connection (descriptor exhaustion, say) is retried after a
            // pause, so a burst of failures costs one wake-up a second.
            if (!is_connection_error(ec)) {
                pause_until = asio::steady_timer::clock_type::now() + std::chrono::seconds{1};
            }
            continue;
        }
        platform::make_non_inheritable(socket.native_handle());
        boost::system::error_code ignored;
        // A failure to turn off Nagle is ignored: the connection still works without it.
        socket.set_option(tcp::no_delay{true}, ignored);
        // `ec` is reused; this is the one case that ends the loop.
        socket.local_endpoint(ec);
        if (ec) {
            co_return;
        }
        // One strand per connection keeps that connection's handlers from running at the same
        // time; detached, so the loop never waits on it.
        asio::co_spawn(asio::make_strand(runtime.workers()),
                       serve_connection(std::move(socket), routes), asio::detached);
    }
}

}  // namespace service::hub
