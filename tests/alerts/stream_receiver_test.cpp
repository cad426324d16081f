// The stream receiver against the signed alert service stand-in on loopback, times in
// milliseconds.
#include "alerts/stream_receiver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "support/range_server/loopback_http_server.h"
#include "support/range_server/silent_listener.h"
#include "support/signed_alert_service.h"
#include "support/test_support.h"

namespace calvadi::alerts {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::SignedAlertService;

using testing::eventually;

// The alerts a receiver handed on, by sequence number, from its thread.
class Received {
  public:
    AlertCallback callback() {
        return [this](const Json& record) {
            std::lock_guard lock(mutex_);
            seqs_.push_back(record["seq"].get<std::int64_t>());
        };
    }
    std::vector<std::int64_t> seqs() const {
        std::lock_guard lock(mutex_);
        return seqs_;
    }
    bool wait_for(std::size_t count) const {
        return eventually([&] { return seqs().size() >= count; });
    }

  private:
    mutable std::mutex mutex_;  // guards seqs_
    std::vector<std::int64_t> seqs_;
};

SignedAlertService quick_service(bool https = false) {
    return SignedAlertService({.https = https, .keepalive_interval = 50ms});
}

ReceiverOptions options_for(const SignedAlertService& service, bool with_certificate = true) {
    ReceiverOptions options = testing::receiver_options(service, with_certificate);
    options.timing.stream_read_timeout = 2s;
    options.timing.stream_first_backoff = 10ms;
    options.timing.stream_longest_backoff = 50ms;
    return options;
}

// A receiver running on its own thread until the end of the scope.
class Running {
  public:
    Running(const std::string& base_url, const std::string& root_hex, Received& received,
            ReceiverOptions options)
        : receiver_(base_url, "US", root_hex, received.callback(), std::move(options)),
          thread_([this] { receiver_.run(); }) {}
    ~Running() { stop(); }

    AlertReceiver& receiver() { return receiver_; }
    ReceiverState::Fields fields() { return receiver_.state().fields(); }
    void stop() {
        receiver_.stop();
        if (thread_.joinable()) thread_.join();
    }

  private:
    AlertReceiver receiver_;
    std::thread thread_;
};

std::vector<testing::ServiceRequest> requests_for(const SignedAlertService& service,
                                                  std::string_view path) {
    std::vector<testing::ServiceRequest> out;
    for (auto& request : service.requests()) {
        if (request.path == path) out.push_back(std::move(request));
    }
    return out;
}

std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

TEST(AlertReceiver, DeliversEachEventOnceAndResumesAfterTheLastAccepted) {
    SignedAlertService service = quick_service();
    service.publish("US");
    service.publish("US");
    service.publish("US");
    // The first connection cuts an event in two; it and the next two close after one event.
    service.set_fault_for(Fault::truncated_stream, 1);
    service.set_fault_for(Fault::drops, 3);
    Received received;
    {
        Running running(service.base_url(), service.root_public_hex(), received,
                        options_for(service, false));
        ASSERT_TRUE(received.wait_for(3));
        service.publish("US");
        ASSERT_TRUE(received.wait_for(4));
        std::this_thread::sleep_for(100ms);  // room for a duplicate to show
        const ReceiverState::Fields fields = running.fields();
        EXPECT_TRUE(fields.connected);
        EXPECT_EQ(fields.events_accepted, 4);
        EXPECT_EQ(fields.events_rejected, 0) << "the cut event was never verified";
        EXPECT_EQ(fields.high_water, 4);
        EXPECT_FALSE(fields.last_error);
    }
    EXPECT_EQ(received.seqs(), (std::vector<std::int64_t>{1, 2, 3, 4}));

    const auto streams = requests_for(service, "/stream");
    ASSERT_EQ(streams.size(), 4u);
    const std::optional<std::string> resumed[] = {std::nullopt, std::nullopt, "1", "2"};
    for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(streams[i].header("last-event-id"), resumed[i]) << "connection " << i;
        EXPECT_EQ(streams[i].query, "region=US");
        EXPECT_EQ(streams[i].header("accept"), "text/event-stream");
        EXPECT_EQ(streams[i].header("cache-control"), "no-store");
    }
    EXPECT_EQ(requests_for(service, "/certificate").size(), 1u);
}

