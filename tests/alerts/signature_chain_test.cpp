/*
 * Checks the alert signature chain. The field decoders for base64, hex and JSON come first.
 * load_certificate takes a root-signed certificate that delegates an alert key under an id, and
 * verify_event checks an event wrapper against a Keyring of such certificates. SeqGuard refuses
 * replayed sequence numbers. A wrapper carries the key id in "k", the base64 envelope in "e" and
 * the hex signature in "s". Before an envelope is parsed, the certificate must be unexpired at the
 * caller's now and the signature must verify over the envelope's exact bytes. Every refusal is a
 * VerificationError whose message the tests compare in full. The fixture makes a fresh root and
 * alert key for each test and loads the certificate "k1" into its keyring.
 */
#include "alerts/signature_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "support/alert_signing.h"

namespace calvadi::alerts {
namespace {

using testing::certificate_body;
using testing::certificate_document;
using testing::certificate_wrapper;
using testing::event_wrapper;
using testing::SigningKey;
using testing::to_base64;

// Unix seconds, with NOW earlier than NOT_AFTER, so the "k1" certificate is current at NOW.
constexpr double NOW = 1748779200;        // 2025-06-01T12:00:00Z
constexpr double NOT_AFTER = 1767225600;  // 2026-01-01T00:00:00Z
constexpr const char* ISSUED_TEXT = "2025-01-01T00:00:00Z";
constexpr const char* NOT_AFTER_TEXT = "2026-01-01T00:00:00Z";
// 126 hex digits decode to 63 bytes, one short of a 64-byte signature. The cases that use it
// therefore reach the length check rather than the hex syntax check.
const std::string SIGNATURE_126_HEX(126, 'a');

// Carries every field the chain requires, with expires six hours after issued. The seq parameter
// lets tests vary the sequence number or put a value of another JSON type there.
Json envelope(Json seq = 7) {
    return {{"id", "nws-1"},
            {"seq", seq},
            {"issued", "2025-06-01T12:00:00Z"},
            {"expires", "2025-06-01T18:00:00Z"},
            {"source", "nws"},
            {"category", "Met"},
            {"event", "Tornado Warning"},
            {"severity", "Extreme"},
            {"urgency", "Immediate"},
            {"certainty", "Observed"},
            {"area", {{"bbox", {29, -91, 31, -89}}}},
            {"region_channel", "US-LA"},
            {"headline", "Take shelter now"},
            {"rights", "public-domain"}};
}

// Returns the VerificationError message, or "accepted" when the call returns. Any other exception
// type escapes and fails the test.
template <typename Call>
std::string failure_of(Call call) {
    try {
        call();
    } catch (const VerificationError& error) {
        return error.what();
    }
    return "accepted";
}

// Edits a parsed copy of a wrapper without signing it again: a null value removes the key, and any
// other value replaces it. The result is Json, so callers dump it back to text.
Json wrapper_with(const std::string& wrapper, const char* key, Json value) {
    Json decoded = Json::parse(wrapper);
    if (value.is_null()) {
        decoded.erase(key);
    } else {
        decoded[key] = std::move(value);
    }
    return decoded;
}

class SignatureChain : public ::testing::Test {
  protected:
    SigningKey root = SigningKey::generate();
    SigningKey alert_key = SigningKey::generate();
    Keyring keyring;

    // Loads "k1" through the same root check that the tests exercise, so each test starts with one
    // verified key in the keyring.
    void SetUp() override {
        keyring.add(load_certificate(
            certificate_document(root, "k1", alert_key, ISSUED_TEXT, NOT_AFTER_TEXT),
            root.public_hex()));
    }

    std::string signed_event(const std::string& envelope_bytes) const {
        return event_wrapper(alert_key, "k1", envelope_bytes);
    }

    std::string load_failure(const std::string& document) const {
        return failure_of([&] { load_certificate(document, root.public_hex()); });
    }

