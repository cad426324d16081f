// The pooled client against the research stand-in on loopback: one keep-alive pool for many
// threads, over http and https; a cancel that ends a stalled transfer at once; the body cap; no
// redirect followed; plain http refused beyond loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "support/research_api_service.h"

namespace calvadi::http {
namespace {

using namespace std::chrono_literals;
using testing::ResearchApiService;
using testing::ResearchFault;

class PooledClientScheme : public ::testing::TestWithParam<bool> {};

// Six threads share one const client and send eight GETs each; all 48 must answer 200, while the
// service may see between one and six connections, so connections are reused rather than opened
// per request.
TEST_P(PooledClientScheme, ThreadsShareKeptAliveConnections) {
    ResearchApiService service({.https = GetParam()});
    const PooledClient client({.user_agent = "calvadi-research", .ca_file = service.ca_file()});
    constexpr int THREADS = 6;
    constexpr int REQUESTS = 8;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < REQUESTS; ++i) {
                const Response response = client.get(service.pubmed_base() + "/esearch.fcgi?term=x");
                if (response.ok() && response.status == 200) ++answered;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered, THREADS * REQUESTS);
    EXPECT_GE(service.connections(), 1u);
    EXPECT_LE(service.connections(), static_cast<std::size_t>(THREADS));
    // Each recorded request must show GET, the client's user agent, and TLS exactly when the
    // parameter asked for https.
    for (const auto& request : service.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("user-agent"), "calvadi-research");
        EXPECT_EQ(request.tls, GetParam());
    }

    // Later calls from one thread reuse a kept connection rather than open one.
    const std::size_t before = service.connections();
    for (int i = 0; i < 5; ++i) client.get(service.ctgov_base() + "/studies");
    EXPECT_EQ(service.connections(), before);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, PooledClientScheme, ::testing::Values(false, true));

TEST(PooledClient, ACancelEndsAStalledTransferWithin100Ms) {
    // The stall lasts 10 s and the client's timeout is 20 s, so only the cancel flag, passed to
    // get by address, can end the transfer in time; the time is measured from the moment the flag
    // is set.
    ResearchApiService service({.stall = 10s});
    service.set_fault("/", ResearchFault::stall);
    const PooledClient client({.timeout = 20s});
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        std::this_thread::sleep_for(400ms);
        cancelled_at = std::chrono::steady_clock::now();
        cancel = true;
    });
    const Response response = client.get(service.ctgov_base() + "/studies", &cancel);
    const auto ended_at = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_TRUE(response.cancelled);
    EXPECT_EQ(response.error, "cancelled");
    EXPECT_LT(ended_at - cancelled_at, 100ms);
}

TEST(PooledClient, CapsTheBodyTimesOutAndFollowsNoRedirect) {
    ResearchApiService service({.stall = 10s});
    const PooledClient client({.timeout = 500ms});
    const std::string url = service.ctgov_base() + "/studies";

    service.set_fault("/", ResearchFault::huge_body, 1);
    // The default body cap is 8 MiB, 8388608 bytes: the error names it and the partial body stays
    // within it.
    const Response huge = client.get(url);
    EXPECT_FALSE(huge.ok());
    EXPECT_NE(huge.error.find("larger than 8388608"), std::string::npos) << huge.error;
    EXPECT_LE(huge.body.size(), std::size_t{8} << 20);

    service.set_fault("/", ResearchFault::redirect, 1);
    // A 302 counts as a successful answer, and no request to /elsewhere shows that it was not
    // followed.
    const Response moved = client.get(url);
    EXPECT_TRUE(moved.ok()) << moved.error;
    EXPECT_EQ(moved.status, 302);
    EXPECT_TRUE(service.requests_to("/elsewhere").empty());

    service.set_fault("/", ResearchFault::stall, 1);
    const auto started = std::chrono::steady_clock::now();
    // The 500 ms timeout, not the 10 s stall, ends this request; 5 s is a loose upper bound.
    const Response stalled = client.get(url);
    EXPECT_TRUE(stalled.timed_out) << stalled.error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(PooledClient, PlainHttpReachesOnlyLoopback) {
    // Built with defaults; both plain http to a non-loopback address and an ftp URL to loopback
    // are refused.
    const PooledClient client;
    // A documentation address: refused before any connection attempt.
    const Response refused = client.get("http://192.0.2.1/entrez/eutils/esearch.fcgi?term=x");
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error.find("not allowed"), std::string::npos) << refused.error;
    EXPECT_FALSE(client.get("ftp://127.0.0.1/x").ok());
}

}  // namespace
}  // namespace calvadi::http
