// Signed alerts: what verifying an event costs beside the raw signature check it is built on,
// how fast the event stream is framed, and what a stream receiver costs on loopback against the
// signed alert service stand-in.
//
//   build/bench_alerts --benchmark_counters_tabular=true
//
// RawVerify is libsodium's Ed25519 check of a 1 KB message; VerifyEvent is the whole chain on an
// event wrapper holding an envelope of the same size (wrapper JSON, base64 and hex decoding, the
// same signature check, the envelope's JSON and validation). Both on one core.
// SseFraming frames a stream of such events arriving in 16 KiB pieces.
// ReceiverEvents: events per second through one AlertReceiver from the stand-in's backlog.
// StopLatency: stop() on a receiver blocked in its read, to run() returning.
// IdleReceivers: CPU seconds of the threads of 12 connected, idle stream receivers over 60 s.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alerts/signature_chain.h"
#include "alerts/sse_parser.h"
#include "alerts/stream_receiver.h"
#include "base/json_writer.h"
#include "support/alert_signing.h"
#include "support/signed_alert_service.h"

namespace {

using calvadi::json::Json;
using calvadi::testing::SigningKey;

constexpr double NOW = 1750000000;
constexpr std::size_t ENVELOPE_BYTES = 1024;

// A realistic envelope padded to ENVELOPE_BYTES with instruction text.
std::string envelope(std::int64_t seq) {
    Json env = {{"id", "urn:oid:2.49.0.1.840.0." + std::to_string(seq)},
                {"seq", seq},
                {"issued", "2025-06-01T12:00:00Z"},
                {"expires", "2025-06-01T18:00:00-05:00"},
                {"source", "nws"},
                {"category", "Met"},
                {"event", "Tornado Warning"},
                {"severity", "Extreme"},
                {"urgency", "Immediate"},
                {"certainty", "Observed"},
                {"area",
                 {{"bbox", {38.5, -98.2, 39.1, -97.4}},
                  {"polygon", {{38.6, -98.1}, {39.0, -98.0}, {38.9, -97.5}}}}},
                {"region_channel", "US-KS"},
                {"headline", "Tornado Warning for Saline County"},
                {"rights", "public-domain"},
                {"instruction", ""}};
    const std::size_t base = calvadi::json::write_compact(env).size();
    env["instruction"] = std::string(ENVELOPE_BYTES > base ? ENVELOPE_BYTES - base : 0, 'x');
    return calvadi::json::write_compact(env);
}

struct Chain {
    SigningKey root = SigningKey::generate();
    SigningKey alert = SigningKey::generate();
    calvadi::alerts::Keyring keyring;
    Chain() {
        keyring.add(calvadi::alerts::load_certificate(
            calvadi::testing::certificate_document(root, "k1", alert, "2025-01-01T00:00:00Z",
                                                   "2026-01-01T00:00:00Z"),
            root.public_hex()));
    }
};

void RawVerify(benchmark::State& state) {
    const SigningKey key = SigningKey::generate();
    const std::string message = envelope(1);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), key.secret_key.data());
    for (auto _ : state) {
        const int verdict = crypto_sign_verify_detached(
            signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
            key.public_key.data());
        benchmark::DoNotOptimize(verdict);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(message.size());
}
BENCHMARK(RawVerify);

