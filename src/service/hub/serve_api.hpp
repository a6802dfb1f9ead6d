// The local HTTP API: binds 127.0.0.1:47890 and accepts connections for as long as the process
// lives. The accept loop runs on the calling coroutine's executor (the service thread); every
// connection is served on the runtime's workers. A listener that cannot be set up is a fatal fault.
#pragma once

#include "service/hub/runtime.hpp"

#include <boost/asio/awaitable.hpp>

namespace service::hub {

// Returns only when the local address of an accepted socket cannot be read.
boost::asio::awaitable<void> serve_api(Runtime& runtime);

}  // namespace service::hub
