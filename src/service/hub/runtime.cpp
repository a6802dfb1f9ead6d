#include "service/hub/runtime.hpp"

#include "service/hub/fatal.hpp"

#include <algorithm>
#include <system_error>

namespace service::hub {
namespace {

unsigned worker_count() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// Hashing and waiting can take long; a few more threads than processors keep one slow `start`
// from holding up a `stop` behind it.
unsigned blocking_thread_count() {
    return std::max(4u, 2 * worker_count());
}

}  // namespace

Runtime::Runtime()
    : workers_{static_cast<int>(worker_count())},
      keep_running_{boost::asio::make_work_guard(workers_)},
      blocking_{blocking_thread_count()} {
    try {
        for (unsigned i = 0; i < worker_count(); ++i) {
            threads_.emplace_back([this] { workers_.run(); });
        }
    } catch (const std::system_error&) {
        fatal_fault("failed to spawn a worker thread");
    }
}

Runtime::~Runtime() {
    // Remaining tasks are dropped; every thread of the runtime has ended when this returns.
    workers_.stop();
    for (auto& thread : threads_) {
        thread.join();
    }
    blocking_.stop();
    blocking_.join();
}

}  // namespace service::hub