TEST(AlertReceiver, JoinsDataLinesAndRejectsAReplay) {
    SignedAlertService signer = quick_service();  // only its keys and signed events are used
    const std::string wrapper = signer.publish("US", {{"seq", 41}}).wrapper;
    const std::size_t comma = wrapper.find(',');
    // One wrapper over three data lines: with and without the space, and a bare one.
    const std::string event = "event: alert\nid: 41\ndata:" + wrapper.substr(0, comma + 1) +
                              "\r\ndata\ndata: " + wrapper.substr(comma + 1) + "\n\n";
    std::mutex mutex;
    std::vector<std::optional<std::string>> last_event_ids;
    testing::LoopbackHttpServer server([&](const testing::StandInRequest& request) {
        std::lock_guard lock(mutex);
        last_event_ids.push_back(request.header("last-event-id"));
        return testing::StandInReply{.status = 200,
                                     .headers = {{"Content-Type", "text/event-stream"}},
                                     .body = ": hello\n\n" + event};
    });
    Received received;
    ::testing::internal::CaptureStderr();
    Running running(server.url(), signer.root_public_hex(), received, options_for(signer));
    ASSERT_TRUE(eventually([&] { return running.fields().events_rejected >= 1; }));
    running.stop();
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(received.seqs(), (std::vector<std::int64_t>{41}));
    EXPECT_NE(log.find("rejected alert: event: sequence 41 replays or reorders (high-water 41)"),
              std::string::npos)
        << log;
    std::lock_guard lock(mutex);
    ASSERT_GE(last_event_ids.size(), 2u);
    EXPECT_EQ(last_event_ids[0], std::nullopt) << "nothing accepted yet";
    EXPECT_EQ(last_event_ids[1], "41");
}

