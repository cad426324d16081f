#include "alerts/ed25519.h"

#include <sodium.h>

namespace calvadi::alerts {

bool ed25519_verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> public_key) {
    // libsodium's own rules (since 1.0.16) are the strict ones: S < L, canonical and not
    // small-order R and A. Initialised once, thread-safely, on first use.
    static const bool ready = sodium_init() >= 0;
    if (!ready || signature.size() != crypto_sign_BYTES ||
        public_key.size() != crypto_sign_PUBLICKEYBYTES) {
        return false;
    }
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

}  // namespace calvadi::alerts
