// A stand-in for a model hub on loopback: serves one file with or without byte ranges, puts the
// file's SHA-256 (right, wrong or none) in a digest header on HEAD and GET, answers 416 for a
// range past the end, redirects "/redirect" + path to the file, and can drop or slow the
// transfer. It records every request so that tests can see what a client asked for.
//
//   RangeServer server({.content = bytes, .cut_responses = 1, .cut_after = 1000});
//   download_file(server.file_url(), dest);   // first GET dropped, second resumes with Range
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/range_server/loopback_http_server.h"

namespace calvadi::testing {

enum class DigestMode { right, wrong, none };

struct RangeServerOptions {
    std::string content{};
    std::string path = "/model.gguf";
    bool honour_range = true;
    int cut_responses = 0;        // how many GETs of the file, from the first, are dropped...
    std::uint64_t cut_after = 0;  // ...after this many bytes of their body
    std::uint64_t bytes_per_second = 0;  // 0: full speed
    DigestMode digest = DigestMode::right;
    std::string digest_header = "X-Linked-Etag";  // or "ETag"
    // The digest only on the redirect's reply, as a hub that sends files from elsewhere does.
    bool digest_on_redirect_only = false;
};

struct SeenRequest {
    std::string method;
    std::string path;
    std::optional<std::string> range;
};

class RangeServer {
  public:
    explicit RangeServer(RangeServerOptions options, std::uint16_t port = 0);

    std::string file_url() const { return server_.url() + options_path(); }
    std::string redirect_url() const { return server_.url() + "/redirect" + options_path(); }
    std::string base_url() const { return server_.url(); }

    // Changes the behaviour for the requests that follow.
    void update(const std::function<void(RangeServerOptions&)>& change);
    std::vector<SeenRequest> requests() const;
    // The digest header's value for the content as served (quoted, as hubs send it).
    std::string right_digest() const;

  private:
    StandInReply reply(const StandInRequest& request);
    StandInReply file_reply(const StandInRequest& request, const RangeServerOptions& options);
    std::string options_path() const;

    mutable std::mutex mutex_;  // guards options_, requests_, gets_served_
    RangeServerOptions options_;
    std::vector<SeenRequest> requests_;
    int gets_served_ = 0;
    LoopbackHttpServer server_;  // last: its threads use the members above
};

// Deterministic bytes for test files: not all zero, not periodic in small blocks.
std::string patterned_bytes(std::size_t size);

}  // namespace calvadi::testing
