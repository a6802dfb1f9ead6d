// The Linux host: runs the service body in the foreground on the same runtime as the Windows
// service. It reads no arguments. SIGTERM and SIGINT end the process at once with exit code 0,
// like the Windows Stop control: no drain, and a launched child keeps running.
#include "service/hub/runtime.hpp"
#include "service/hub/serve_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main() {
    namespace asio = boost::asio;
    service::hub::Runtime runtime;

    // The main thread plays the service thread: it drives the accept loop and the stop signal.
    asio::io_context service_thread{1};
    asio::signal_set stop_signals{service_thread, SIGTERM, SIGINT};
    stop_signals.async_wait([](const boost::system::error_code& ec, int) {
        if (!ec) {
            std::fflush(stdout);
            std::_Exit(0);
        }
    });
    asio::co_spawn(service_thread, service::hub::serve_api(runtime), asio::detached);
    // If serving ever ends, the process stays until it is stopped, as the service does.
    service_thread.run();
    return 0;
}
