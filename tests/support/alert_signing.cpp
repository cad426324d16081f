/*
 * Test helpers that make libsodium signing keys and build signed certificate and event documents
 * for alert verification tests. generate makes a key pair, and sign_hex produces a detached
 * signature over the exact bytes given, as hex. A certificate body holds the key id, the alert
 * key's public key in hex and its validity dates; the root key signs the compact body, whose
 * base64 goes in "c" and signature in "s". An event wrapper does the same for an envelope, naming
 * the signing key id in "k".
 */
#include "support/alert_signing.h"

#include <sodium.h>

#include <stdexcept>

#include "base/json_writer.h"

namespace calvadi::testing {
namespace {

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

SigningKey SigningKey::generate() {
    // sodium_init returns a negative value only on failure; calling it again after a successful
    // start is harmless.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    SigningKey key;
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    return key;
}

std::string SigningKey::public_hex() const {
    return to_hex({reinterpret_cast<const char*>(public_key.data()), public_key.size()});
}

std::string SigningKey::sign_hex(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    // The null pointer skips reporting the signature length, which is always crypto_sign_BYTES.
    crypto_sign_detached(signature.data(), nullptr, bytes_of(message), message.size(),
                         secret_key.data());
    return to_hex({reinterpret_cast<const char*>(signature.data()), signature.size()});
}

std::string to_hex(std::string_view bytes) {
    // sodium_bin2hex writes a terminating NUL, so the buffer holds 2n+1 bytes and the NUL is
    // popped afterwards. For example a 32-byte key gives 64 hex characters.
    std::string hex(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes_of(bytes), bytes.size());
    hex.pop_back();
    return hex;
}

std::string to_base64(std::string_view bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    // The encoded length libsodium reports includes the terminating NUL, which is removed after
    // encoding.
    std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes_of(bytes), bytes.size(), variant);
    text.pop_back();  // the terminating NUL
    return text;
}

std::string certificate_body(std::string_view key_id, const SigningKey& alert_key,
                             std::string_view issued, std::string_view not_after) {
    const json::Json body = {{"key_id", key_id},
                             {"alert_pubkey", alert_key.public_hex()},
                             {"not_after", not_after},
                             {"issued", issued}};
    return json::write_compact(body);
}

std::string certificate_wrapper(const SigningKey& root, std::string_view body) {
    // The signature covers the raw compact body, not its base64 text, so a verifier must decode
    // "c" before checking "s".
    return json::write_compact({{"c", to_base64(body)}, {"s", root.sign_hex(body)}});
}

std::string certificate_document(const SigningKey& root, std::string_view key_id,
                                 const SigningKey& alert_key, std::string_view issued,
                                 std::string_view not_after) {
    return certificate_wrapper(root, certificate_body(key_id, alert_key, issued, not_after));
}

std::string event_wrapper(const SigningKey& alert_key, std::string_view key_id,
                          std::string_view envelope) {
    return json::write_compact(
        {{"k", key_id}, {"e", to_base64(envelope)}, {"s", alert_key.sign_hex(envelope)}});
}

}  // namespace calvadi::testing
