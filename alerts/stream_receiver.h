// The stream receiver: for one watched region, holds one long-lived GET open on the alert
// service and reads server-sent events, each carrying one event wrapper that must verify through
// the signature chain and advance this receiver's sequence guard before it is handed on.
//
// While nothing happens it costs one blocked read. Every connection that ends (closed by the
// service, silent past the read time-out, failed) is made again after a random wait within an
// exponential back-off; a reconnect sends Last-Event-ID with the highest sequence accepted, so
// the service resumes after it.
//
//   AlertReceiver receiver("https://alerts.example", "US-CA", root_hex, on_alert);
//   std::thread thread([&] { receiver.run(); });
//   ...
//   receiver.stop();   // any thread: ends a blocked read at once
//   thread.join();
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "alerts/certified_keys.h"
#include "alerts/receiver_options.h"
#include "alerts/sse_parser.h"

namespace calvadi::alerts {

class AlertReceiver {
  public:
    // Throws VerificationError when a given certificate does not load, and std::invalid_argument
    // for a plain-http base URL that the options do not allow.
    AlertReceiver(std::string_view base_url, std::string region, std::string root_pubkey_hex,
                  AlertCallback on_alert, ReceiverOptions options = {});

    // Reads the stream, reconnecting, until stop().
    void run();
    // Ends run() at once, also from a blocked read or a wait. Safe from any thread.
    void stop();
    ReceiverState& state() { return *state_; }

  private:
    // One connection, from request to its end; always ends by throwing ReceiveFailure, or by
    // returning when stopped.
    void stream();
    http::Request stream_request() const;
    void connected();
    void handle(const SseItem& item);
    void reject(const std::string& message);

    std::string base_url_;
    std::string region_;
    AlertCallback on_alert_;
    ReceiverOptions options_;
    std::shared_ptr<ReceiverState> state_;
    RandomSource random_;
    // The stream and the certificate fetches have a client each: a certificate may be fetched
    // while a stream transfer is delivering an event.
    http::StreamingClient stream_client_;
    http::StreamingClient certificate_client_;
    CertifiedKeys keys_;
    SeqGuard guard_;
    StopSignal stop_;
};

}  // namespace calvadi::alerts
