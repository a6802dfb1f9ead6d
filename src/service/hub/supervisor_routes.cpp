#include "service/hub/supervisor_routes.hpp"

#include "service/hub/child_slot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace service::hub {
namespace {

namespace asio = boost::asio;

// Plain coroutine functions with by-value parameters, not capturing lambdas: the parameters live
// in the coroutine frame for as long as the work runs.
asio::awaitable<std::string> start_now(StartParams params) {
    co_return start_program(params);
}

asio::awaitable<std::string> stop_now() {
    co_return stop_child();
}

// Runs `work` on the blocking pool; the caller resumes on its own executor with the result.
asio::awaitable<std::string> on_pool(asio::thread_pool& pool, asio::awaitable<std::string> work) {
    co_return co_await asio::co_spawn(pool, std::move(work), asio::use_awaitable);
}

}  // namespace

RouteHandlers supervisor_handlers(asio::thread_pool& blocking) {
    return RouteHandlers{
        .start =
            [&blocking](StartParams params) {
                return on_pool(blocking, start_now(std::move(params)));
            },
        .stop = [&blocking] { return on_pool(blocking, stop_now()); },
    };
}

}  // namespace service::hub
