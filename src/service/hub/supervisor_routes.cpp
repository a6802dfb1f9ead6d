#include "service/hub/supervisor_routes.hpp"

#include "service/hub/child_slot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace service::hub {
namespace {

// Runs `work` on the blocking pool and resumes the caller on its own executor with the result.
template <class Work>
boost::asio::awaitable<std::string> on_blocking_pool(boost::asio::thread_pool& pool, Work work) {
    co_return co_await boost::asio::co_spawn(
        pool,
        [work = std::move(work)]() -> boost::asio::awaitable<std::string> { co_return work(); },
        boost::asio::use_awaitable);
}

}  // namespace

RouteHandlers supervisor_handlers(boost::asio::thread_pool& blocking) {
    return RouteHandlers{
        .start = [&blocking](StartParams params) -> boost::asio::awaitable<std::string> {
            co_return co_await on_blocking_pool(
                blocking, [params = std::move(params)] { return start_program(params); });
        },
        .stop = [&blocking]() -> boost::asio::awaitable<std::string> {
            co_return co_await on_blocking_pool(blocking, [] { return stop_child(); });
        },
    };
}

}  // namespace service::hub
