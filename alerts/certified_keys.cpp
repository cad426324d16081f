/*
 * Keeps one receiver's keyring of signing keys filled and checks event wrappers against it. load
 * verifies a certificate document against the root key and adds it to the keyring, and fetch gets
 * that document over the shared client and hands it to load. ensure_current fetches only when the
 * keyring has nothing current. verify decodes the wrapper and, when its "k" names a key the
 * keyring lacks, first tries a spaced-out refresh before handing the wrapper to verify_event.
 */
#include "alerts/certified_keys.h"

#include "alerts/receiver_state.h"
#include "base/log.h"
#include "base/utf8.h"

namespace calvadi::alerts {

CertifiedKeys::CertifiedKeys(std::string root_pubkey_hex, http::StreamingClient& client,
                             http::Request certificate_request, std::string loaded_log,
                             Duration refresh_spacing)
    : root_pubkey_hex_(std::move(root_pubkey_hex)),
      client_(client),
      certificate_request_(std::move(certificate_request)),
      loaded_log_(std::move(loaded_log)),
      refresh_spacing_(refresh_spacing) {
    // Added once here, so every later fetch reuses the same request with the header already on it.
    certificate_request_.headers.push_back({"Accept", "application/json"});
}

void CertifiedKeys::load(std::string_view document) {
    // The cleaned string is a temporary that lives until the end of this full expression, so the
    // string_view stays valid for the whole load_certificate call.
    KeyCertificate certificate =
        load_certificate(std::string_view(replace_invalid_utf8(document)), root_pubkey_hex_);
    log_info(loaded_log_ + to_string(certificate));
    keyring_.add(std::move(certificate));
}

void CertifiedKeys::ensure_current(double now) {
    if (keyring_.current(now).empty()) fetch();
}

void CertifiedKeys::fetch() {
    const http::Response response = client_.perform(certificate_request_);
    // A transport failure and a non-200 reply throw different types, so callers can tell a
    // connection problem from a bad answer.
    if (!response.ok()) throw ReceiveFailure("ConnectionError", response.error);
    if (response.status != 200) {
        throw VerificationError("certificate fetch returned HTTP " +
                                std::to_string(response.status));
    }
    load(response.body);
}

Json CertifiedKeys::verify(std::string_view wrapper, double now, SeqGuard* guard) {
    const Json decoded = decode_json_object(wrapper, "event wrapper");
    const auto key = decoded.find("k");
    // Only a non-empty string id that the keyring does not hold triggers a refresh; a missing,
    // empty or non-string "k" goes straight to verify_event.
    if (key != decoded.end() && key->is_string() && !key->get_ref<const std::string&>().empty() &&
        !keyring_.get(key->get_ref<const std::string&>())) {
        refresh_for_unknown_key();
    }
    return verify_event(decoded, keyring_, now, guard);
}

// A failed fetch is only logged: the event then fails as signed by an unknown key.
void CertifiedKeys::refresh_for_unknown_key() {
    const auto now = std::chrono::steady_clock::now();
    if (last_refresh_ && now - *last_refresh_ < refresh_spacing_) return;
    // Set before fetching, so a failed fetch also counts: with a 60 s spacing, a refresh at 0 s
    // that fails still blocks another one at 30 s.
    last_refresh_ = now;
    try {
        fetch();
    } catch (const std::exception& failure) {
        // When the client reports it is stopped, the failure is not logged.
        if (!client_.stopped()) {
            log_warning("alert certificate refresh failed: " + describe_failure(failure));
        }
    }
}

}  // namespace calvadi::alerts