    // Defaults to NOW and to no guard, so sequence numbers are checked only when a test passes a
    // SeqGuard.
    std::string verify_failure(const std::string& wrapper, double now = NOW,
                               SeqGuard* guard = nullptr) const {
        return failure_of([&] { verify_event(wrapper, keyring, now, guard); });
    }
};

// Only the standard padded alphabet over the whole string is accepted, with no whitespace. The
// length limit applies to the text: 65536 characters pass and decode to 49152 bytes, while 65540
// characters are refused although they would decode to only 49155 bytes. A number and an empty
// string share the "expected a base64 string" message.
TEST(ChainDecoders, Base64IsStandardPaddedAndWhole) {
    const struct {
        Json value;
        std::string outcome;
    } cases[] = {
        {"QUFB", "AAA"},
        {"QQ==", "A"},
        {std::string(65536, 'A'), std::string(49152, '\0')},
        {5, "envelope: expected a base64 string"},
        {"", "envelope: expected a base64 string"},
        {std::string(65540, 'A'), "envelope: payload exceeds 65536 bytes"},
        {"QQ", "envelope: not valid base64"},
        {"QQ=", "envelope: not valid base64"},
        {"QR==", "envelope: not valid base64"},  // leftover bits set
        {"QUFB\nQUFB", "envelope: not valid base64"},
        {"QUFB\r\n", "envelope: not valid base64"},
        {" QUFB", "envelope: not valid base64"},
        {"QQ==QQ==", "envelope: not valid base64"},
        {"-_8=", "envelope: not valid base64"},  // the URL-safe alphabet
        {std::string("QU\0FB", 5), "envelope: not valid base64"},
    };
    // Each case stores either the decoded bytes or the error message in one string, so one
    // comparison covers both outcomes.
    for (const auto& c : cases) {
        std::string outcome;
        try {
            const Bytes bytes = decode_base64_field(c.value, "envelope");
            outcome.assign(bytes.begin(), bytes.end());
        } catch (const VerificationError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.value.dump().substr(0, 40);
    }
}

// Hex digits may be in either case, and blanks may sit only between whole byte pairs. The byte
// count is checked after the syntax, so "0a0b0c" reports "got 3". Unlike base64, an empty string
// reaches the count check and reports "got 0".
TEST(ChainDecoders, HexAllowsBlanksOnlyBetweenBytePairs) {
    const struct {
        Json value;
        std::string outcome;
    } cases[] = {
        {"0a0B0c0D", "\x0a\x0b\x0c\x0d"},
        {" 0a 0b\t0c\r\n0d ", "\x0a\x0b\x0c\x0d"},
        {5, "key: expected a hex string"},
        {nullptr, "key: expected a hex string"},
        {"0 a0b0c0d", "key: not valid hex"},
        {"0a0b0c0", "key: not valid hex"},
        {"0a0b0c0g", "key: not valid hex"},
        {"0x0a0b0c", "key: not valid hex"},
        {std::string("0a0b\0"
                     "0c0d",
                     9),
         "key: not valid hex"},
        {"0a0b0c", "key: expected 4 bytes, got 3"},
        {"0a0b0c0d0e", "key: expected 4 bytes, got 5"},
        {"", "key: expected 4 bytes, got 0"},
    };
    for (const auto& c : cases) {
        std::string outcome;
        try {
            const Bytes bytes = decode_hex_field(c.value, 4, "key");
            outcome.assign(bytes.begin(), bytes.end());
        } catch (const VerificationError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.value.dump();
    }
}

// The top level must be an object, and whitespace around it is allowed. Bad UTF-8, a lone
// surrogate escape, NaN, a second value after the first and 100000 levels of nesting all report
// the same "not valid UTF-8 JSON" message.
TEST(ChainDecoders, JsonObjectsOnlyStrictAndShallow) {
    EXPECT_EQ(decode_json_object(R"( {"a": [1]} )", "body"), Json({{"a", {1}}}));
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"[1]", "body: expected a JSON object"},
        {"\"{}\"", "body: expected a JSON object"},
        {"{", "body: not valid UTF-8 JSON"},
        {"{\"a\": \"\xff\"}", "body: not valid UTF-8 JSON"},
        {"{\"a\": \"\\udc00\"}", "body: not valid UTF-8 JSON"},
        {"{\"a\": NaN}", "body: not valid UTF-8 JSON"},
        {"{} {}", "body: not valid UTF-8 JSON"},
        {"{\"a\": " + std::string(100000, '['), "body: not valid UTF-8 JSON"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { decode_json_object(c.text, "body"); }), c.message)
            << c.text.substr(0, 40);
    }
}

// Text, raw bytes and already-parsed Json all load to the same certificate. The fractional
// not_after is kept as NOT_AFTER + 0.6, while to_string prints it as the whole number NOT_AFTER +
// 1.
TEST_F(SignatureChain, LoadsACertificateFromEachForm) {
    const std::string document =
        certificate_document(root, "k1", alert_key, ISSUED_TEXT, "2026-01-01T00:00:00.6Z");
    const Bytes bytes(document.begin(), document.end());
    const KeyCertificate from_text = load_certificate(document, root.public_hex());
    const KeyCertificate from_bytes = load_certificate(bytes, root.public_hex());
    const KeyCertificate from_decoded = load_certificate(Json::parse(document), root.public_hex());
    for (const KeyCertificate& certificate : {from_text, from_bytes, from_decoded}) {
        EXPECT_EQ(certificate.key_id, "k1");
        EXPECT_EQ(certificate.pubkey, alert_key.public_key);
        EXPECT_DOUBLE_EQ(certificate.not_after, NOT_AFTER + 0.6);
        EXPECT_DOUBLE_EQ(certificate.issued, 1735689600);
        EXPECT_EQ(to_string(certificate), "<KeyCertificate k1 not_after=1767225601>");
    }
    // A root key written in upper case with blanks between its bytes is the same key.
    std::string spaced;
    // 64 hex digits are 32 key bytes, written here as 32 pairs each followed by a blank, then
    // upper-cased.
    for (std::size_t i = 0; i < 64; i += 2) spaced += root.public_hex().substr(i, 2) + " ";
    std::transform(spaced.begin(), spaced.end(), spaced.begin(), ::toupper);
    EXPECT_NO_THROW(load_certificate(document, spaced));
}

// Each case changes one part of a good certificate and expects the message of the first check it
// reaches. The checks run from the wrapper JSON to the "c" base64, the "s" hex, the root signature
// and the body JSON, and then to each body field.
TEST_F(SignatureChain, RefusesEachCertificateFault) {
    const SigningKey foreign = SigningKey::generate();
    const std::string good =
        certificate_document(root, "k1", alert_key, ISSUED_TEXT, NOT_AFTER_TEXT);
    // Unlike wrapper_with, this signs the edited body again with the root, so the signature passes
    // and only the field check can refuse it.
    const auto body_with = [&](const char* key, Json value) {
        Json body = Json::parse(certificate_body("k1", alert_key, ISSUED_TEXT, NOT_AFTER_TEXT));
        if (value.is_null()) {
            body.erase(key);
        } else {
            body[key] = std::move(value);
        }
        return certificate_wrapper(root, body.dump());
    };
    // The "+01:00" case names the same instant as issued and is still refused, so not_after must
    // be strictly later than issued.
    const struct {
        std::string document;
        std::string message;
    } cases[] = {
        {"[]", "certificate wrapper: expected a JSON object"},
        {"{\"c\": ", "certificate wrapper: not valid UTF-8 JSON"},
        {wrapper_with(good, "c", nullptr).dump(), "certificate: expected a base64 string"},
        {wrapper_with(good, "c", "e30=\n").dump(), "certificate: not valid base64"},
        {wrapper_with(good, "s", 7).dump(), "certificate signature: expected a hex string"},
        {wrapper_with(good, "s", SIGNATURE_126_HEX).dump(),
         "certificate signature: expected 64 bytes, got 63"},
        {certificate_document(foreign, "k1", alert_key, ISSUED_TEXT, NOT_AFTER_TEXT),
         "certificate: not signed by the trust root"},
        {wrapper_with(good, "c",
                      to_base64(certificate_body("k1", foreign, ISSUED_TEXT, NOT_AFTER_TEXT)))
             .dump(),
         "certificate: not signed by the trust root"},
        {certificate_wrapper(root, "key_id=k1"), "certificate body: not valid UTF-8 JSON"},
        {certificate_wrapper(root, "[\"k1\"]"), "certificate body: expected a JSON object"},
        {body_with("key_id", nullptr), "certificate: missing key_id"},
        {body_with("key_id", ""), "certificate: missing key_id"},
        {body_with("key_id", 1), "certificate: missing key_id"},
        {body_with("alert_pubkey", alert_key.public_hex().substr(2)),
         "certificate alert_pubkey: expected 32 bytes, got 31"},
        {body_with("not_after", "2026-01-01T00:00:00"),
         "certificate not_after: timestamp must carry an offset"},
        {body_with("not_after", nullptr), "certificate not_after: expected an ISO-8601 string"},
        {body_with("issued", "soon"), "certificate issued: unparseable timestamp 'soon'"},
        {body_with("not_after", "2025-01-01T01:00:00+01:00"),
         "certificate: not_after precedes issued"},
        {body_with("not_after", "2024-12-31T00:00:00Z"), "certificate: not_after precedes issued"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_failure(c.document), c.message) << c.document;
    }

    // A parsed Json that is not an object gets "expected an object", without the "JSON" of the
    // text forms, because nothing is parsed.
    EXPECT_EQ(failure_of([&] { load_certificate(Json::array(), root.public_hex()); }),
              "certificate wrapper: expected an object");
    EXPECT_EQ(failure_of([&] { load_certificate(good, "abcd"); }),
              "root public key: expected 32 bytes, got 2");
    EXPECT_EQ(failure_of([&] { load_certificate(good, "zz"); }), "root public key: not valid hex");
    // A well-formed 32-byte root key other than the signer's passes decoding and fails only at the
    // root signature.
    EXPECT_EQ(failure_of([&] { load_certificate(good, std::string(64, '0')); }),
              "certificate: not signed by the trust root");

    // Invalid UTF-8 in a wrapper: bytes are read with replacement characters, text is refused.
    std::string damaged = good;
    // The offset 6 lands just past the opening quote of "s", so the inserted byte starts the
    // signature value.
    damaged.insert(damaged.find("\"s\": \"") + 6, "\xff");
    EXPECT_EQ(failure_of([&] {
                  load_certificate(Bytes(damaged.begin(), damaged.end()), root.public_hex());
              }),
              "certificate signature: not valid hex");
    EXPECT_EQ(load_failure(damaged), "certificate wrapper: not valid UTF-8 JSON");
}

// Verification returns the envelope with added fields: the certifying key id, a level of 5 for
// this envelope, and the expiry as Unix seconds.
TEST_F(SignatureChain, VerifiesAnEventFromEachForm) {
    const std::string wrapper = signed_event(envelope().dump());
    const Bytes bytes(wrapper.begin(), wrapper.end());
    for (const Json& record :
         {verify_event(wrapper, keyring, NOW), verify_event(bytes, keyring, NOW),
          verify_event(Json::parse(wrapper), keyring, NOW)}) {
        EXPECT_EQ(record["_key_id"], "k1");
        EXPECT_EQ(record["headline"], "Take shelter now");
        EXPECT_EQ(record["_level"], 5);
        EXPECT_DOUBLE_EQ(record["_expires_ts"].get<double>(), NOW + 6 * 3600);
    }
    // Expiry of the alert itself is the runtime's business, not the chain's.
    EXPECT_NO_THROW(verify_event(wrapper, keyring, NOT_AFTER - 1));
}

TEST_F(SignatureChain, RefusesEachEventFault) {
    const std::string text = envelope().dump();
    const std::string good = signed_event(text);
    // The signature covers the exact bytes, so the same content in another encoding must fail,
    // whether its keys are reversed or it is indented.
    Json reordered;  // the same envelope with its keys in another order and spaced out
    const Json original = envelope();
    for (auto it = original.rbegin(); it != original.rend(); ++it) {
        reordered[std::string(it.key())] = it.value();
    }
    // A line break after 76 characters is refused, because the decoder accepts no whitespace at
    // all.
    const std::string base64_with_breaks = to_base64(text).insert(76, "\n");
    const struct {
        std::string wrapper;
        std::string message;
    } cases[] = {
        {"[1]", "event wrapper: expected a JSON object"},
        {"nope", "event wrapper: not valid UTF-8 JSON"},
        {wrapper_with(good, "k", nullptr).dump(), "event: missing key id"},
        {wrapper_with(good, "k", "").dump(), "event: missing key id"},
        {wrapper_with(good, "k", 1).dump(), "event: missing key id"},
        {wrapper_with(good, "k", "k2").dump(), "event: unknown signing key 'k2'"},
        {wrapper_with(good, "k", "k\n2\\").dump(), "event: unknown signing key 'k\\x0a2\\x5c'"},
        {wrapper_with(good, "e", nullptr).dump(), "envelope: expected a base64 string"},
        {wrapper_with(good, "e", base64_with_breaks).dump(), "envelope: not valid base64"},
        {wrapper_with(good, "e", std::string(65537, 'A')).dump(),
         "envelope: payload exceeds 65536 bytes"},
        {wrapper_with(good, "s", nullptr).dump(), "event signature: expected a hex string"},
        {wrapper_with(good, "s", SIGNATURE_126_HEX).dump(),
         "event signature: expected 64 bytes, got 63"},
        // The old signature over re-encoded bytes of the same envelope.
        {wrapper_with(good, "e", to_base64(reordered.dump())).dump(),
         "event: signature does not verify"},
        {wrapper_with(good, "e", to_base64(original.dump(1))).dump(),
         "event: signature does not verify"},
        // Not JSON: refused by the signature before its bytes are ever parsed...
        {wrapper_with(good, "e", to_base64("not json")).dump(), "event: signature does not verify"},
        // ...or, when it does verify, by the strict reader.
        {signed_event("not json"), "envelope body: not valid UTF-8 JSON"},
        {signed_event("{\"id\": \"\xc3\x28\"}"), "envelope body: not valid UTF-8 JSON"},
        {signed_event("[]"), "envelope body: expected a JSON object"},
        {signed_event(text + std::string("\0{}", 3)), "envelope body: not valid UTF-8 JSON"},
        {event_wrapper(root, "k1", text), "event: signature does not verify"},
        {signed_event("{}"),
         "event: missing required field(s): id, seq, issued, expires, source, category, event, "
         "severity, urgency, certainty, area, region_channel, headline, rights"},
        {signed_event(envelope(Json(9223372036854775808ULL)).dump()),
         "event: seq: expected a non-negative integer"},
        {signed_event(envelope(Json::parse("1e19")).dump()),
         "event: seq: expected a non-negative integer"},
    };
    // Each wrapper is checked with the default NOW and no guard.
    for (const auto& c : cases) {
        EXPECT_EQ(verify_failure(c.wrapper), c.message) << c.wrapper.substr(0, 120);
    }
    // A parsed non-object wrapper is refused before any field is read.
    EXPECT_EQ(failure_of([&] { verify_event(Json(5), keyring, NOW); }),
              "event wrapper: expected an object");
}

// The certificate holds while now is below not_after: 1ms before passes, and not_after itself is
// already expired.
TEST_F(SignatureChain, TrustsACertificateStrictlyBeforeItsEnd) {
    const std::string good = signed_event(envelope().dump());
    EXPECT_EQ(verify_failure(good, NOT_AFTER - 0.001), "accepted");
    EXPECT_EQ(verify_failure(good, NOT_AFTER), "event: certificate for 'k1' has expired");

    // A certified all-zero alert key loads, but nothing ever verifies under it.
    SigningKey zero;
    keyring.add(load_certificate(
        certificate_document(root, "zero", zero, ISSUED_TEXT, NOT_AFTER_TEXT), root.public_hex()));
    EXPECT_EQ(verify_failure(event_wrapper(zero, "zero", envelope().dump())),
              "event: signature does not verify");
}

// The guard accepts only a seq above its mark, and the mark moves only after the whole event
// verifies.
TEST_F(SignatureChain, SequenceGuardRefusesReplaysAndMovesOnlyForGoodEvents) {
    SeqGuard guard;
    EXPECT_EQ(verify_failure(signed_event(envelope(5).dump()), NOW, &guard), "accepted");
    EXPECT_EQ(guard.mark(), 5);
    EXPECT_EQ(verify_failure(signed_event(envelope(5).dump()), NOW, &guard),
              "event: sequence 5 replays or reorders (high-water 5)");
    EXPECT_EQ(verify_failure(signed_event(envelope(4).dump()), NOW, &guard),
              "event: sequence 4 replays or reorders (high-water 5)");
    // A forged event cannot spend a number.
    const std::string forged =
        wrapper_with(signed_event(envelope(99).dump()), "e", to_base64(envelope(100).dump()))
            .dump();
    // The signature over seq 99 does not cover an envelope with seq 100, and the unchanged mark
    // below shows that a refused event spends no number.
    EXPECT_EQ(verify_failure(forged, NOW, &guard), "event: signature does not verify");
    EXPECT_EQ(guard.mark(), 5);
    EXPECT_EQ(verify_failure(signed_event(envelope(6).dump()), NOW, &guard), "accepted");
    EXPECT_EQ(guard.mark(), 6);
    // Without a guard the same event passes again.
    EXPECT_EQ(verify_failure(signed_event(envelope(5).dump())), "accepted");

    // Starts with mark 41. The guard refuses a bool, a float, a string, a value equal to the mark,
    // a negative value and 2^63, which does not fit a signed 64-bit integer. It accepts the
    // largest signed 64-bit value, and refusals leave the mark unchanged.
    SeqGuard from_mark(41);
    for (const Json& seq :
         {Json(true), Json(42.0), Json("42"), Json(41), Json(-3), Json(9223372036854775808ULL)}) {
        EXPECT_FALSE(from_mark.accept(seq)) << seq.dump();
    }
    EXPECT_EQ(from_mark.mark(), 41);
    EXPECT_TRUE(from_mark.accept(Json(9223372036854775807LL)));
}

// The keyring holds one certificate per key id, so two ids verify side by side.
TEST_F(SignatureChain, KeyringKeepsRotatedKeys) {
    const SigningKey next_key = SigningKey::generate();
    keyring.add(load_certificate(
        certificate_document(root, "k2", next_key, ISSUED_TEXT, "2027-01-01T00:00:00Z"),
        root.public_hex()));
    EXPECT_EQ(keyring.size(), 2u);
    EXPECT_EQ(verify_failure(signed_event(envelope().dump())), "accepted");
    EXPECT_EQ(verify_failure(event_wrapper(next_key, "k2", envelope().dump())), "accepted");
    EXPECT_EQ(keyring.current(NOW).size(), 2u);
    // current(now) keeps only certificates whose not_after lies after now, so at NOT_AFTER only
    // "k2" is left.
    ASSERT_EQ(keyring.current(NOT_AFTER).size(), 1u);
    EXPECT_EQ(keyring.current(NOT_AFTER)[0].key_id, "k2");

    // The same id again replaces the certificate: the old key no longer verifies.
    keyring.add(
        load_certificate(certificate_document(root, "k1", next_key, ISSUED_TEXT, NOT_AFTER_TEXT),
                         root.public_hex()));
    EXPECT_EQ(keyring.size(), 2u);
    // get returns an optional that is empty for an id never added.
    EXPECT_EQ(keyring.get("k1")->pubkey, next_key.public_key);
    EXPECT_FALSE(keyring.get("k3").has_value());
    EXPECT_EQ(verify_failure(signed_event(envelope().dump())), "event: signature does not verify");
}

}  // namespace
}  // namespace calvadi::alerts
