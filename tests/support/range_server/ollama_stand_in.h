// A stand-in for a local Ollama daemon on loopback: answers GET /api/tags and POST /api/generate
// with whatever the test sets, and records each request with its body.
//
//   OllamaStandIn ollama;
//   ollama.set_generate_reply(200, R"({"response": "hello"})");
//   OllamaBackend backend("hermes3", ollama.url());
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/range_server/loopback_http_server.h"

namespace calvadi::testing {

class OllamaStandIn {
  public:
    OllamaStandIn();

    std::string url() const { return server_.url(); }
    void set_tags_status(unsigned status);
    void set_generate_reply(unsigned status, std::string body);
    std::vector<StandInRequest> requests() const;

  private:
    StandInReply reply(const StandInRequest& request);

    mutable std::mutex mutex_;  // guards everything below except server_
    unsigned tags_status_ = 200;
    unsigned generate_status_ = 200;
    std::string generate_body_ = R"({"model": "hermes3", "response": "", "done": true})";
    std::vector<StandInRequest> requests_;
    LoopbackHttpServer server_;  // last: its threads use the members above
};

}  // namespace calvadi::testing
