// The `start` and `stop` handlers as the service runs them: on the runtime's blocking pool, so
// that hashing a large file or waiting for a child never holds up an I/O thread.
#pragma once

#include "service/hub/routes.hpp"

#include <boost/asio/thread_pool.hpp>

namespace service::hub {

RouteHandlers supervisor_handlers(boost::asio::thread_pool& blocking);

}  // namespace service::hub