void VerifyEvent(benchmark::State& state) {
    const Chain chain;
    const std::string message = envelope(1);
    const std::string wrapper = calvadi::testing::event_wrapper(chain.alert, "k1", message);
    for (auto _ : state) {
        benchmark::DoNotOptimize(calvadi::alerts::verify_event(wrapper, chain.keyring, NOW));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(message.size());
}
BENCHMARK(VerifyEvent);

void SseFraming(benchmark::State& state) {
    const Chain chain;
    const std::string wrapper = calvadi::testing::event_wrapper(chain.alert, "k1", envelope(1));
    std::string stream;
    for (int i = 0; i < 4096; ++i) stream += "id: " + std::to_string(i) + "\ndata: " + wrapper + "\n\n";
    constexpr std::size_t CHUNK = 16 * 1024;
    std::size_t events = 0;
    for (auto _ : state) {
        calvadi::alerts::SseParser parser;
        for (std::size_t at = 0; at < stream.size(); at += CHUNK) {
            events += parser.feed(std::string_view(stream).substr(at, CHUNK)).size();
        }
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(SseFraming);

using calvadi::testing::SignedAlertService;

// A receiver of `region` on the stand-in, counting what it accepts, run on a thread of its own.
class RunningReceiver {
  public:
    RunningReceiver(const SignedAlertService& service, const std::string& region)
        : receiver_(service.base_url(), region, service.root_public_hex(),
                    [this](const Json&) { accepted_.fetch_add(1); }, options()) {
        thread_ = std::thread([this] { receiver_.run(); });
    }
    ~RunningReceiver() {
        receiver_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::size_t accepted() const { return accepted_.load(); }
    // CPU seconds the receiver's thread has used.
    double cpu_seconds() {
        clockid_t clock{};
        timespec used{};
        pthread_getcpuclockid(thread_.native_handle(), &clock);
        clock_gettime(clock, &used);
        return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }
    bool connected() { return receiver_.state().snapshot()["connected"].get<bool>(); }
    // Milliseconds from stop() to run() returning.
    double stop_ms() {
        const auto start = std::chrono::steady_clock::now();
        receiver_.stop();
        thread_.join();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    }

  private:
    static calvadi::alerts::ReceiverOptions options() {
        calvadi::alerts::ReceiverOptions made;
        made.allow_http = true;
        return made;
    }

    std::atomic<std::size_t> accepted_{0};
    calvadi::alerts::AlertReceiver receiver_;
    std::thread thread_;
};

void wait_until(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void ReceiverEvents(benchmark::State& state) {
    constexpr std::size_t EVENTS = 5000;
    for (auto _ : state) {
        state.PauseTiming();
        SignedAlertService service;
        const Json padding{{"instruction", std::string(600, 'x')}};
        for (std::size_t i = 0; i < EVENTS; ++i) service.publish("US-KS", padding);
        state.ResumeTiming();
        RunningReceiver receiver(service, "US-KS");
        wait_until([&] { return receiver.accepted() >= EVENTS; });
        // What one event costs the receiver's own thread, beside the wall-clock rate.
        state.counters["receiver_us_per_event"] = receiver.cpu_seconds() * 1e6 / EVENTS;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * EVENTS));
}
BENCHMARK(ReceiverEvents)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void StopLatency(benchmark::State& state) {
    SignedAlertService service;
    std::vector<double> ms;
    for (auto _ : state) {
        RunningReceiver receiver(service, "US-KS");
        wait_until([&] { return receiver.connected(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // blocked in its read
        ms.push_back(receiver.stop_ms());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}
BENCHMARK(StopLatency)->Iterations(20)->UseRealTime();

void IdleReceivers(benchmark::State& state) {
    constexpr int RECEIVERS = 12;
    constexpr auto IDLE = std::chrono::seconds(60);
    for (auto _ : state) {
        // The stand-in sends its keep-alive every 15 s, as a live service would. Only the
        // receivers' own threads are counted.
        SignedAlertService service;
        std::vector<std::unique_ptr<RunningReceiver>> receivers;
        for (int i = 0; i < RECEIVERS; ++i) {
            receivers.push_back(std::make_unique<RunningReceiver>(service, "US-KS"));
        }
        for (auto& receiver : receivers) wait_until([&] { return receiver->connected(); });
        const auto used = [&] {
            double total = 0;
            for (auto& receiver : receivers) total += receiver->cpu_seconds();
            return total;
        };
        const double before = used();
        std::this_thread::sleep_for(IDLE);
        state.counters["cpu_s"] = used() - before;
    }
}
BENCHMARK(IdleReceivers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
