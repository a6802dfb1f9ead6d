// The listening socket, made exactly as the service needs it: IPv4 127.0.0.1:47890, backlog 128,
// no address reuse option, non-blocking, not inheritable by child processes.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <variant>

namespace service::hub::platform {

using NativeSocket = boost::asio::ip::tcp::acceptor::native_handle_type;

struct SocketError {
    std::uint32_t code;  // errno or the Windows Sockets error code
};

std::variant<NativeSocket, SocketError> open_listener();

// For accepted sockets, which the runtime creates inheritable.
void make_non_inheritable(NativeSocket socket);

}  // namespace service::hub::platform
