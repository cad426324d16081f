#include "server/request_guard.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/running_app.h"
#include "support/test_support.h"

namespace calvadi::server {
namespace {

using testing::RunningApp;
using testing::TempDir;

TEST(GuardParts, HostHeadersOriginsAndTokens) {
    EXPECT_TRUE(is_loopback_host_header("127.0.0.1:8080"));
    EXPECT_TRUE(is_loopback_host_header("localhost"));
    EXPECT_TRUE(is_loopback_host_header("[::1]:9000"));
    EXPECT_FALSE(is_loopback_host_header("LOCALHOST:80"));
    EXPECT_FALSE(is_loopback_host_header("evil.example:80"));
    EXPECT_FALSE(is_loopback_host_header(""));

    EXPECT_EQ(origin_host("http://127.0.0.1:5173"), "127.0.0.1");
    EXPECT_EQ(origin_host("http://[::1]:80"), "::1");
    EXPECT_EQ(origin_host("http://user@LocalHost:1/x"), "localhost");
    EXPECT_EQ(origin_host("null"), std::nullopt);
    EXPECT_EQ(origin_host("file://"), std::nullopt);

    EXPECT_TRUE(tokens_match("abc", "abc"));
    EXPECT_FALSE(tokens_match("abd", "abc"));
    EXPECT_FALSE(tokens_match("", "abc"));
    EXPECT_FALSE(tokens_match("abcd", "abc"));
}

struct GuardCase {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
    const char* body;  // expected plain-text refusal, or nullptr for a pass
};

TEST(RequestGuard, RealRequestsOnLoopback) {
    TempDir dir;
    RunningApp running(testing::test_config(dir.path()), "s3cret");
    const std::string loop = "127.0.0.1:" + std::to_string(running.port());
    const GuardCase cases[] = {
        {"loopback host, right header",
         "/health",
         {{"Host", loop}, {"X-Calvadi-Token", "s3cret"}},
         200,
         nullptr},
        {"header name case",
         "/health",
         {{"Host", loop}, {"x-calvadi-token", "s3cret"}},
         200,
         nullptr},
        {"bracketed ipv6",
         "/health",
         {{"Host", "[::1]:1234"}, {"X-Calvadi-Token", "s3cret"}},
         200,
         nullptr},
        {"localhost",
         "/health",
         {{"Host", "localhost"}, {"X-Calvadi-Token", "s3cret"}},
         200,
         nullptr},
        {"upper-case LOCALHOST",
         "/health",
         {{"Host", "LOCALHOST:1"}, {"X-Calvadi-Token", "s3cret"}},
         403,
         "forbidden host"},
        {"foreign host on the page", "/", {{"Host", "rebind.example:80"}}, 403, "forbidden host"},
        {"foreign host on static",
         "/static/index.html",
         {{"Host", "rebind.example"}},
         403,
         "forbidden host"},
        {"origin null",
         "/health",
         {{"Host", loop}, {"Origin", "null"}, {"X-Calvadi-Token", "s3cret"}},
         403,
         "forbidden origin"},
        {"foreign origin",
         "/health",
         {{"Host", loop}, {"Origin", "https://evil.example"}, {"X-Calvadi-Token", "s3cret"}},
         403,
         "forbidden origin"},
        {"loopback origin",
         "/health",
         {{"Host", loop}, {"Origin", "http://localhost:3000"}, {"X-Calvadi-Token", "s3cret"}},
         200,
         nullptr},
        {"no token", "/health", {{"Host", loop}}, 401, "unauthorized"},
        {"wrong token",
         "/emergency/status",
         {{"Host", loop}, {"X-Calvadi-Token", "guess"}},
         401,
         "unauthorized"},
        {"query token", "/health?t=s3cret", {{"Host", loop}}, 200, nullptr},
        {"query token on another route",
         "/emergency/status?t=s3cret",
         {{"Host", loop}},
         200,
         nullptr},
        {"wrong header not rescued by query",
         "/health?t=s3cret",
         {{"Host", loop}, {"X-Calvadi-Token", "guess"}},
         401,
         "unauthorized"},
        {"empty header falls back to query",
         "/health?t=s3cret",
         {{"Host", loop}, {"X-Calvadi-Token", ""}},
         200,
         nullptr},
        {"page needs no token", "/", {{"Host", loop}}, 200, nullptr},
        {"unknown guarded path needs a token", "/nope", {{"Host", loop}}, 401, "unauthorized"},
    };
    httplib::Client client("127.0.0.1", running.port());
    for (const auto& c : cases) {
        const auto result = client.Get(c.path, c.headers);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, c.status) << c.name;
        if (c.body != nullptr) {
            EXPECT_EQ(result->body, c.body) << c.name;
        }
    }
}

TEST(RequestGuard, BucketIsSharedAndRefusesPastTheBurst) {
    TempDir dir;
    RunningApp running(testing::test_config(dir.path()), "tok");
    httplib::Client client("127.0.0.1", running.port());
    const httplib::Headers headers{{"X-Calvadi-Token", "tok"}};

    // Drain the bucket; at 60 a second a few tokens come back while the burst is sent, so count
    // until the first refusal rather than expecting it at exactly 241.
    int passed = 0;
    int status = 200;
    while (status == 200 && passed < 400) {
        const auto result = client.Get("/health", headers);
        ASSERT_TRUE(result);
        status = result->status;
        if (status == 200) ++passed;
    }
    EXPECT_EQ(status, 429);
    EXPECT_GE(passed, 240);
    EXPECT_LT(passed, 300);

    // Refusals by the guard's earlier checks do not use the bucket, and the page is exempt.
    EXPECT_EQ(client.Get("/health", {{"X-Calvadi-Token", "bad"}})->status, 401);
    EXPECT_EQ(client.Get("/")->status, 200);

    std::this_thread::sleep_for(std::chrono::seconds(1));
    int refilled = 0;
    for (int i = 0; i < 200; ++i) {
        const auto result = client.Get("/health", headers);
        ASSERT_TRUE(result);
        if (result->status != 200) break;
        ++refilled;
    }
    EXPECT_GE(refilled, 50);
    EXPECT_LE(refilled, 75);
}

TEST(RequestGuard, BurstInOneInstantRefusesThe241st) {
    // A refill rate too small to matter makes "one instant" exact over real sockets.
    TempDir dir;
    RunningApp running(testing::test_config(dir.path(), {{"CALVADI_RATE_PER_SEC", "0.000001"}}),
                       "tok");
    httplib::Client client("127.0.0.1", running.port());
    for (int i = 1; i <= 240; ++i) {
        ASSERT_EQ(client.Get("/health", {{"X-Calvadi-Token", "tok"}})->status, 200) << i;
    }
    const auto refused = client.Get("/health", {{"X-Calvadi-Token", "tok"}});
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->body, "rate limited");
}

TEST(RequestGuard, RateRefusalsSayWhenToComeBack) {
    // Two tokens a second: a refusal right after the burst says one second.
    TempDir dir;
    RunningApp running(testing::test_config(dir.path(), {{"CALVADI_RATE_BURST", "1"},
                                                         {"CALVADI_RATE_PER_SEC", "2"}}),
                       "tok");
    httplib::Client client("127.0.0.1", running.port());
    EXPECT_EQ(client.Get("/health", {{"X-Calvadi-Token", "tok"}})->status, 200);
    const auto refused = client.Get("/health", {{"X-Calvadi-Token", "tok"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
    EXPECT_FALSE(client.Get("/health")->has_header("Retry-After")) << "only rate refusals";
}

}  // namespace
}  // namespace calvadi::server
