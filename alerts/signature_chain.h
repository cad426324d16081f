// The alert signature chain: a trust-root key (held offline by the alert service's operator)
// certifies an alert-signing key for a limited time, and that key signs every event. Only an
// event whose exact bytes verify through both links is parsed and handed on; every failure is
// a VerificationError.
//
// Certificate wrapper: {"c": base64 of the body's bytes, "s": hex Ed25519 signature by the root}
// with the body {"key_id", "alert_pubkey" (hex), "not_after", "issued"}. Event wrapper:
// {"k": key id, "e": base64 of the envelope's bytes, "s": hex signature by that key}.
//
//   Keyring keyring;
//   keyring.add(load_certificate(certificate_body, root_pubkey_hex));
//   SeqGuard guard;
//   Json record = verify_event(line, keyring, now_seconds(), &guard);  // throws VerificationError
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/envelope.h"

namespace calvadi::alerts {

// The longest base64 text accepted for a certificate body or an envelope, in characters.
inline constexpr std::size_t MAX_EVENT_BYTES = 65536;

using Bytes = std::vector<std::uint8_t>;

// Every failure of the chain: structure, trust root, expiry, signature, envelope or sequence.
class VerificationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Field decoders shared by certificates and events; `label` starts every message.
// Standard base64 with padding, nothing else allowed (no white space), at most MAX_EVENT_BYTES.
Bytes decode_base64_field(const Json& value, std::string_view label);
// Hexadecimal of exactly `size` bytes, either case, white space allowed only between byte pairs.
Bytes decode_hex_field(const Json& value, std::size_t size, std::string_view label);
// Strict UTF-8 JSON text that must hold an object.
Json decode_json_object(std::string_view bytes, std::string_view label);

// An alert-signing key that the trust root has certified.
struct KeyCertificate {
    std::string key_id;
    std::array<std::uint8_t, 32> pubkey{};
    double not_after = 0;  // epoch seconds; the key is trusted strictly before this
    double issued = 0;

    bool is_current(double now) const { return now < not_after; }
};

// "<KeyCertificate key-2025 not_after=1767225600>", for log lines.
std::string to_string(const KeyCertificate& certificate);

// Checks a certificate wrapper against the trust root's public key (64 hex characters) and
// returns the certified key. Expiry is left to each event. The wrapper may be JSON text, raw
// bytes (read as UTF-8 with invalid sequences replaced) or an already decoded value.
KeyCertificate load_certificate(std::string_view wrapper_text, std::string_view root_pubkey_hex);
KeyCertificate load_certificate(std::span<const std::uint8_t> wrapper_bytes,
                                std::string_view root_pubkey_hex);
// A template only so that text, which converts to Json too, picks the text overload.
template <std::same_as<Json> Decoded>
KeyCertificate load_certificate(const Decoded& wrapper, std::string_view root_pubkey_hex);

// The trusted signing certificates of one receiver, by key id. Adding an id again replaces
// its certificate; nothing is removed, so a rotated key's alerts verify until it ends.
class Keyring {
  public:
    void add(KeyCertificate certificate);
    std::optional<KeyCertificate> get(std::string_view key_id) const;
    std::size_t size() const { return certificates_.size(); }
    std::vector<KeyCertificate> current(double now) const;

  private:
    std::map<std::string, KeyCertificate, std::less<>> certificates_;
};

// Replay defence: the highest sequence number accepted so far (-1 before any).
class SeqGuard {
  public:
    explicit SeqGuard(std::int64_t mark = -1) : mark_(mark) {}

    // True, and the mark moves to `seq`, when `seq` is an integer above the mark.
    bool accept(const Json& seq);
    std::int64_t mark() const { return mark_; }

  private:
    std::int64_t mark_;
};

// Verifies one event wrapper and returns the normalised alert record with _key_id added. `now`
// is epoch seconds. With a guard, the envelope's seq must advance it; the guard moves only for
// an event that passed every other check. The wrapper comes in the same three forms as above.
Json verify_event(std::string_view wrapper_text, const Keyring& keyring, double now,
                  SeqGuard* guard = nullptr);
Json verify_event(std::span<const std::uint8_t> wrapper_bytes, const Keyring& keyring, double now,
                  SeqGuard* guard = nullptr);
template <std::same_as<Json> Decoded>
Json verify_event(const Decoded& wrapper, const Keyring& keyring, double now,
                  SeqGuard* guard = nullptr);

namespace detail {
KeyCertificate load_decoded_certificate(const Json& wrapper, std::string_view root_pubkey_hex);
Json verify_decoded_event(const Json& wrapper, const Keyring& keyring, double now, SeqGuard* guard);
}  // namespace detail

template <std::same_as<Json> Decoded>
KeyCertificate load_certificate(const Decoded& wrapper, std::string_view root_pubkey_hex) {
    return detail::load_decoded_certificate(wrapper, root_pubkey_hex);
}

template <std::same_as<Json> Decoded>
Json verify_event(const Decoded& wrapper, const Keyring& keyring, double now, SeqGuard* guard) {
    return detail::verify_decoded_event(wrapper, keyring, now, guard);
}

}  // namespace calvadi::alerts
