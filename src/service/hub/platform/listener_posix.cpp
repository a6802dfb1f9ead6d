/*
 * Opens the Linux loopback listener with plain socket calls. The descriptor is close-on-exec from
 * creation, then bound, set listening and made non-blocking. Any failure closes it and returns the
 * errno of the failing step.
 */
#include "service/hub/platform/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace service::hub::platform {

std::variant<NativeSocket, SocketError> open_listener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return SocketError{static_cast<std::uint32_t>(errno)};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(47890);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int non_blocking = 1;
    // The short-circuit runs bind, listen and FIONBIO in that order and stops at the first
    // failure.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 128) != 0 || ::ioctl(fd, FIONBIO, &non_blocking) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        return SocketError{static_cast<std::uint32_t>(error)};
    }
    return fd;
}

// Adds FD_CLOEXEC to the flags already read, so other descriptor flags are kept.
void make_non_inheritable(NativeSocket socket) {
    ::fcntl(socket, F_SETFD, ::fcntl(socket, F_GETFD) | FD_CLOEXEC);
}

}  // namespace service::hub::platform
