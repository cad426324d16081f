/*
 * Talks to an Ollama daemon through the shared HTTP client: available polls /api/tags under a
 * short timeout, and generate posts one non-streaming request to /api/generate and extracts the
 * "response" string.
 */
#include "agent/ollama_backend.h"

#include <chrono>
#include <stdexcept>

#include "base/http_client.h"
#include "base/json_writer.h"

namespace calvadi::agent {
namespace {

using namespace std::chrono_literals;

// The same 1.5 s bounds both connecting and the whole request, so a daemon that is down answers
// false quickly.
constexpr auto AVAILABLE_TIMEOUT = 1500ms;
constexpr auto GENERATE_TIMEOUT = 120s;

}  // namespace

OllamaBackend::OllamaBackend(std::string model, std::string base)
    : model_(std::move(model)), base_(std::move(base)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

bool OllamaBackend::available() const {
    http::Request request{.url = base_ + "/api/tags"};
    request.connect_timeout = AVAILABLE_TIMEOUT;
    request.timeout = AVAILABLE_TIMEOUT;
    const http::Response response = http::perform(request);
    // ok() reports only that the transfer worked; a 404 or 500 also transfers, hence the separate
    // status test.
    return response.ok() && response.status == 200;
}

std::string OllamaBackend::generate(const std::string& prompt, const std::vector<std::string>& stop,
                                    int max_tokens, double temperature) {
    // "stream" false makes the daemon send one JSON object rather than a chunk per line, so the
    // body is parsed once below.
    const json::Json body = {
        {"model", model_},
        {"prompt", prompt},
        {"stream", false},
        {"options", {{"stop", stop}, {"num_predict", max_tokens}, {"temperature", temperature}}},
    };
    http::Request request{.method = "POST", .url = base_ + "/api/generate"};
    request.headers = {{"Content-Type", "application/json"}};
    // Invalid UTF-8 in the prompt is sent as U+FFFD rather than failing the whole call.
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.timeout = GENERATE_TIMEOUT;
    const http::Response response = http::perform(request);
    if (!response.ok()) throw std::runtime_error("ollama request failed: " + response.error);
    if (response.status < 200 || response.status > 299) {
        throw std::runtime_error("ollama answered HTTP " + std::to_string(response.status));
    }
    // With allow_exceptions false, bad JSON gives a discarded value instead of throwing; valid
    // JSON that is not an object, or lacks a string "response", yields empty text rather than an
    // error.
    const json::Json reply = json::Json::parse(response.body, nullptr, false);
    if (reply.is_discarded()) throw std::runtime_error("ollama sent a reply that is not JSON");
    if (!reply.is_object()) return "";
    const auto text = reply.find("response");
    if (text == reply.end() || !text->is_string()) return "";
    return text->get<std::string>();
}

}  // namespace calvadi::agent
