#include "support/range_server/ollama_stand_in.h"

namespace calvadi::testing {

OllamaStandIn::OllamaStandIn()
    : server_([this](const StandInRequest& request) { return reply(request); }) {}

void OllamaStandIn::set_tags_status(unsigned status) {
    std::lock_guard lock(mutex_);
    tags_status_ = status;
}

void OllamaStandIn::set_generate_reply(unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    generate_status_ = status;
    generate_body_ = std::move(body);
}

std::vector<StandInRequest> OllamaStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

StandInReply OllamaStandIn::reply(const StandInRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    const std::vector<std::pair<std::string, std::string>> json{
        {"Content-Type", "application/json"}};
    if (request.method == "GET" && request.path == "/api/tags") {
        return {.status = tags_status_, .headers = json, .body = R"({"models": []})"};
    }
    if (request.method == "POST" && request.path == "/api/generate") {
        return {.status = generate_status_, .headers = json, .body = generate_body_};
    }
    return {.status = 404, .body = "404 page not found"};
}

}  // namespace calvadi::testing
