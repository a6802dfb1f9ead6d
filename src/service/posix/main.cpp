// The Linux host: runs the service body in the foreground on the same runtime as the Windows
// service. It reads no arguments. SIGTERM and SIGINT end the process at once with exit code 0,
// like the Windows Stop control: no drain, and a launched child keeps running.
#include "service/hub/runtime.hpp"
#include "service/hub/serve_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// A child gets the service's standard input and output. If the service was started with one of
// them closed, the first socket it opens would take that number and reach the child as its
// standard stream; /dev/null holds the place instead.
void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && ::open("/dev/null", O_RDWR) != fd) {
            std::abort();
        }
    }
}

}  // namespace

int main() {
    namespace asio = boost::asio;
    hold_standard_descriptors();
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
