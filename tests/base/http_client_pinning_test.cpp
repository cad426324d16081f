// Pinned requests against a real loopback listener: the pin decides where a name goes, and the
// connect check decides whether a socket is opened at all.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/http_client.h"

namespace calvadi::http {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 that never accepts: whether a client connected shows as a
// connection waiting in its backlog.
class BacklogListener {
  public:
    BacklogListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(address.sin_port);
    }
    ~BacklogListener() { close(fd_); }
    BacklogListener(const BacklogListener&) = delete;
    BacklogListener& operator=(const BacklogListener&) = delete;

    std::uint16_t port() const { return port_; }
    bool connection_waiting() const {
        pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
        return poll(&entry, 1, 0) == 1;
    }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

Request pinned_request(const BacklogListener& listener,
                       std::function<bool(const IpAddress&)> check) {
    const std::string port = std::to_string(listener.port());
    Request request{.url = "http://feed.invalid:" + port + "/feed.xml"};
    request.resolve = {"feed.invalid:" + port + ":127.0.0.1"};
    request.may_connect = std::move(check);
    request.timeout = 300ms;
    return request;
}

TEST(HttpClientPinning, ARefusedAddressIsNeverConnectedTo) {
    BacklogListener listener;
    int asked = 0;
    const Response response = perform(pinned_request(listener, [&](const IpAddress& address) {
        ++asked;
        EXPECT_EQ(address.text(), "127.0.0.1");
        return false;
    }));
    EXPECT_EQ(response.error, "connection to 127.0.0.1 not allowed");
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(listener.connection_waiting());
}

TEST(HttpClientPinning, AnUnresolvableNameIsReachedThroughItsPin) {
    BacklogListener listener;
    const Response response =
        perform(pinned_request(listener, [](const IpAddress&) { return true; }));
    // The listener never answers, so the transfer times out, but it did connect.
    EXPECT_FALSE(response.ok());
    EXPECT_TRUE(listener.connection_waiting());
}

TEST(HttpClientPinning, TheCheckAppliesToLiteralAddressesToo) {
    BacklogListener listener;
    Request request{.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/"};
    request.may_connect = [](const IpAddress& address) { return is_public(address); };
    EXPECT_EQ(perform(request).error, "connection to 127.0.0.1 not allowed");
    EXPECT_FALSE(listener.connection_waiting());
}

}  // namespace
}  // namespace calvadi::http