TEST(AlertReceiver, RejectsReplayedAndReorderedSequences) {
    struct Case {
        Fault fault;
        std::int64_t accepted;
        std::int64_t rejected;
        std::string last_error;
    };
    const Case cases[] = {
        {Fault::replayed_seq, 2, 2, "event: sequence 2 replays or reorders (high-water 2)"},
        // The first event is held back and sent after the second.
        {Fault::reordered_seq, 1, 1, "event: sequence 1 replays or reorders (high-water 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::fault_name(c.fault));
        SignedAlertService service = quick_service();
        service.set_fault(c.fault, true);
        Received received;
        Running running(service.base_url(), service.root_public_hex(), received,
                        options_for(service));
        service.publish("US");
        service.publish("US");
        ASSERT_TRUE(eventually([&] {
            const auto fields = running.fields();
            return fields.events_accepted + fields.events_rejected >= c.accepted + c.rejected;
        }));
        std::this_thread::sleep_for(50ms);
        const ReceiverState::Fields fields = running.fields();
        EXPECT_EQ(fields.events_accepted, c.accepted);
        EXPECT_EQ(fields.events_rejected, c.rejected);
        EXPECT_EQ(received.seqs().back(), 2);
        EXPECT_EQ(fields.last_error, c.last_error);
        EXPECT_EQ(requests_for(service, "/stream").size(), 1u) << "the stream stays up";
    }
}

TEST(AlertReceiver, SilenceDropsTheStreamWhileKeepAlivesHoldIt) {
    SignedAlertService service = quick_service();
    service.publish("US");
    service.set_fault_for(Fault::silence, 1);
    ReceiverOptions options = options_for(service);
    options.timing.stream_read_timeout = 300ms;  // the keep-alives come every 50 ms
    Received received;
    ::testing::internal::CaptureStderr();
    {
        Running running(service.base_url(), service.root_public_hex(), received, options);
        ASSERT_TRUE(received.wait_for(1));
        std::this_thread::sleep_for(1s);  // kept alive well past the read time-out
        EXPECT_TRUE(running.fields().connected);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("alert stream dropped: TimeoutError: no keepalive within the read timeout"),
              std::string::npos)
        << log;
    EXPECT_EQ(requests_for(service, "/stream").size(), 2u);
}

TEST(AlertReceiver, HugeAndEndlessEventsAreRejectedOnceWithMemoryBoundedAndTheStreamUp) {
    SignedAlertService service = quick_service();
    Received received;
    Running running(service.base_url(), service.root_public_hex(), received, options_for(service));
    ASSERT_TRUE(eventually([&] { return running.fields().connected; }));

    service.set_fault(Fault::huge_event, true);  // 2 MiB before each event
    service.publish("US");
    ASSERT_TRUE(received.wait_for(1));
    service.set_fault(Fault::huge_event, false);
    EXPECT_EQ(running.fields().events_rejected, 1);

    const std::size_t before = resident_bytes();
    service.set_fault(Fault::endless_data, true);
    std::this_thread::sleep_for(1500ms);
    const std::size_t during = resident_bytes();
    service.set_fault(Fault::endless_data, false);
    service.publish("US");
    ASSERT_TRUE(received.wait_for(2));

    EXPECT_LT(during, before + (std::size_t{32} << 20)) << "held far less than was poured";
    const ReceiverState::Fields fields = running.fields();
    EXPECT_EQ(fields.events_rejected, 2) << "each oversized event counted once";
    EXPECT_EQ(fields.last_error, "event: longer than 98304 bytes; discarded");
    EXPECT_EQ(received.seqs(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(requests_for(service, "/stream").size(), 1u) << "the stream stays up";
}

TEST(AlertReceiver, AKeyRotationLosesNothing) {
    SignedAlertService service = quick_service();
    Received received;
    Running running(service.base_url(), service.root_public_hex(), received, options_for(service));
    service.publish("US");
    ASSERT_TRUE(received.wait_for(1));
    service.rotate_key();
    service.publish("US");  // signed under a key id the receiver has not seen
    ASSERT_TRUE(received.wait_for(2));
    EXPECT_EQ(received.seqs(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(running.fields().events_rejected, 0);
    EXPECT_EQ(requests_for(service, "/certificate").size(), 1u);
}

TEST(AlertReceiver, StopInABlockedReadEndsRunAtOnceWithoutADroppedStreamLog) {
    SignedAlertService service({.keepalive_interval = 60s});
    ReceiverOptions options = options_for(service);
    options.timing.stream_read_timeout = 120s;
    Received received;
    Running running(service.base_url(), service.root_public_hex(), received, options);
    ASSERT_TRUE(eventually([&] { return running.fields().connected; }));
    std::this_thread::sleep_for(100ms);  // blocked in the read now: nothing is being sent

    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    running.stop();
    const auto stopped_after = std::chrono::steady_clock::now() - started;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(stopped_after, 30s) << "ended by the stop, not by a time-out";
    EXPECT_EQ(log.find("alert stream dropped"), std::string::npos) << log;
    const ReceiverState::Fields fields = running.fields();
    EXPECT_FALSE(fields.connected);
    EXPECT_FALSE(fields.last_error);
}

TEST(AlertReceiver, StopDuringTheBackOffEndsRunAtOnce) {
    ReceiverOptions options;
    options.allow_http = true;
    options.timing.stream_first_backoff = 120s;
    options.random = [] { return 0.99; };
    Received received;
    Running running("http://127.0.0.1:" + std::to_string(testing::closed_port()),
                    std::string(64, '0'), received, options);
    ASSERT_TRUE(eventually([&] { return running.fields().last_error.has_value(); }));
    const auto started = std::chrono::steady_clock::now();
    running.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(AlertReceiver, RecoversFromFailuresWithTheirOwnMessages) {
    struct Case {
        Fault fault;
        bool with_certificate;
        std::string logged;
    };
    const Case cases[] = {
        {Fault::status_500, false,
         "alert stream dropped: VerificationError: certificate fetch returned HTTP 500"},
        {Fault::status_500, true, "alert stream dropped: HTTPError: stream returned HTTP 500"},
        {Fault::foreign_root, false,
         "alert stream dropped: VerificationError: certificate: not signed by the trust root"},
        {Fault::redirect_to_http, true, "alert stream dropped: ConnectionError: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::fault_name(c.fault));
        SignedAlertService service = quick_service(true);
        service.publish("US");
        service.set_fault_for(c.fault, 1);
        Received received;
        ::testing::internal::CaptureStderr();
        {
            Running running(service.base_url(), service.root_public_hex(), received,
                            options_for(service, c.with_certificate));
            EXPECT_TRUE(received.wait_for(1));
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(received.seqs(), (std::vector<std::int64_t>{1}));
    }
}

TEST(AlertReceiver, TrustsTheTestAuthorityOnlyWhenToldTo) {
    SignedAlertService service = quick_service(true);
    service.publish("US");
    Received trusted;
    Running trusting(service.base_url(), service.root_public_hex(), trusted, options_for(service));
    EXPECT_TRUE(trusted.wait_for(1));

    ReceiverOptions untrusting = options_for(service);
    untrusting.ca_file.clear();
    Received untrusted;
    Running stranger(service.base_url(), service.root_public_hex(), untrusted, untrusting);
    ASSERT_TRUE(eventually([&] { return stranger.fields().last_error.has_value(); }));
    EXPECT_TRUE(stranger.fields().last_error->starts_with("ConnectionError: SSL peer certificate"))
        << *stranger.fields().last_error;
    EXPECT_TRUE(untrusted.seqs().empty());
    EXPECT_FALSE(stranger.fields().connected);

    EXPECT_THROW(AlertReceiver(service.plain_url(), "US", service.root_public_hex(),
                               untrusted.callback(), untrusting),
                 std::invalid_argument);
}

TEST(AlertReceiver, AHealthyConnectionStartsTheBackOffAfresh) {
    SignedAlertService service = quick_service();
    ReceiverOptions options = options_for(service);
    options.timing.stream_first_backoff = 10ms;
    options.timing.stream_longest_backoff = 10s;
    options.timing.stream_healthy_after = 300ms;
    // Each draw comes just before a wait; drawn near 1, a wait is the whole back-off.
    std::mutex mutex;
    std::vector<double> draws;  // wall-clock seconds
    options.random = [&] {
        std::lock_guard lock(mutex);
        draws.push_back(now_seconds());
        return 0.999;
    };
    service.set_fault_for(Fault::status_500, 6);  // back-off grows to 640 ms
    service.set_fault_for(Fault::drops, 1);       // then one connection ends after an event
    Received received;
    Running running(service.base_url(), service.root_public_hex(), received, options);
    ASSERT_TRUE(eventually([&] { return running.fields().connected; }));
    std::this_thread::sleep_for(400ms);  // healthy by now
    service.publish("US");
    ASSERT_TRUE(received.wait_for(1));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return draws.size() >= 7 && running.fields().connected &&
               running.fields().last_connect_ts > draws[6];
    }));
    std::lock_guard lock(mutex);
    EXPECT_LT(running.fields().last_connect_ts - draws[6], 0.3)
        << "back to the first back-off, not 1.28 s";
}

}  // namespace
}  // namespace calvadi::alerts
