// A loopback port that accepts connections into its backlog and never answers: the kernel
// completes the handshake, so a client connects and then waits for a reply that never comes.
//
//   SilentListener silent;
//   http::perform({.url = silent.url() + "/api/tags"});   // runs into its time-out
#pragma once

#include <cstdint>
#include <string>

namespace calvadi::testing {

class SilentListener {
  public:
    SilentListener();  // throws std::system_error when no socket can be had
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port with nothing listening on it a moment ago: connecting is refused.
std::uint16_t closed_port();

}  // namespace calvadi::testing
