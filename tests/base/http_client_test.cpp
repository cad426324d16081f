/*
 * Exercises the one-shot perform function and StreamingClient against servers on loopback: a
 * RecordingServer that logs each request and answers by path, a LoopbackHttpServer with a TLS
 * identity, a silent listener, and a raw socket server that sends a gzip body with no length. Each
 * test builds a Request, calls perform, and checks the Response and, where recorded, what the
 * server saw. The cases cover methods and headers, redirect chains and the schemes they may reach,
 * streaming and cancelling the body, failure text, concurrent calls, and separate caps on wire and
 * decoded bytes. StreamingClient adds an idle limit per call and a stop that also ends every later
 * call.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <random>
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
    // The handler records the request under the lock, then builds the reply after releasing it;
    // reply is static and reads no member, so only seen_ needs guarding against the server's
    // threads.
    RecordingServer()
        : server_([this](const StandInRequest& request) {
              {
                  std::lock_guard lock(mutex_);
                  seen_.push_back(request);
              }
              return reply(request);
          }) {}

    std::string url(const std::string& path) const { return server_.url() + path; }
    // Returns a copy of the newest request; callers ask only after a perform has reached the
    // server, because seen_ must not be empty here.
    StandInRequest last() const {
        std::lock_guard lock(mutex_);
        return seen_.back();
    }

  private:
    // Routes by exact path: /hop1 and /hop2 form a two-step redirect ending at /final, /to-file
    // redirects to a file URL, /big and /cut supply long bodies for the streaming, cap and
    // dropped-connection tests, and any other path is a 404 with body "missing".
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

// Each case pairs a request with what the client should get back and what the server should have
// seen; a range_from of 1234 must reach the server as the open-ended value bytes=1234- on a plain
// GET.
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
        // An absent header compares equal to nullopt, so cases without a range prove that none was
        // sent.
        EXPECT_EQ(seen.header("range"), c.seen_range);
        // Every request carries the fixed user agent and no Expect header, requests with a body
        // included.
        EXPECT_EQ(seen.header("user-agent"), "calvadi");
        EXPECT_EQ(seen.header("expect"), std::nullopt);
        for (const Header& header : c.request.headers) {
            // Server-side lookups use lowercase names, as the range and user-agent checks above
            // do, so each header the case set is lowered before the lookup.
            EXPECT_EQ(seen.header(to_lower(header.name)), header.value);
        }
    }
    // A separate POST whose reply carries X-Method; asking for x-method checks case-insensitive
    // lookup on the response side.
    const Response echoed = perform({.method = "POST", .url = server.url("/echo")});
    EXPECT_EQ(echoed.header("x-method"), "POST") << "header names compare without case";
}

TEST(HttpClient, KeepsEveryResponseOfARedirectChain) {
    RecordingServer server;
    std::vector<long> heads_seen;
    Request request{.url = server.url("/hop1")};
    // on_head fires once per response of the chain, in arrival order, so this collects 302, 301
    // and 200 for /hop1, /hop2 and /final.
    request.on_head = [&](const ResponseHead& head) { heads_seen.push_back(head.status); };
    const Response response = perform(request);

    ASSERT_TRUE(response.ok()) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "end");
    EXPECT_EQ(response.effective_url, server.url("/final"));
    // chain keeps every response: chain[0] is the 302 from /hop1, the only one carrying
    // X-Linked-Etag.
    ASSERT_EQ(response.chain.size(), 3u);
    EXPECT_EQ(heads_seen, (std::vector<long>{302, 301, 200}));
    EXPECT_EQ(response.chain[0].header("x-linked-etag"), "\"abc\"");
    EXPECT_EQ(response.header("X-Linked-Etag"), std::nullopt) << "only the last response's headers";
    EXPECT_EQ(response.header("etag"), "\"f\"");

    // With following off, the first 302 is the final answer and the chain holds just that one
    // entry.
    request.follow_redirects = false;
    const Response unfollowed = perform(request);
    EXPECT_EQ(unfollowed.status, 302);
    EXPECT_EQ(unfollowed.chain.size(), 1u);
}

TEST(HttpClient, RefusesSchemesOutsideTheAllowedOnes) {
    RecordingServer server;
    // The redirect to a file URL is refused, but the 302 that asked for it is still reported as
    // the status.
    const Response redirected = perform({.url = server.url("/to-file")});
    EXPECT_FALSE(redirected.ok());
    EXPECT_EQ(redirected.status, 302);

    const Response direct = perform({.url = "file:///etc/hostname"});
    EXPECT_FALSE(direct.ok());
    EXPECT_TRUE(direct.body.empty());

    Request only_https{.url = server.url("/final")};
    // Restricting protocols to https makes even an ordinary loopback http URL fail.
    only_https.protocols = "https";
    EXPECT_FALSE(perform(only_https).ok());
}

TEST(HttpClient, ARedirectNeverLeavesHttpsForPlainHttp) {
    testing::TempDir dir;
    const testing::LoopbackTls tls(dir.path());
    std::atomic<int> plain_requests{0};
    std::string secure_url;  // set below, before any request is made
    // Counts every request so the downgrade case can prove the plain server was never contacted;
    // /up redirects to the secure server by absolute URL.
    LoopbackHttpServer plain([&](const StandInRequest& request) -> StandInReply {
        ++plain_requests;
        if (request.path == "/up")
            return {.status = 302, .headers = {{"Location", secure_url + "/final"}}};
        return {.status = 200, .body = "plain"};
    });
    // Given tls.identity, this server speaks https with the loopback certificate; /down sends the
    // client to plain http and /same stays on this host through a relative Location.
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
    // Must be set before any perform, because the plain server's /up reply reads it by reference.
    secure_url = secure.url();

    Request request{.url = secure_url + "/same"};
    // The loopback certificate is trusted only through ca_file; the last case leaves it out so
    // that verification fails.
    request.ca_file = tls.cert_file.string();
    const Response https_to_https = perform(request);
    ASSERT_TRUE(https_to_https.ok()) << https_to_https.error;
    EXPECT_EQ(https_to_https.body, "secure");

    request.url = secure_url + "/down";
    // An https page redirecting to http is refused at the 302 itself, before any connection to the
    // plain server.
    const Response downgraded = perform(request);
    EXPECT_FALSE(downgraded.ok());
    EXPECT_EQ(downgraded.status, 302);
    EXPECT_EQ(plain_requests, 0) << "the plain server was never asked";

    request.url = plain.url() + "/up";
    // The opposite step, http to https, is followed and ends with the secure server's body.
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
    // Returning true keeps the transfer going; the body goes only to the callback, so
    // Response::body stays empty.
    request.on_body = [&](std::string_view chunk) {
        streamed.append(chunk);
        return true;
    };
    const Response whole = perform(request);
    ASSERT_TRUE(whole.ok()) << whole.error;
    EXPECT_EQ(streamed, std::string(300'000, 'b'));
    EXPECT_TRUE(whole.body.empty()) << "a streamed body is not kept as well";

    streamed.clear();
    // Returning false on the first chunk aborts: the response is marked cancelled with error
    // "cancelled", keeps the 200 read from the head, and fewer than 300000 bytes arrived.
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
    // Sets stop after 200 ms from another thread; perform must poll should_cancel while no bytes
    // arrive, or this test would hang with no time-out to end it.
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
    // Built outside the table because timeout and max_body_bytes are assigned: a 300 ms limit
    // against the silent listener, and a 1000-byte cap against the 300000-byte /big.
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
    // Each failure must leave ok false and a non-empty error, and none may be reported as
    // cancelled, since no cancel was asked.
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
        // Each thread sends its own index and writes only bodies[i], so no lock is needed;
        // matching bodies afterwards prove that no answer reached the wrong caller.
        threads.emplace_back([&, i] {
            bodies[i] =
                perform({.method = "POST", .url = server.url("/echo"), .body = std::to_string(i)})
                    .body;
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], std::to_string(i));
}

// Compresses data in gzip form: window bits 15 + 16 select the gzip wrapper in zlib, and sizing
// out with deflateBound lets one Z_FINISH call finish the stream, after which out is trimmed to
// total_out.
std::string gzipped(std::string_view data) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The fixed seed 7 gives the same bytes on every run; such bytes do not compress, so their gzip
// form is larger than the input.
std::string random_bytes(std::size_t count) {
    std::mt19937 engine(7);
    std::string out(count, '\0');
    for (char& c : out) c = static_cast<char>(engine());
    return out;
}

// Answers each connection with the same raw bytes and closes it: a body whose end is the end of
// the connection, so no length is announced before it.
class RawReplyServer {
  public:
    // Binds loopback with port zero so the kernel picks a free port, then reads it back with
    // getsockname; the serving thread starts last, once fd_ and port_ are set.
    explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        ::listen(fd_, 4);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes the blocked accept fail, so serve returns and the
    // join can finish.
    ~RawReplyServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    // Reads until the blank line ending the request head, or until the peer stops, and ignores
    // what was asked; then sends the whole reply, looping over partial sends, and closes, which is
    // what ends the body. MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE.
    void serve() {
        while (true) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            for (std::size_t sent = 0; sent < reply_.size();) {
                const ssize_t put =
                    ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                if (put <= 0) break;
                sent += static_cast<std::size_t>(put);
            }
            ::close(client);
        }
    }

    std::string reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(HttpClient, DecompressesGzipAndCapsWireAndDecodedBytesApart) {
    // CAP is 1 MiB, 1048576 bytes, the number in the expected error texts below.
    constexpr std::size_t CAP = std::size_t{1} << 20;
    const std::string text(200'000, 't');
    const std::string bomb = gzipped(std::string(16 * CAP, '\0'));  // about 16 KiB on the wire
    const std::string noise = random_bytes(CAP);                     // grows when compressed
    const std::string noise_gz = gzipped(noise);
    // The noise case needs its gzip form to exceed CAP on the wire.
    ASSERT_GT(noise_gz.size(), CAP);
    std::optional<std::string> accept_encoding;
    // Records the latest Accept-Encoding and serves /text, /bomb or, for any other path, the
    // noise, always labelled gzip.
    LoopbackHttpServer server([&](const StandInRequest& request) -> StandInReply {
        accept_encoding = request.header("accept-encoding");
        const std::string& body = request.path == "/text"   ? gzipped(text)
                                  : request.path == "/bomb" ? bomb
                                                            : noise_gz;
        return {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = body};
    });
    // The same noise bytes with no Content-Length, so the client can find the excess only while
    // reading.
    const RawReplyServer unannounced("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" +
                                     noise_gz);

    // With both caps at CAP, 200000 bytes of text decode in full; accept_gzip must put gzip in
    // Accept-Encoding.
    Request request{.url = server.url() + "/text", .accept_gzip = true};
    request.max_body_bytes = CAP;
    request.max_wire_bytes = CAP;
    const Response plain = perform(request);
    ASSERT_TRUE(plain.ok()) << plain.error;
    EXPECT_EQ(accept_encoding, "gzip");
    EXPECT_EQ(plain.body, text);

    // The noise cases allow twice as much decoded, so that only the wire cap can stop them.
    struct Case {
        const char* what;
        std::string url;
        std::size_t max_body_bytes;
        std::string error;
    };
    // The bomb is small on the wire but decodes to 16 MiB, so the decoded cap trips; the noise
    // decodes to 1 MiB, under 2 × CAP, so only its wire size can trip.
    const Case cases[] = {
        {"a gzip bomb", server.url() + "/bomb", CAP, "response body larger than 1048576 bytes"},
        {"too much announced on the wire", server.url() + "/noise", 2 * CAP,
         "response larger than 1048576 bytes on the wire"},
        {"too much on the wire, unannounced", unannounced.url(), 2 * CAP,
         "response larger than 1048576 bytes on the wire"},
    };
    for (const Case& c : cases) {
        request.url = c.url;
        request.max_body_bytes = c.max_body_bytes;
        const Response response = perform(request);
        EXPECT_EQ(response.error, c.error) << c.what;
        // Whatever was kept must stay within the decoded cap even when the transfer fails.
        EXPECT_LE(response.body.size(), c.max_body_bytes) << c.what;
        // A fresh StreamingClient must stop on the same cap with the same error text.
        StreamingClient client;
        EXPECT_EQ(client.perform(request).error, c.error) << c.what << " (streaming client)";
    }
}

TEST(StreamingClient, HandsOverTheBodyAsItArrivesAndEndsOnlyWhenIdleTooLong) {
    // Three blocks of 16 KiB, about 300 ms apart.
    const std::string body(3 * 16 * 1024, 's');
    // The rate 16 × 1024 × 1000 / 300 is 54613 bytes per second after integer division, so each 16
    // KiB takes about 300 ms and all 48 KiB about 900 ms.
    LoopbackHttpServer server([&](const StandInRequest&) {
        return StandInReply{
            .status = 200, .body = body, .bytes_per_second = 16 * 1024 * 1000 / 300};
    });
    StreamingClient client;
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> arrivals;
    std::size_t received = 0;
    Request request{.url = server.url() + "/"};
    request.on_body = [&](std::string_view chunk) {
        arrivals.push_back(Clock::now());
        received += chunk.size();
        return true;
    };
    // The second argument is the idle limit: 3 s is longer than any gap in the paced body, so the
    // whole body arrives.
    const Response whole = client.perform(request, 3s);
    ASSERT_TRUE(whole.ok()) << whole.error;
    EXPECT_EQ(received, body.size());
    // At least three callbacks are needed so that the first and last arrivals span the paced
    // transfer.
    ASSERT_GE(arrivals.size(), 3u);
    EXPECT_GE(arrivals.back() - arrivals.front(), 400ms) << "chunks came as they arrived";

    received = 0;
    // A 100 ms limit is shorter than the pause between blocks, so the transfer ends idle, not
    // cancelled, before the full body.
    const Response idle = client.perform(request, 100ms);
    EXPECT_FALSE(idle.ok());
    EXPECT_TRUE(idle.idle);
    EXPECT_FALSE(idle.cancelled);
    EXPECT_LT(received, body.size());

    testing::SilentListener silent;
    request.url = silent.url() + "/";
    const Response silent_reply = client.perform(request, 200ms);
    EXPECT_TRUE(silent_reply.idle) << "the wait for the head counts as idle";
}

TEST(StreamingClient, StopEndsABlockedReadAtOnceAndEveryLaterRequest) {
    testing::SilentListener silent;
    StreamingClient client;
    Response response;
    const auto started = std::chrono::steady_clock::now();
    // perform blocks on a listener that never answers, with a 60 s idle limit; stop from the main
    // thread after 200 ms must end it long before that.
    std::thread reader([&] { response = client.perform({.url = silent.url() + "/"}, 60s); });
    std::this_thread::sleep_for(200ms);
    client.stop();
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s)
        << "ended by the stop, not the time-out";
    EXPECT_TRUE(response.cancelled);
    EXPECT_FALSE(response.idle);
    EXPECT_EQ(response.error, "cancelled");
    // The stop persists: a later request to a server that would answer still comes back cancelled.
    EXPECT_TRUE(client.stopped());

    RecordingServer server;
    EXPECT_TRUE(client.perform({.url = server.url("/final")}).cancelled);
}

}  // namespace
}  // namespace calvadi::http
