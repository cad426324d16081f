// The feed poller against the signed alert service stand-in on loopback, times in milliseconds.
#include "alerts/feed_poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/range_server/silent_listener.h"
#include "support/signed_alert_service.h"

namespace calvadi::alerts {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::SignedAlertService;

// The alerts a poller handed on, by sequence number.
struct Received {
    std::vector<std::int64_t> seqs;

    // The lambda captures this, so a Received must outlive every poller holding its callback; seqs
    // keeps arrival order and duplicates, which the exact vector comparisons below rely on.
    AlertCallback callback() {
        return [this](const Json& record) { seqs.push_back(record["seq"].get<std::int64_t>()); };
    }
};

// Pollers here get a 5 s request timeout; with_certificate false builds options that leave the
// certificate to be fetched by the poller itself.
ReceiverOptions options_for(const SignedAlertService& service, bool with_certificate = true) {
    ReceiverOptions options = testing::receiver_options(service, with_certificate);
    options.timing.poll_request_timeout = 5s;
    return options;
}

// starts_with yields a bool that adds 0 or 1, so this counts the requests whose path begins with
// path_start.
std::size_t requests_for(const SignedAlertService& service, std::string_view path_start) {
    std::size_t count = 0;
    for (const auto& request : service.requests()) count += request.path.starts_with(path_start);
    return count;
}

// Returns the described text of a std::exception thrown by poll_once, or "none" when the poll
// returns; the returned count is discarded.
std::string failure_of(AlertPoller& poller) {
    try {
        poller.poll_once();
    } catch (const std::exception& failure) {
        return describe_failure(failure);
    }
    return "none";
}

TEST(AlertPoller, HandsOnNewAlertsOldestFirstEachOnceAndCountsBadItemsEveryPoll) {
    SignedAlertService service;
    service.publish("US");
    service.publish("US");
    // Signed, but not a valid envelope: rejected on every poll that reads it.
    service.publish("US", {{"severity", "Bad"}});
    Received received;
    AlertPoller poller(service.base_url(), "US", service.root_public_hex(), received.callback(),
                       options_for(service));

    // Seqs 1 and 2 are handed on; seq 3 fails the envelope check, so the poll returns 2 with one
    // rejection.
    EXPECT_EQ(poller.poll_once(), 2u);
    EXPECT_EQ(received.seqs, (std::vector<std::int64_t>{1, 2}));
    ReceiverState::Fields fields = poller.state().fields();
    EXPECT_EQ(fields.events_rejected, 1);
    EXPECT_TRUE(fields.last_error && fields.last_error->starts_with("event: severity: 'Bad'"))
        << fields.last_error.value_or("none");

    service.publish("US");
    service.set_fault_for(Fault::replayed_seq, 1);  // every item twice
    // Only seq 4 is new; the replayed 1 and 2 are not handed on again, so received gains just 4.
    EXPECT_EQ(poller.poll_once(), 1u);
    EXPECT_EQ(received.seqs, (std::vector<std::int64_t>{1, 2, 4}));

    const Json snapshot = poller.state().snapshot();
    EXPECT_EQ(snapshot["connected"], true);
    // Both timestamps must be wall-clock seconds since the epoch rather than zero or a monotonic
    // reading.
    EXPECT_GT(snapshot["last_connect_ts"].get<double>(), 1.7e9);
    EXPECT_GT(snapshot["last_event_ts"].get<double>(), 1.7e9);
    EXPECT_EQ(snapshot["high_water"], 4);
    EXPECT_EQ(snapshot["events_accepted"], 3);
    // Worked count: 1 rejection from the first poll plus 2 from the replayed copies of seq 3 gives
    // 3, while accepted stays 3 (seqs 1, 2, 4).
    EXPECT_EQ(snapshot["events_rejected"], 3) << "the bad item twice, then its replay";
    EXPECT_TRUE(snapshot["last_error"].is_string());
    // Exactly the seven keys checked above; a new snapshot field breaks this line.
    EXPECT_EQ(snapshot.size(), 7u);

    const auto feeds = service.requests();
    EXPECT_EQ(feeds.back().header("user-agent"), "Calvadi/0.6 (alerts)");
    EXPECT_EQ(feeds.back().header("accept-encoding"), "gzip");
    EXPECT_TRUE(feeds.back().header("if-none-match")) << "the ETag of the first poll";
}

TEST(AlertPoller, UnchangedFeedCountsAsConnectedAndKeepsTheLastError) {
    SignedAlertService service;
    service.publish("US");
    Received received;
    AlertPoller poller(service.base_url(), "US", service.root_public_hex(), received.callback(),
                       options_for(service));
    ASSERT_EQ(poller.poll_once(), 1u);
    service.set_fault_for(Fault::status_500, 1);
    EXPECT_EQ(failure_of(poller), "HTTPError: feed returned HTTP 500");
    // poll_once only throws, so the test writes by hand the state the run loop would record after
    // a failed poll.
    poller.state().update([](ReceiverState::Fields& f) {
        f.connected = false;  // as the loop records a failed poll
        f.last_connect_ts = 0;
        f.last_error = "HTTPError: feed returned HTTP 500";
    });

    // A feed read in full would clear the error; only the 304 leaves it.
    EXPECT_EQ(poller.poll_once(), 0u);
    const ReceiverState::Fields fields = poller.state().fields();
    EXPECT_TRUE(fields.connected);
    EXPECT_GT(fields.last_connect_ts, 0);
    EXPECT_EQ(fields.last_error, "HTTPError: feed returned HTTP 500");
}

TEST(AlertPoller, OrdersItemsBySequenceSoAFeedOutOfOrderLosesNothing) {
    SignedAlertService service;
    for (int i = 0; i < 5; ++i) service.publish("US");
    service.set_fault_for(Fault::reordered_seq, 1);  // 4 5 2 3 1 instead of 5 4 3 2 1
    Received received;
    AlertPoller poller(service.base_url(), "US", service.root_public_hex(), received.callback(),
                       options_for(service));
    EXPECT_EQ(poller.poll_once(), 5u);
    EXPECT_EQ(received.seqs, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

TEST(AlertPoller, FailsThePollCleanlyOnEveryBadFeedOrCertificate) {
    struct Case {
        Fault fault;
        std::string failure;
    };
    const Case cases[] = {
        {Fault::xxe_feed, "FeedError: alert feed declares a DOCTYPE; refused"},
        {Fault::doctype_after_comment, "FeedError: alert feed declares a DOCTYPE; refused"},
        {Fault::malformed_xml, "FeedError: alert feed is not well-formed XML"},
        {Fault::oversized_body, "ConnectionError: response larger than 4194304 bytes on the wire"},
        {Fault::gzip_bomb, "ConnectionError: response body larger than 4194304 bytes"},
        {Fault::status_500, "VerificationError: certificate fetch returned HTTP 500"},
        {Fault::foreign_root, "VerificationError: certificate: not signed by the trust root"},
        {Fault::redirect_to_http, "ConnectionError: "},
    };
    // The service is HTTPS, and seq 1 is published once and shared by every case.
    SignedAlertService service({.https = true});
    service.publish("US");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::fault_name(c.fault));
        Received received;
        // Without a certificate, so that the first request of a poll is the certificate's.
        AlertPoller poller(service.base_url(), "US", service.root_public_hex(), received.callback(),
                           options_for(service, false));
        // The fault hits one request only; with no certificate given, status_500 lands on the
        // certificate fetch.
        service.set_fault_for(c.fault, 1);
        const std::string failure = failure_of(poller);
        // A prefix match lets the failure carry trailing detail; the redirect case pins only the
        // error kind.
        EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
        EXPECT_TRUE(received.seqs.empty());
        // The fault is spent, so a second poll on the same poller succeeds and hands on seq 1.
        EXPECT_EQ(poller.poll_once(), 1u) << "the next poll reads the feed";
    }
}

TEST(AlertPoller, TrustsTheTestAuthorityOnlyWhenToldTo) {
    SignedAlertService service({.https = true});
    service.publish("US");
    Received received;
    ReceiverOptions untrusting = options_for(service);
    // With no CA file the test authority is not trusted, and the TLS handshake fails.
    untrusting.ca_file.clear();
    AlertPoller stranger(service.base_url(), "US", service.root_public_hex(), received.callback(),
                         untrusting);
    EXPECT_TRUE(failure_of(stranger).starts_with("ConnectionError: SSL peer certificate"))
        << failure_of(stranger);
    AlertPoller trusting(service.base_url(), "US", service.root_public_hex(), received.callback(),
                         options_for(service));
    EXPECT_EQ(trusting.poll_once(), 1u);

    // A plain http URL is refused in the constructor, before any request, with these options.
    EXPECT_THROW(AlertPoller(service.plain_url(), "US", service.root_public_hex(),
                             received.callback(), untrusting),
                 std::invalid_argument)
        << "plain http only when allowed";
}

TEST(AlertPoller, AnUnknownKeyFetchesTheCertificateOnceAMinuteAtMost) {
    SignedAlertService service;
    Received received;
    AlertPoller poller(service.base_url(), "US", service.root_public_hex(), received.callback(),
                       options_for(service));
    service.publish("US");
    ASSERT_EQ(poller.poll_once(), 1u);
    EXPECT_EQ(requests_for(service, "/certificate"), 0u) << "the given certificate sufficed";

    // After rotation the next alert is signed under a key id the poller holds no certificate for.
    service.rotate_key();
    service.publish("US");  // signed under the new key id
    EXPECT_EQ(poller.poll_once(), 1u);
    EXPECT_EQ(received.seqs, (std::vector<std::int64_t>{1, 2}));
    // One certificate fetch resolved the new key, and the alert it verified is not counted as
    // rejected.
    EXPECT_EQ(requests_for(service, "/certificate"), 1u);
    EXPECT_EQ(poller.state().fields().events_rejected, 0);

    service.rotate_key();
    service.publish("US");
    // The second rotation comes within a minute of the first fetch, so no fetch is made and the
    // alert is held back with an unknown-key error.
    EXPECT_EQ(poller.poll_once(), 0u) << "a second unknown key within the minute waits";
    EXPECT_EQ(requests_for(service, "/certificate"), 1u);
    EXPECT_EQ(poller.state().fields().last_error,
              "event: unknown signing key '" + service.key_id() + "'");
}

TEST(AlertPoller, RunBacksOffFromTheIntervalAndReturnsToItAfterASuccess) {
    SignedAlertService service;
    service.publish("US");
    ReceiverOptions options = options_for(service);
    // The requested 5 ms is below poll_least_interval, so the effective interval is 100 ms
    // (checked below).
    options.timing.poll_interval = 5ms;  // raised to the least interval
    options.timing.poll_least_interval = 100ms;
    options.timing.poll_longest_backoff = 1000ms;
    // The loop draws one random number per wait, just before it: the draws time the waits.
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<Clock::time_point> draws;
    options.random = [&] {
        std::lock_guard lock(mutex);
        draws.push_back(Clock::now());
        return 0.5;  // a jitter factor of exactly 1
    };
    Received received;
    AlertPoller poller(service.base_url(), "US", service.root_public_hex(), received.callback(),
                       options);
    EXPECT_EQ(poller.interval(), 100ms);
    // Polls 1 to 5 get HTTP 500; poll 6 reads seq 1.
    service.set_fault_for(Fault::status_500, 5);  // the first five polls fail
    std::thread runner([&] { poller.run(); });
    // Waits for seven draws, which give six measurable gaps, reading draws under the same mutex
    // the random hook uses.
    while (true) {
        std::this_thread::sleep_for(20ms);
        std::lock_guard lock(mutex);
        if (draws.size() >= 7) break;
    }
    poller.stop();
    runner.join();

    // Each gap is one wait and one poll: at least the wait, and the one after the success is
    // the interval again, far below the longest back-off it would otherwise be.
    const Duration expected[] = {200ms, 400ms, 800ms, 1000ms, 1000ms, 100ms};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_GE(draws[i + 1] - draws[i], expected[i]) << "wait " << i;
    }
    // An upper bound shows the reset; without it the wait would be the 1000 ms cap.
    EXPECT_LT(draws[6] - draws[5], 600ms) << "back at the interval after a success";
    EXPECT_EQ(received.seqs, (std::vector<std::int64_t>{1}));
    const ReceiverState::Fields fields = poller.state().fields();
    EXPECT_TRUE(fields.connected);
    EXPECT_FALSE(fields.last_error);
}

