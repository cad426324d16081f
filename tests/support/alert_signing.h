// Signing side of the alert signature chain for tests and the stand-in alert service: Ed25519
// key pairs made with libsodium, certificate documents signed by a root key and event wrappers
// signed by an alert key, all over exact bytes the caller chooses.
//
//   SigningKey root = SigningKey::generate(), alert = SigningKey::generate();
//   std::string certificate = certificate_document(root, "k1", alert, "2025-01-01T00:00:00Z",
//                                                  "2026-01-01T00:00:00Z");
//   std::string event = event_wrapper(alert, "k1", envelope_text);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace calvadi::testing {

struct SigningKey {
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};

    static SigningKey generate();
    std::string public_hex() const;
    // Detached signature over exactly `message`, as 128 lower-case hex characters.
    std::string sign_hex(std::string_view message) const;
};

std::string to_hex(std::string_view bytes);
// Standard base64 with padding.
std::string to_base64(std::string_view bytes);

// The certificate body for `alert_key` as JSON text: key_id, alert_pubkey, not_after, issued.
std::string certificate_body(std::string_view key_id, const SigningKey& alert_key,
                             std::string_view issued, std::string_view not_after);
// {"c": base64 of `body`, "s": the root's signature over `body`} as JSON text.
std::string certificate_wrapper(const SigningKey& root, std::string_view body);
// certificate_wrapper over certificate_body.
std::string certificate_document(const SigningKey& root, std::string_view key_id,
                                 const SigningKey& alert_key, std::string_view issued,
                                 std::string_view not_after);
// {"k": key_id, "e": base64 of `envelope`, "s": alert_key's signature over `envelope`}.
std::string event_wrapper(const SigningKey& alert_key, std::string_view key_id,
                          std::string_view envelope);

}  // namespace calvadi::testing
