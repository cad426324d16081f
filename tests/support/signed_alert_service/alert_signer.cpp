#include "support/signed_alert_service/alert_signer.h"

#include <chrono>

#include "base/json_writer.h"
#include "support/signed_alert_service/cap_envelopes.h"

namespace calvadi::testing {
namespace {

using std::chrono::hours;

std::string utc(std::chrono::system_clock::time_point instant) {
    return timestamp_with_offset(instant, 0);
}

}  // namespace

AlertSigner::AlertSigner()
    : root_(SigningKey::generate()),
      foreign_root_(SigningKey::generate()),
      uncertified_(SigningKey::generate()) {
    keys_.push_back(certify("key-1"));
}

// The three certificates differ only in signer or window: the real and foreign-root ones run from
// an hour before now to 24 hours after, the expired one from 48 to 24 hours before now. certify
// takes no lock, so rotate can call it while holding mutex_.
AlertSigner::CertifiedKey AlertSigner::certify(std::string id) const {
    const auto now = std::chrono::system_clock::now();
    CertifiedKey certified{.id = std::move(id), .key = SigningKey::generate()};
    certified.certificate = certificate_document(root_, certified.id, certified.key,
                                                 utc(now - hours(1)), utc(now + hours(24)));
    certified.foreign_root_certificate = certificate_document(
        foreign_root_, certified.id, certified.key, utc(now - hours(1)), utc(now + hours(24)));
    certified.expired_certificate = certificate_document(
        root_, certified.id, certified.key, utc(now - hours(48)), utc(now - hours(24)));
    return certified;
}

std::string AlertSigner::root_public_hex() const { return root_.public_hex(); }

std::string AlertSigner::key_id() const {
    std::lock_guard lock(mutex_);
    return current().id;
}

AlertSigner::Signed AlertSigner::sign(std::string_view envelope) const {
    std::lock_guard lock(mutex_);
    return {current().id, event_wrapper(current().key, current().id, envelope)};
}

std::string AlertSigner::rotate() {
    std::lock_guard lock(mutex_);
    // The id follows from the count before the push: with one key, size() + 1 is 2, giving
    // "key-2".
    keys_.push_back(certify("key-" + std::to_string(keys_.size() + 1)));
    return current().id;
}

std::string AlertSigner::certificate() const {
    std::lock_guard lock(mutex_);
    return current().certificate;
}

std::string AlertSigner::previous_certificate() const {
    std::lock_guard lock(mutex_);
    // Before any rotation only one key exists, so its own certificate is returned.
    return keys_.size() > 1 ? keys_[keys_.size() - 2].certificate : current().certificate;
}

std::string AlertSigner::foreign_root_certificate() const {
    std::lock_guard lock(mutex_);
    return current().foreign_root_certificate;
}

std::string AlertSigner::expired_certificate() const {
    std::lock_guard lock(mutex_);
    return current().expired_certificate;
}

std::string AlertSigner::with_bad_signature(std::string_view key_id,
                                            std::string_view envelope) const {
    // The signature comes from the current key, while the wrapper names the caller's key id.
    std::string signature;
    {
        std::lock_guard lock(mutex_);
        signature = current().key.sign_hex(envelope);
    }
    signature[0] = signature[0] == '0' ? '1' : '0';  // still hex, no longer the signature
    return json::write_compact({{"k", key_id}, {"e", to_base64(envelope)}, {"s", signature}});
}

std::string AlertSigner::signed_by_uncertified_key(std::string_view key_id,
                                                   std::string_view envelope) const {
    // The wrapper names the event's key id, but its signature comes from a key that no certificate
    // names.
    return event_wrapper(uncertified_, key_id, envelope);
}

std::string served_wrapper(const AlertSigner& signer, const PublishedEvent& event,
                           bool bad_signature, bool uncertified_key) {
    // When both faults are on, the bad signature wins.
    if (bad_signature) return signer.with_bad_signature(event.key_id, event.envelope);
    if (uncertified_key) return signer.signed_by_uncertified_key(event.key_id, event.envelope);
    return event.wrapper;
}

std::string oversized_wrapper(const AlertSigner& signer, const PublishedEvent& event,
                              std::size_t bytes) {
    json::Json envelope = json::Json::parse(event.envelope);
    // Base64 makes the envelope a third longer inside the wrapper.
    const std::size_t padding =
        bytes / 4 * 3 > event.envelope.size() ? bytes / 4 * 3 - event.envelope.size() : 0;
    envelope["padding"] = std::string(padding, 'x');
    // The padded envelope keeps the event's seq but is signed with whatever key is current, which
    // differs from event.key_id after a rotation.
    return signer.sign(json::write_compact(envelope)).wrapper;
}

}  // namespace calvadi::testing
