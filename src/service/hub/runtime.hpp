// The runtime the service body runs on: one worker thread per logical processor (at least one)
// serving connections and streams, and a separate pool for work that blocks (hashing a file,
// creating a process, waiting for a child), so that I/O threads never wait on the file system or a
// child. A thread that cannot be started is a fatal fault.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>
#include <vector>

namespace service::hub {

class Runtime {
  public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& workers() { return workers_; }
    boost::asio::thread_pool& blocking() { return blocking_; }

  private:
    boost::asio::io_context workers_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
    boost::asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
};

}  // namespace service::hub
