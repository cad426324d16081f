// The alert-signing keys one receiver trusts, and how they are kept filled: the service's
// certificate is fetched when no certificate in the keyring is current, and fetched once more
// when an event names a key id the keyring lacks, so that alerts signed under a rotated key are
// not dropped until the old certificate ends. That second kind of fetch happens at most once per
// `refresh_spacing`, so events with made-up key ids cannot turn into a flood of fetches.
//
//   CertifiedKeys keys(root_hex, client, alert_request(base + "/certificate", options), ...);
//   keys.ensure_current(now_seconds());               // may fetch; throws on failure
//   Json record = keys.verify(wrapper, now_seconds(), &guard);   // throws VerificationError
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/receiver_timing.h"
#include "alerts/signature_chain.h"
#include "base/http_client.h"

namespace calvadi::alerts {

class CertifiedKeys {
  public:
    // `certificate_request` fetches the certificate document through `client`; `loaded_log`
    // starts the log line written for each certificate loaded.
    CertifiedKeys(std::string root_pubkey_hex, http::StreamingClient& client,
                  http::Request certificate_request, std::string loaded_log,
                  Duration refresh_spacing);

    // Verifies a certificate document against the trust root and adds it; throws
    // VerificationError.
    void load(std::string_view document);
    // Fetches and loads the certificate when none is current at `now` (epoch seconds). Throws
    // ReceiveFailure when the fetch fails and VerificationError when the document does not load.
    void ensure_current(double now);
    // verify_event of the wrapper against the keyring; an unknown key id first refreshes the
    // certificate (see above) and verifies again. Throws VerificationError.
    Json verify(std::string_view wrapper, double now, SeqGuard* guard);

    const Keyring& keyring() const { return keyring_; }

  private:
    void fetch();
    void refresh_for_unknown_key();

    std::string root_pubkey_hex_;
    http::StreamingClient& client_;
    http::Request certificate_request_;
    std::string loaded_log_;
    Duration refresh_spacing_;
    std::optional<std::chrono::steady_clock::time_point> last_refresh_;
    Keyring keyring_;
};

}  // namespace calvadi::alerts
