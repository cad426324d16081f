// A small HTTP server on 127.0.0.1 for stand-ins of outside services in tests (a model hub, a
// local model daemon). Each request goes to a handler that returns the whole reply; the reply
// can be slowed down or cut off part way to play a bad network.
//
//   LoopbackHttpServer server([](const StandInRequest& request) {
//       return StandInReply{.status = 200, .body = "ok"};
//   });
//   http::perform({.url = server.url() + "/anything"});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace calvadi::testing {

struct StandInRequest {
    std::string method;
    std::string path;                            // without the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(const std::string& lower_case_name) const;
};

struct StandInReply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // The connection is closed after this many bytes of the body, although Content-Length
    // announced all of it: a dropped download.
    std::optional<std::uint64_t> cut_after{};
    // Sends the body at about this rate; 0 sends it at full speed.
    std::uint64_t bytes_per_second = 0;
};

// A private key and certificate, both PEM, for serving https.
struct TlsIdentity {
    std::string key_pem;
    std::string cert_pem;
};

class LoopbackHttpServer {
  public:
    using Handler = std::function<StandInReply(const StandInRequest&)>;

    // Listens on 127.0.0.1 at `port` (0: a free one), over https when given an identity;
    // throws std::runtime_error on failure.
    explicit LoopbackHttpServer(Handler handler, std::uint16_t port = 0,
                                std::optional<TlsIdentity> tls = std::nullopt);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT", or https
    std::string url() const;

    // Internal to the request callbacks.
    StandInReply handle(const StandInRequest& request) const { return handler_(request); }
    const std::atomic<bool>& stopping() const { return stopping_; }

  private:
    Handler handler_;
    std::optional<TlsIdentity> tls_;  // kept for the life of the daemon that reads it
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
};

}  // namespace calvadi::testing
