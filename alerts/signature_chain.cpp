/*
 * Decodes and checks both links of the alert signature chain. A certificate wrapper whose body
 * verifies against the trust root's key yields a KeyCertificate, and an event wrapper whose
 * envelope verifies against a certified key yields a parsed record. The text, byte and decoded
 * entry points all lead into the two detail functions; byte input first has invalid UTF-8
 * replaced. Signatures are checked over the exact decoded bytes before those bytes are parsed as
 * JSON, and every failure surfaces as a VerificationError whose message starts with a label.
 * Keyring holds certificates by key id, and an optional SeqGuard keeps the highest sequence
 * accepted, which each event must exceed.
 */
#include "alerts/signature_chain.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "alerts/ed25519.h"
#include "alerts/timestamp.h"
#include "base/json_strict.h"
#include "base/utf8.h"

namespace calvadi::alerts {
namespace {

// What libsodium may skip between hex byte pairs: ASCII white space.
constexpr const char* HEX_BLANKS = " \t\n\r\v\f";

// Every error raised in this file passes through here, so a caller only ever sees
// VerificationError; being noreturn, it needs no return after it.
[[noreturn]] void fail(const std::string& message) { throw VerificationError(message); }

std::string labelled(std::string_view label, std::string_view message) {
    return std::string(label).append(message);
}

// A missing name yields a shared null value instead of an error, so an absent field reaches the
// decoders as a non-string and fails with their labelled message.
const Json& member(const Json& object, std::string_view name) {
    static const Json absent;
    const auto found = object.find(name);
    return found == object.end() ? absent : *found;
}

// Reinterprets the same bytes as characters without copying, so the view is valid only while
// `bytes` is.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A key id from an unverified wrapper, quoted for a message that ends up in the log: control
// characters are escaped so a hostile server cannot forge log lines.
std::string quoted_key_id(std::string_view key_id) {
    std::string out = "'";
    for (const char c : key_id) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes, DEL and the backslash itself become \xNN; escaping the backslash keeps a
        // literal "\x0a" in an id distinct from an escaped line feed.
        if (byte < 0x20 || byte == 0x7F || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

Bytes decode_base64_field(const Json& value, std::string_view label) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        fail(labelled(label, ": expected a base64 string"));
    }
    const std::string& text = value.get_ref<const std::string&>();
    // The limit is on characters, before decoding, so at most 65536 characters decode to at most
    // 49152 bytes.
    if (text.size() > MAX_EVENT_BYTES) {
        fail(labelled(label, ": payload exceeds " + std::to_string(MAX_EVENT_BYTES) + " bytes"));
    }
    // Four characters give at most three bytes, plus slack: "QUJD" gets a 6-byte buffer and
    // decodes to 3 bytes.
    Bytes bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // The original alphabet with padding and no characters to ignore; libsodium also refuses
    // non-zero bits left over in the last character, so each byte string has one encoding.
    const int status = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(),
                                         nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL);
    // Requiring `end` at the text's end refuses input whose decoding stopped before its last
    // character.
    if (status != 0 || end != text.data() + text.size()) {
        fail(labelled(label, ": not valid base64"));
    }
    bytes.resize(length);
    return bytes;
}

Bytes decode_hex_field(const Json& value, std::size_t size, std::string_view label) {
    if (!value.is_string()) fail(labelled(label, ": expected a hex string"));
    const std::string& text = value.get_ref<const std::string&>();
    // Two hex digits per byte plus one spare, so white space between pairs only makes the buffer
    // larger than needed.
    Bytes bytes(text.size() / 2 + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    // libsodium looks characters up in the skip list with strchr, which also finds the NUL
    // byte, so a NUL would be skipped as if it were white space: it is refused first.
    const bool decoded = text.find('\0') == std::string::npos &&
                         sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(),
                                        HEX_BLANKS, &length, &end) == 0 &&
                         end == text.data() + text.size();
    if (!decoded) fail(labelled(label, ": not valid hex"));
    // Refuses a wrong length: 62 hex digits give 31 bytes and fail where 32 are expected, and an
    // empty string gives 0 bytes.
    if (length != size) {
        fail(labelled(
            label, ": expected " + std::to_string(size) + " bytes, got " + std::to_string(length)));
    }
    bytes.resize(length);
    return bytes;
}

// Only std::invalid_argument from the strict parser is turned into a labelled VerificationError; a
// valid JSON value that is not an object fails separately.
Json decode_json_object(std::string_view bytes, std::string_view label) {
    Json value;
    try {
        value = json::parse_strict(bytes);
    } catch (const std::invalid_argument&) {
        fail(labelled(label, ": not valid UTF-8 JSON"));
    }
    if (!value.is_object()) fail(labelled(label, ": expected a JSON object"));
    return value;
}

std::string to_string(const KeyCertificate& certificate) {
    // not_after is rounded to whole seconds, so 1767225600.4 logs as 1767225600.
    return "<KeyCertificate " + certificate.key_id +
           " not_after=" + std::to_string(std::llround(certificate.not_after)) + ">";
}

KeyCertificate load_certificate(std::string_view wrapper_text, std::string_view root_pubkey_hex) {
    return detail::load_decoded_certificate(decode_json_object(wrapper_text, "certificate wrapper"),
                                            root_pubkey_hex);
}

KeyCertificate load_certificate(std::span<const std::uint8_t> wrapper_bytes,
                                std::string_view root_pubkey_hex) {
    // The replaced text is a temporary that lives until this full expression ends, which covers
    // the whole call.
    return load_certificate(std::string_view(replace_invalid_utf8(as_text(wrapper_bytes))),
                            root_pubkey_hex);
}

void Keyring::add(KeyCertificate certificate) {
    // The id is copied first because moving the certificate may empty its key_id.
    std::string key_id = certificate.key_id;
    certificates_.insert_or_assign(std::move(key_id), std::move(certificate));
}

// Returns a copy, so the result stays valid after later add calls; the std::less<> map looks up a
// string_view without building a string.
std::optional<KeyCertificate> Keyring::get(std::string_view key_id) const {
    const auto found = certificates_.find(key_id);
    if (found == certificates_.end()) return std::nullopt;
    return found->second;
}

// Results come out in key id order, as the map stores them.
std::vector<KeyCertificate> Keyring::current(double now) const {
    std::vector<KeyCertificate> out;
    for (const auto& [key_id, certificate] : certificates_) {
        if (certificate.is_current(now)) out.push_back(certificate);
    }
    return out;
}

bool SeqGuard::accept(const Json& seq) {
    // An unsigned value beyond the signed range can never be stored as the mark.
    if (!seq.is_number_integer()) return false;
    // An unsigned value such as 2^63 does not fit in int64 and is refused before the signed read.
    if (seq.is_number_unsigned() &&
        seq.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
    }
    const std::int64_t value = seq.get<std::int64_t>();
    // An equal value is refused too, so a repeated seq counts as a replay. With the default mark
    // of -1, seq 0 is the first that passes and any negative seq fails.
    if (value <= mark_) return false;
    mark_ = value;
    return true;
}

Json verify_event(std::string_view wrapper_text, const Keyring& keyring, double now,
                  SeqGuard* guard) {
    return detail::verify_decoded_event(decode_json_object(wrapper_text, "event wrapper"), keyring,
                                        now, guard);
}

Json verify_event(std::span<const std::uint8_t> wrapper_bytes, const Keyring& keyring, double now,
                  SeqGuard* guard) {
    return verify_event(std::string_view(replace_invalid_utf8(as_text(wrapper_bytes))), keyring,
                        now, guard);
}

namespace detail {

// The root key goes through the same hex decoder by wrapping it in Json; a malformed root key
// fails with the "root public key" label.
KeyCertificate load_decoded_certificate(const Json& wrapper, std::string_view root_pubkey_hex) {
    if (!wrapper.is_object()) fail("certificate wrapper: expected an object");
    const Bytes body = decode_base64_field(member(wrapper, "c"), "certificate");
    const Bytes signature = decode_hex_field(member(wrapper, "s"), 64, "certificate signature");
    const Bytes root_key = decode_hex_field(Json(root_pubkey_hex), 32, "root public key");
    // The signature covers the body's raw bytes, so the body is parsed only after it is proven to
    // come from the root.
    if (!ed25519_verify(signature, body, root_key)) {
        fail("certificate: not signed by the trust root");
    }

    const Json fields = decode_json_object(as_text(body), "certificate body");
    const Json& key_id = member(fields, "key_id");
    if (!key_id.is_string() || key_id.get_ref<const std::string&>().empty()) {
        fail("certificate: missing key_id");
    }
    const Bytes pubkey =
        decode_hex_field(member(fields, "alert_pubkey"), 32, "certificate alert_pubkey");
    KeyCertificate certificate;
    try {
        certificate.not_after =
            parse_timestamp(member(fields, "not_after"), "certificate not_after");
        certificate.issued = parse_timestamp(member(fields, "issued"), "certificate issued");
    } catch (const InvalidTimestamp& error) {
        fail(error.what());
    }
    // Equal times are refused: issued 100 with not_after 100 fails.
    if (certificate.not_after <= certificate.issued) {
        fail("certificate: not_after precedes issued");
    }
    certificate.key_id = key_id.get<std::string>();
    // The decoder already guaranteed exactly 32 bytes, so this fills the array completely.
    std::copy(pubkey.begin(), pubkey.end(), certificate.pubkey.begin());
    return certificate;
}

Json verify_decoded_event(const Json& wrapper, const Keyring& keyring, double now,
                          SeqGuard* guard) {
    if (!wrapper.is_object()) fail("event wrapper: expected an object");
    // Key lookup and expiry come before any decoding, so an unknown or expired key costs neither a
    // base64 decode nor a signature check.
    const Json& key = member(wrapper, "k");
    if (!key.is_string() || key.get_ref<const std::string&>().empty()) {
        fail("event: missing key id");
    }
    const std::string& key_id = key.get_ref<const std::string&>();
    const std::optional<KeyCertificate> certificate = keyring.get(key_id);
    if (!certificate) fail("event: unknown signing key " + quoted_key_id(key_id));
    // is_current is now < not_after: with not_after 1000, an event at now 1000 is already expired.
    if (!certificate->is_current(now)) {
        fail("event: certificate for " + quoted_key_id(key_id) + " has expired");
    }

    const Bytes envelope_bytes = decode_base64_field(member(wrapper, "e"), "envelope");
    const Bytes signature = decode_hex_field(member(wrapper, "s"), 64, "event signature");
    if (!ed25519_verify(signature, envelope_bytes, certificate->pubkey)) {
        fail("event: signature does not verify");
    }

    // Only now, with the bytes known to come from the certified key, are they parsed.
    Json record;
    try {
        record = parse(decode_json_object(as_text(envelope_bytes), "envelope body"));
    } catch (const InvalidEnvelope& error) {
        fail(std::string("event: ") + error.what());
    }
    // An absent or non-integer seq is refused by a guard; without a guard seq is never checked.
    const Json& seq = record["seq"];
    // The guard runs after every other check, so its mark moves only for an event that has fully
    // verified.
    if (guard && !guard->accept(seq)) {
        fail("event: sequence " + seq.dump() + " replays or reorders (high-water " +
             std::to_string(guard->mark()) + ")");
    }
    // Added after parsing, so the record names the key that actually signed it.
    record["_key_id"] = key_id;
    return record;
}

}  // namespace detail
}  // namespace calvadi::alerts
