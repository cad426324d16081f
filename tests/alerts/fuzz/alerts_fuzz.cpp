// libFuzzer target for everything an alert service (or whoever impersonates it) can send: event
// wrappers, envelopes, certificate wrappers and bodies, strict JSON, event streams split at
// fuzzer-chosen points and feed XML. Signatures cannot be
// forged by a fuzzer, so envelopes and certificate bodies are signed here with fixed test keys
// before they are verified: the whole chain runs and the envelope and certificate checks see the
// fuzzer's bytes. Any input must end in a record or a VerificationError, never a crash, another
// exception or a hang.
//
// The first byte picks what the rest is.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/feed_document.h"
#include "alerts/signature_chain.h"
#include "alerts/sse_parser.h"
#include "base/json_strict.h"
#include "support/alert_signing.h"

namespace {

using calvadi::alerts::Keyring;
using calvadi::alerts::SeqGuard;
using calvadi::alerts::VerificationError;
using calvadi::testing::SigningKey;

constexpr double NOW = 1750000000;  // mid-2025, inside the certificate below

struct Chain {
    SigningKey root = SigningKey::generate();
    SigningKey alert = SigningKey::generate();
    Keyring keyring;

    Chain() {
        keyring.add(calvadi::alerts::load_certificate(
            calvadi::testing::certificate_document(root, "k1", alert, "2025-01-01T00:00:00Z",
                                                   "2026-01-01T00:00:00Z"),
            root.public_hex()));
    }
};

const Chain& chain() {
    static const Chain made;
    return made;
}

// A record must carry what every caller reads without checking again.
void check_record(const calvadi::json::Json& record) {
    if (!record.is_object() || !record.contains("_level") || !record.contains("_key_id"))
        __builtin_trap();
    const int level = record["_level"].get<int>();
    if (level < 1 || level > 5) __builtin_trap();
}

void verify(std::string_view wrapper) {
    SeqGuard guard;
    try {
        check_record(calvadi::alerts::verify_event(wrapper, chain().keyring, NOW, &guard));
    } catch (const VerificationError&) {
    }
}

void load(std::string_view certificate) {
    try {
        calvadi::alerts::load_certificate(certificate, chain().root.public_hex());
    } catch (const VerificationError&) {
    }
}

// The stream framed in chunks whose sizes come from the input itself must give the same events
// as the stream read whole, holding no more than one event's bound at any time.
void frame(std::string_view input) {
    if (input.empty()) return;
    const std::size_t step = 1 + static_cast<unsigned char>(input.front()) % 61;
    const std::string_view stream = input.substr(1);
    calvadi::alerts::SseParser whole;
    const std::vector<calvadi::alerts::SseItem> expected = whole.feed(stream);
    calvadi::alerts::SseParser pieces;
    std::vector<calvadi::alerts::SseItem> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        for (auto& item : pieces.feed(stream.substr(at, step))) got.push_back(std::move(item));
        if (pieces.held_bytes() > calvadi::alerts::MAX_SSE_EVENT_BYTES) __builtin_trap();
    }
    if (got != expected) __builtin_trap();
}

void read_feed(std::string_view document) {
    try {
        for (const std::string& payload : calvadi::alerts::signed_payloads(document)) {
            if (payload.empty()) __builtin_trap();
        }
    } catch (const calvadi::alerts::FeedError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
        case 0: verify(rest); break;
        case 1: verify(calvadi::testing::event_wrapper(chain().alert, "k1", rest)); break;
        case 2: load(rest); break;
        case 3: load(calvadi::testing::certificate_wrapper(chain().root, rest)); break;
        case 4:
            try {
                calvadi::json::parse_strict(rest);
            } catch (const std::invalid_argument&) {
            }
            break;
        case 5: frame(rest); break;
        case 6: read_feed(rest); break;
    }
    return 0;
}
