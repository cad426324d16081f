// A release-manifest publisher on 127.0.0.1 for the update check's tests, over plain http or over
// https with a certificate made at start (a client trusts it through `ca_file()`). Each path
// answers with the reply set for it (404 otherwise), and every request is recorded, so a test can
// tell how many requests a check made and what they carried.
//
//   UpdateManifestServer server(UpdateManifestServer::Transport::https);
//   server.serve("/releases.json", {.body = manifest.dump()});
//   check_for_update(settings, {.ca_file = server.ca_file()});
//   server.requests().size()   // 1
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/range_server/loopback_http_server.h"

namespace calvadi::testing {

class UpdateManifestServer {
  public:
    enum class Transport { http, https };

    explicit UpdateManifestServer(Transport transport);  // throws std::runtime_error
    ~UpdateManifestServer();
    UpdateManifestServer(const UpdateManifestServer&) = delete;
    UpdateManifestServer& operator=(const UpdateManifestServer&) = delete;

    void serve(const std::string& path, StandInReply reply);

    std::string url(std::string_view path) const;  // "https://127.0.0.1:PORT/path"
    std::uint16_t port() const { return server_->port(); }
    // The certificate to trust for https; empty over http.
    std::string ca_file() const;

    std::vector<StandInRequest> requests() const;
    void clear_requests();

  private:
    StandInReply answer(const StandInRequest& request);

    std::filesystem::path tls_dir_;
    std::string ca_file_;
    mutable std::mutex mutex_;  // guards the two below
    std::map<std::string, StandInReply> replies_;
    std::vector<StandInRequest> requests_;
    std::unique_ptr<LoopbackHttpServer> server_;  // last: stopped before the rest goes
};

}  // namespace calvadi::testing
