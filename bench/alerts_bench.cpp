// Signed alerts: what verifying an event costs beside the raw signature check it is built on.
//
//   build/bench_alerts --benchmark_counters_tabular=true
//
// RawVerify is libsodium's Ed25519 check of a 1 KB message; VerifyEvent is the whole chain on an
// event wrapper holding an envelope of the same size (wrapper JSON, base64 and hex decoding, the
// same signature check, the envelope's JSON and validation). Both on one core.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "alerts/signature_chain.h"
#include "base/json_writer.h"
#include "support/alert_signing.h"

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

}  // namespace

BENCHMARK_MAIN();
