/*
 * Serves set replies on a loopback port, over https when asked, with a certificate made in a new
 * temporary folder before the server starts. The server's handler calls answer, which shares the
 * reply map and request log with serve, requests and clear_requests under one mutex. The
 * destructor stops the server before it deletes the certificate folder.
 */
#include "support/update_manifest_server.h"

#include <stdlib.h>

#include <stdexcept>

#include "support/range_server/tls_identity.h"

namespace calvadi::testing {

UpdateManifestServer::UpdateManifestServer(Transport transport) {
    std::optional<TlsIdentity> identity;
    if (transport == Transport::https) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "manifest-tls-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, which is why pattern.data() is passed; pattern
        // then names the created folder.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("manifest server: mkdtemp failed");
        }
        tls_dir_ = pattern;
        LoopbackTls tls(tls_dir_);
        identity = tls.identity;
        ca_file_ = tls.cert_file.string();
    }
    server_ = std::make_unique<LoopbackHttpServer>(
        [this](const StandInRequest& request) { return answer(request); }, 0, identity);
}

UpdateManifestServer::~UpdateManifestServer() {
    // The server stops first, so no handler is still running when the folder it serves the
    // certificate from is deleted.
    server_.reset();
    if (!tls_dir_.empty()) std::filesystem::remove_all(tls_dir_);
}

StandInReply UpdateManifestServer::answer(const StandInRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The request is recorded before the lookup, so a request that gets a 404 still shows in
    // requests().
    const auto found = replies_.find(request.path);
    if (found == replies_.end()) return {.status = 404};
    return found->second;
}

void UpdateManifestServer::serve(const std::string& path, StandInReply reply) {
    std::lock_guard lock(mutex_);
    replies_.insert_or_assign(path, std::move(reply));
}

std::string UpdateManifestServer::url(std::string_view path) const {
    return server_->url() + std::string(path);
}

std::string UpdateManifestServer::ca_file() const { return ca_file_; }

std::vector<StandInRequest> UpdateManifestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void UpdateManifestServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace calvadi::testing