TEST(AlertPoller, StopEndsARunAtOnceInAWaitOrARequest) {
    SignedAlertService service;
    ReceiverOptions options = options_for(service);
    // A 60 s interval means the waiting poller spends its run in the wait after its first poll.
    options.timing.poll_interval = 60s;
    Received received;
    AlertPoller waiting(service.base_url(), "US", service.root_public_hex(), received.callback(),
                        options);
    // A service that accepts the connection and never answers.
    testing::SilentListener silent;
    // The silent listener never answers, so only the stop can end the requesting poller within the
    // 30 s bound below.
    options.timing.poll_request_timeout = 60s;
    AlertPoller requesting(silent.url(), "US", service.root_public_hex(), received.callback(),
                           options);
    for (AlertPoller* poller : {&waiting, &requesting}) {
        const auto started = std::chrono::steady_clock::now();
        std::thread runner([&] { poller->run(); });
        std::this_thread::sleep_for(200ms);
        poller->stop();
        runner.join();
        // 30 s is under both 60 s settings, so finishing in time shows the stop ended the run.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "ended by the stop";
    }
    // The waiting poller's first poll read the empty feed, so it stays connected.
    EXPECT_EQ(waiting.state().fields().connected, true);
    // An interrupted request leaves last_error unset instead of recording a failure.
    EXPECT_EQ(requesting.state().fields().last_error, std::nullopt) << "a stop is no failure";
}

}  // namespace
}  // namespace calvadi::alerts
