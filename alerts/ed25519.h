// Ed25519 signature verification (RFC 8032) as a yes/no test, for the alert signature chain.
//
// Strict and cofactorless: a signature with S >= L, a non-canonical encoding of R or of the public
// key, or a public key or R of small order (the all-zero key and the identity among them) never
// verifies. Points with a small torsion component pass when the equation holds. Input of the wrong
// length is simply "does not verify".
//
//   if (!calvadi::alerts::ed25519_verify(signature, message, public_key)) reject();
#pragma once

#include <cstdint>
#include <span>

namespace calvadi::alerts {

bool ed25519_verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> public_key);

}  // namespace calvadi::alerts
