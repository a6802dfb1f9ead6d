/*
 * Opens the Windows loopback listener with Winsock. The socket is overlapped and made
 * non-inheritable, either by a flag at creation or, where that flag is refused, by clearing the
 * handle's inherit flag afterwards. It is then bound, set listening and made non-blocking. Each
 * failing step closes the socket and returns the code it recorded.
 */
#include "service/hub/platform/listener.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace service::hub::platform {
namespace {

// The error is read before closesocket, which can set a new one, so the caller sees the failing
// call's code.
SocketError close_with_error(SOCKET socket) {
    const auto error = static_cast<std::uint32_t>(::WSAGetLastError());
    ::closesocket(socket);
    return SocketError{error};
}

}  // namespace

std::variant<NativeSocket, SocketError> open_listener() {
    SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        const int error = ::WSAGetLastError();
        // Systems without the no-inherit flag reject it; clear inheritance by hand there.
        if (error != WSAEPROTOTYPE && error != WSAEINVAL) {
            return SocketError{static_cast<std::uint32_t>(error)};
        }
        // Second try without the flag; this socket stays inheritable until the
        // SetHandleInformation call below.
        socket = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (socket == INVALID_SOCKET) {
            return SocketError{static_cast<std::uint32_t>(::WSAGetLastError())};
        }
        if (!::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)) {
            // SetHandleInformation reports failure through GetLastError rather than
            // WSAGetLastError, so this path reads that one instead of using close_with_error.
            const auto error_code = static_cast<std::uint32_t>(::GetLastError());
            ::closesocket(socket);
            return SocketError{error_code};
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(47890);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    // With no address reuse option set, bind fails when port 47890 on loopback is already taken.
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return close_with_error(socket);
    }
    if (::listen(socket, 128) != 0) {
        return close_with_error(socket);
    }
    u_long non_blocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) {
        return close_with_error(socket);
    }
    return socket;
}

void make_non_inheritable(NativeSocket socket) {
    // Asio's Windows handle type wraps the SOCKET; take the SOCKET out before treating it as a
    // HANDLE.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket)),
                           HANDLE_FLAG_INHERIT, 0);
}

}  // namespace service::hub::platform
