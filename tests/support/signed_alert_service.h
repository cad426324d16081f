// A stand-in for the signed alert service on loopback, for the alert receivers' tests and, as the
// signed-alert-service program, for the page tests. It makes a trust-root key and a certified
// alert-signing key at start, signs every event it publishes, and serves
//
//   /certificate          the certificate wrapper of the current signing key
//   /feed/{region}.xml    an RSS document of the region's events, newest first, each item's
//                         cv:signed element holding one event wrapper; ETag, Last-Modified, 304
//                         and gzip
//   /stream?region=R      server-sent events ("id: seq", "data: wrapper", blank line) with
//                         keep-alive comments and resume after Last-Event-ID
//
// over http, or over https with a certificate made at start that is its own authority (a client
// trusts it through `ca_file()`). Every request is recorded. Faults (alert_faults.h) switch on and
// off at run time: until further notice, which open streams follow event by event, or for the
// next few responses only, a stream connection counting as one.
//
//   SignedAlertService service({.https = true});
//   service.publish("US");                              // an envelope built from a CAP sample
//   service.publish("US", {{"severity", "Extreme"}});   // fields set exactly
//   service.set_fault(Fault::bad_signature, true);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/receiver_options.h"
#include "base/json_writer.h"
#include "support/signed_alert_service/alert_faults.h"
#include "support/signed_alert_service/event_log.h"

namespace calvadi::testing {

struct SignedAlertServiceOptions {
    // Serve https with a certificate made at start; a plain-http twin of the service then
    // listens too, as the target of the redirect fault.
    bool https = false;
    std::uint16_t port = 0;  // 0: a free one
    // The stream's keep-alive comment is sent after this long without an event.
    std::chrono::milliseconds keepalive_interval{15'000};
    // The drops fault closes a stream after this many events.
    std::size_t drop_after_events = 1;
    // The slow-drip fault sends each event this many bytes at a time, with this pause between.
    std::size_t drip_bytes = 7;
    std::chrono::milliseconds drip_interval{5};
    // The first sequence number assigned.
    std::int64_t first_seq = 1;
};

// One request as the service received it.
struct ServiceRequest {
    std::string method;
    std::string path;
    std::string query{};                           // without the "?"; empty when none
    std::map<std::string, std::string> headers{};  // names in lower case
    bool tls = false;                              // arrived over https
    int status = 0;                                // the status answered

    std::optional<std::string> header(const std::string& lower_case_name) const;
};

class SignedAlertService {
  public:
    explicit SignedAlertService(SignedAlertServiceOptions options = {});
    ~SignedAlertService();
    SignedAlertService(const SignedAlertService&) = delete;
    SignedAlertService& operator=(const SignedAlertService&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string base_url() const;
    // The plain-http twin's base URL when serving https; base_url() otherwise.
    std::string plain_url() const;
    // The certificate file a client names as its authority (https only; empty otherwise).
    std::string ca_file() const;

    // The trust root's public key, 64 hex characters.
    std::string root_public_hex() const;
    // The certificate wrapper of the current signing key, as the certificate route serves it
    // without faults: for receivers that start with a certificate.
    std::string certificate_document() const;
    std::string key_id() const;

    // Builds an envelope for `region` from the next CAP sample in turn, sets the fields in
    // `overrides` exactly (a null value removes the field), assigns the next sequence number
    // unless `overrides` holds "seq", signs it with the current key and publishes it on the
    // region's feed and stream.
    PublishedEvent publish(std::string_view region,
                           const json::Json& overrides = json::Json::object());
    // Everything published for `region`, oldest first.
    std::vector<PublishedEvent> events(std::string_view region) const;

    // A clean key rotation: a new signing key under a new key id, whose certificate the
    // certificate route serves at once. Returns the new key id.
    std::string rotate_key();

    // Switches a fault on for every response it applies to, or off.
    void set_fault(Fault fault, bool on);
    // Switches a fault on for the next `responses` responses it applies to; then it is off.
    void set_fault_for(Fault fault, int responses);
    bool fault_on(Fault fault) const;

    std::vector<ServiceRequest> requests() const;
    void clear_requests();

    // Ends every open stream and stops serving. The destructor does it too.
    void stop();

  private:
    struct Impl;
    static void start(Impl& impl, const SignedAlertServiceOptions& options);
    std::unique_ptr<Impl> impl_;
};

// What a receiver of `service` needs: its certificate authority, plain http admitted when the
// service serves it, and, unless asked otherwise, its certificate loaded up front.
alerts::ReceiverOptions receiver_options(const SignedAlertService& service,
                                         bool with_certificate = true);

}  // namespace calvadi::testing
