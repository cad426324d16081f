/*
 * Tests OllamaBackend against a local test server that records requests and returns preset
 * replies. generate() posts the model, prompt, stops, token limit and temperature as one
 * non-streaming JSON body to /api/generate and returns its response field. available() queries
 * /api/tags and is true only on status 200. The cases cover the exact request body, how each
 * status and body maps to text or an exception, a port with nothing listening, and a server that
 * never answers.
 */
#include "agent/ollama_backend.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json_writer.h"
#include "support/range_server/ollama_stand_in.h"
#include "support/range_server/silent_listener.h"

namespace calvadi::agent {
namespace {

using testing::OllamaStandIn;

TEST(OllamaBackend, PostsTheModelPromptAndOptionsAndReturnsTheResponseText) {
    OllamaStandIn ollama;
    ollama.set_generate_reply(200,
                              R"({"model": "hermes3", "response": "Call 911 now.", "done": true})");
    // Extra trailing slashes on the base URL must not reach the request path.
    OllamaBackend backend("hermes3", ollama.url() + "//");
    EXPECT_EQ(backend.name(), "OllamaBackend");

    const std::string text = backend.generate("<|im_start|>user\nhelp<|im_end|>\n",
                                              {"<|im_end|>", "</tool_call>"}, 64, 0.0);
    EXPECT_EQ(text, "Call 911 now.");

    const auto requests = ollama.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/generate") << "trailing slashes of the base are dropped";
    const json::Json sent = json::Json::parse(requests[0].body);
    // The stops and the token limit travel inside options, with max_tokens sent as num_predict.
    const json::Json expected = {
        {"model", "hermes3"},
        {"prompt", "<|im_start|>user\nhelp<|im_end|>\n"},
        {"stream", false},
        {"options",
         {{"stop", {"<|im_end|>", "</tool_call>"}}, {"num_predict", 64}, {"temperature", 0.0}}},
    };
    EXPECT_EQ(sent, expected);
}

TEST(OllamaBackend, RepliesBecomeTextOrAFailure) {
    struct Case {
        unsigned status;
        std::string body;
        std::optional<std::string> text;  // nothing: generate throws
    };
    // A 2xx status gives response, or "" when it is absent or null or the body is not an object. A
    // body that is not JSON throws, and so does an error status, even the 500 whose body has a
    // response.
    const Case cases[] = {
        {200, R"({"response": "ok"})", "ok"},
        {201, R"({"response": "created"})", "created"},
        {200, R"({"done": true})", ""},
        {200, R"({"response": null})", ""},
        {200, "[1, 2]", ""},
        {200, "not json", std::nullopt},
        {404, R"({"error": "model 'hermes3' not found"})", std::nullopt},
        {500, R"({"response": "ignored"})", std::nullopt},
    };
    OllamaStandIn ollama;
    OllamaBackend backend("hermes3", ollama.url());
    for (const Case& c : cases) {
        ollama.set_generate_reply(c.status, c.body);
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        if (c.text) {
            EXPECT_EQ(backend.generate("p", {}), *c.text);
        } else {
            EXPECT_THROW(backend.generate("p", {}), std::runtime_error);
        }
    }
}

TEST(OllamaBackend, AvailableExactlyWhenTheModelListAnswers200) {
    OllamaStandIn ollama;
    OllamaBackend backend("hermes3", ollama.url());
    EXPECT_TRUE(backend.available());
    // Each available() call asks again, so a later 503 turns it false, and the last request
    // recorded is the tags query.
    ollama.set_tags_status(503);
    EXPECT_FALSE(backend.available());
    EXPECT_EQ(ollama.requests().back().path, "/api/tags");

    // A port nothing listens on: available() returns false and generate() throws.
    const std::string nothing_listening =
        "http://127.0.0.1:" + std::to_string(testing::closed_port());
    EXPECT_FALSE(OllamaBackend("hermes3", nothing_listening).available());
    EXPECT_THROW(OllamaBackend("hermes3", nothing_listening).generate("p", {}), std::runtime_error);
}

TEST(OllamaBackend, ASilentDaemonIsUnavailableOnceTheShortTimeOutRunsOut) {
    // Accepts connections but never replies, so only a timeout can end the call.
    testing::SilentListener silent;
    OllamaBackend backend("hermes3", silent.url());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(backend.available());
    // Only a lower bound: it must wait out the daemon's time to answer rather than give up early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
}

}  // namespace
}  // namespace calvadi::agent
