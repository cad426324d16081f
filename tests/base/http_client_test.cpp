#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "support/range_server/loopback_http_server.h"
#include "support/range_server/silent_listener.h"
#include "support/range_server/tls_identity.h"
#include "support/test_support.h"

namespace calvadi::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::StandInReply;
using testing::StandInRequest;

// A server that records what it was sent and answers by path.
class RecordingServer {
  public:
    RecordingServer()
        : server_([this](const StandInRequest& request) {
              {
                  std::lock_guard lock(mutex_);
                  seen_.push_back(request);
              }
              return reply(request);
          }) {}

    std::string url(const std::string& path) const { return server_.url() + path; }
    StandInRequest last() const {
        std::lock_guard lock(mutex_);
        return seen_.back();
    }

  private:
    static StandInReply reply(const StandInRequest& request) {
        if (request.path == "/echo") {
            return {.status = 201, .headers = {{"X-Method", request.method}}, .body = request.body};
        }
        if (request.path == "/hop1") {
            return {.status = 302,
                    .headers = {{"Location", "/hop2"}, {"X-Linked-Etag", "\"abc\""}}};
        }
        if (request.path == "/hop2") return {.status = 301, .headers = {{"Location", "/final"}}};
        if (request.path == "/final")
            return {.status = 200, .headers = {{"ETag", "\"f\""}}, .body = "end"};
        if (request.path == "/to-file") {
            return {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}};
        }
        if (request.path == "/big") return {.status = 200, .body = std::string(300'000, 'b')};
        if (request.path == "/cut")
            return {.status = 200, .body = std::string(100'000, 'c'), .cut_after = 1000};
        return {.status = 404, .body = "missing"};
    }

    mutable std::mutex mutex_;
    std::vector<StandInRequest> seen_;
    LoopbackHttpServer server_;  // last: its threads use the members above
};

TEST(HttpClient, SendsTheMethodHeadersBodyAndRangeAsked) {
    RecordingServer server;
    struct Case {
        Request request;
        long status;
        std::string body;
        std::string seen_method;
        std::string seen_body;
        std::optional<std::string> seen_range;
    };
    const Case cases[] = {
        {{.method = "POST",
          .url = server.url("/echo"),
          .headers = {{"X-Test", "one"}},
          .body = "payload"},
         201,
         "payload",
         "POST",
         "payload",
         std::nullopt},
        {{.method = "PUT", .url = server.url("/echo"), .body = "put body"},
         201,
         "put body",
         "PUT",
         "put body",
         std::nullopt},
        {{.method = "HEAD", .url = server.url("/echo")}, 201, "", "HEAD", "", std::nullopt},
        {{.url = server.url("/echo"), .range_from = 1234}, 201, "", "GET", "", "bytes=1234-"},
        {{.url = server.url("/nothing")}, 404, "missing", "GET", "", std::nullopt},
    };
    for (const Case& c : cases) {
        const Response response = perform(c.request);
        SCOPED_TRACE(c.request.method + " " + c.request.url);
        ASSERT_TRUE(response.ok()) << response.error;
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        const StandInRequest seen = server.last();
        EXPECT_EQ(seen.method, c.seen_method);
        EXPECT_EQ(seen.body, c.seen_body);
        EXPECT_EQ(seen.header("range"), c.seen_range);
        EXPECT_EQ(seen.header("user-agent"), "calvadi");
        EXPECT_EQ(seen.header("expect"), std::nullopt);
        for (const Header& header : c.request.headers) {
            EXPECT_EQ(seen.header(to_lower(header.name)), header.value);
        }
    }
    const Response echoed = perform({.method = "POST", .url = server.url("/echo")});
    EXPECT_EQ(echoed.header("x-method"), "POST") << "header names compare without case";
}

TEST(HttpClient, KeepsEveryResponseOfARedirectChain) {
    RecordingServer server;
    std::vector<long> heads_seen;
    Request request{.url = server.url("/hop1")};
    request.on_head = [&](const ResponseHead& head) { heads_seen.push_back(head.status); };
    const Response response = perform(request);

    ASSERT_TRUE(response.ok()) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "end");
    EXPECT_EQ(response.effective_url, server.url("/final"));
    ASSERT_EQ(response.chain.size(), 3u);
    EXPECT_EQ(heads_seen, (std::vector<long>{302, 301, 200}));
    EXPECT_EQ(response.chain[0].header("x-linked-etag"), "\"abc\"");
    EXPECT_EQ(response.header("X-Linked-Etag"), std::nullopt) << "only the last response's headers";
    EXPECT_EQ(response.header("etag"), "\"f\"");

    request.follow_redirects = false;
    const Response unfollowed = perform(request);
    EXPECT_EQ(unfollowed.status, 302);
    EXPECT_EQ(unfollowed.chain.size(), 1u);
}

TEST(HttpClient, RefusesSchemesOutsideTheAllowedOnes) {
    RecordingServer server;
    const Response redirected = perform({.url = server.url("/to-file")});
    EXPECT_FALSE(redirected.ok());
    EXPECT_EQ(redirected.status, 302);

    const Response direct = perform({.url = "file:///etc/hostname"});
    EXPECT_FALSE(direct.ok());
    EXPECT_TRUE(direct.body.empty());

    Request only_https{.url = server.url("/final")};
    only_https.protocols = "https";
    EXPECT_FALSE(perform(only_https).ok());
}

TEST(HttpClient, ARedirectNeverLeavesHttpsForPlainHttp) {
    testing::TempDir dir;
    const testing::LoopbackTls tls(dir.path());
    std::atomic<int> plain_requests{0};
    std::string secure_url;  // set below, before any request is made
    LoopbackHttpServer plain([&](const StandInRequest& request) -> StandInReply {
        ++plain_requests;
        if (request.path == "/up")
            return {.status = 302, .headers = {{"Location", secure_url + "/final"}}};
        return {.status = 200, .body = "plain"};
    });
    LoopbackHttpServer secure(
        [&](const StandInRequest& request) -> StandInReply {
            if (request.path == "/down") {
                return {.status = 302, .headers = {{"Location", plain.url() + "/final"}}};
            }
            if (request.path == "/same")
                return {.status = 302, .headers = {{"Location", "/final"}}};
            return {.status = 200, .body = "secure"};
        },
        0, tls.identity);
    secure_url = secure.url();

    Request request{.url = secure_url + "/same"};
    request.ca_file = tls.cert_file.string();
    const Response https_to_https = perform(request);
    ASSERT_TRUE(https_to_https.ok()) << https_to_https.error;
    EXPECT_EQ(https_to_https.body, "secure");

    request.url = secure_url + "/down";
    const Response downgraded = perform(request);
    EXPECT_FALSE(downgraded.ok());
    EXPECT_EQ(downgraded.status, 302);
    EXPECT_EQ(plain_requests, 0) << "the plain server was never asked";

    request.url = plain.url() + "/up";
    const Response upgraded = perform(request);
    ASSERT_TRUE(upgraded.ok()) << upgraded.error;
    EXPECT_EQ(upgraded.body, "secure");

    const Response untrusted = perform({.url = secure_url + "/final"});
    EXPECT_FALSE(untrusted.ok()) << "certificates are checked";
}

TEST(HttpClient, StreamsTheBodyAndStopsWhenTheCallerSaysSo) {
    RecordingServer server;
    std::string streamed;
    Request request{.url = server.url("/big")};
    request.on_body = [&](std::string_view chunk) {
        streamed.append(chunk);
        return true;
    };
    const Response whole = perform(request);
    ASSERT_TRUE(whole.ok()) << whole.error;
    EXPECT_EQ(streamed, std::string(300'000, 'b'));
    EXPECT_TRUE(whole.body.empty()) << "a streamed body is not kept as well";

    streamed.clear();
    request.on_body = [&](std::string_view chunk) {
        streamed.append(chunk);
        return false;
    };
    const Response stopped = perform(request);
    EXPECT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.cancelled);
    EXPECT_EQ(stopped.error, "cancelled");
    EXPECT_LT(streamed.size(), 300'000u);
    EXPECT_EQ(stopped.status, 200);
}

TEST(HttpClient, ACancelReachesATransferThatReceivesNothing) {
    testing::SilentListener silent;
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    Request request{.url = silent.url() + "/"};
    request.should_cancel = [&] { return stop.load(); };
    const Response response = perform(request);  // no time-out: only the cancel ends it
    canceller.join();
    EXPECT_TRUE(response.cancelled);
    EXPECT_EQ(response.error, "cancelled");
}

TEST(HttpClient, TransferFailuresComeBackAsErrorText) {
    RecordingServer server;
    testing::SilentListener silent;
    struct Case {
        const char* what;
        Request request;
    };
    Request timed{.url = silent.url() + "/"};
    timed.timeout = 300ms;
    Request capped{.url = server.url("/big")};
    capped.max_body_bytes = 1000;
    const Case cases[] = {
        {"nothing listening",
         {.url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/"}},
        {"a silent server past the time-out", timed},
        {"a body over the cap", capped},
        {"a connection dropped mid-body", {.url = server.url("/cut")}},
        {"a malformed URL", {.url = "http://[::1"}},
    };
    for (const Case& c : cases) {
        const Response response = perform(c.request);
        EXPECT_FALSE(response.ok()) << c.what;
        EXPECT_FALSE(response.error.empty()) << c.what;
        EXPECT_FALSE(response.cancelled) << c.what;
    }
    EXPECT_NE(perform(capped).error.find("larger than 1000 bytes"), std::string::npos);
}

TEST(HttpClient, CallsFromManyThreadsEachGetTheirOwnAnswer) {
    RecordingServer server;
    std::vector<std::thread> threads;
    std::vector<std::string> bodies(8);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        threads.emplace_back([&, i] {
            bodies[i] =
                perform({.method = "POST", .url = server.url("/echo"), .body = std::to_string(i)})
                    .body;
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], std::to_string(i));
}

}  // namespace
}  // namespace calvadi::http
