// The keys of the stand-in alert service: a trust root, the certified alert-signing key (a new
// one at each rotation) and, for the faults, a second root and a key that nothing certifies.
// Certificates are made once per key, so the certificate route serves the same bytes every time.
//
//   AlertSigner signer;
//   std::string wrapper = signer.sign(envelope_text).wrapper;   // under "key-1"
//   signer.rotate();                                    // "key-2"
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/alert_signing.h"
#include "support/signed_alert_service/event_log.h"

namespace calvadi::testing {

class AlertSigner {
  public:
    AlertSigner();

    std::string root_public_hex() const;
    std::string key_id() const;
    struct Signed {
        std::string key_id;
        std::string wrapper;
    };
    // The event wrapper of `envelope` signed by the current key.
    Signed sign(std::string_view envelope) const;
    // A new signing key under the next key id ("key-2", ...); returns the id.
    std::string rotate();

    // The current key's certificate, valid from an hour ago to a day ahead.
    std::string certificate() const;
    // The certificate served before the latest rotation (the current one before any rotation).
    std::string previous_certificate() const;
    // The current key certified by a root that is not the service's.
    std::string foreign_root_certificate() const;
    // The current key certified for a window that ended a day ago.
    std::string expired_certificate() const;

    // `envelope` under `key_id` with a signature that does not verify.
    std::string with_bad_signature(std::string_view key_id, std::string_view envelope) const;
    // `envelope` under `key_id`, signed by a key that no certificate names.
    std::string signed_by_uncertified_key(std::string_view key_id, std::string_view envelope) const;

  private:
    struct CertifiedKey {
        std::string id;
        SigningKey key;
        std::string certificate{};
        std::string foreign_root_certificate{};
        std::string expired_certificate{};
    };
    CertifiedKey certify(std::string id) const;
    const CertifiedKey& current() const { return keys_.back(); }

    const SigningKey root_;
    const SigningKey foreign_root_;
    const SigningKey uncertified_;
    mutable std::mutex mutex_;        // guards keys_
    std::vector<CertifiedKey> keys_;  // oldest first; the last one signs
};

// The wrapper a response carries for `event`: as published, or shaped by a signing fault.
std::string served_wrapper(const AlertSigner& signer, const PublishedEvent& event,
                           bool bad_signature, bool uncertified_key);

// A genuinely signed event of about `bytes` bytes: `event`'s envelope with a padding field,
// under the same sequence number.
std::string oversized_wrapper(const AlertSigner& signer, const PublishedEvent& event,
                              std::size_t bytes);

}  // namespace calvadi::testing
