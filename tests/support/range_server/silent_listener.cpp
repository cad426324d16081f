/*
 * Gives tests loopback ports that misbehave. A socket bound to port 0 lets the kernel pick a free
 * port, and getsockname reads which one. SilentListener listens on such a socket with a backlog
 * and never accepts, so connections complete and then hang. closed_port binds, reads the port and
 * closes at once, so a connection to it is refused.
 */
#include "support/range_server/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace calvadi::testing {
namespace {

// A TCP socket bound to 127.0.0.1 on a free port; returns the descriptor and writes the port.
int bound_loopback_socket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is saved first because close can overwrite it before the exception is built.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "bind");
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

SilentListener::SilentListener() {
    fd_ = bound_loopback_socket(port_);
    // Up to about 16 handshakes can queue unaccepted in the backlog; none are ever read.
    if (::listen(fd_, 16) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "listen");
    }
}

SilentListener::~SilentListener() { ::close(fd_); }

std::uint16_t closed_port() {
    std::uint16_t port = 0;
    ::close(bound_loopback_socket(port));
    return port;
}

}  // namespace calvadi::testing
