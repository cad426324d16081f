// The feed poller: for one watched region, requests the alert service's signed feed at a fixed
// interval, conditionally (an unchanged feed costs a 304), and hands on every item whose event
// wrapper verifies through the signature chain, oldest first and each once.
//
// Items are ordered by their signed sequence number before the high-water mark is applied, so a
// feed that does not list the newest first loses nothing. Failed polls back off exponentially
// from the interval up to the longest back-off; a success returns to the interval.
//
//   AlertPoller poller("https://alerts.example", "US-CA", root_hex,
//                      [](const Json& record) { ... });
//   std::thread thread([&] { poller.run(); });
//   ...
//   poller.stop();   // any thread; run() returns at once, also from a request in flight
//   thread.join();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/certified_keys.h"
#include "alerts/receiver_options.h"

namespace calvadi::alerts {

// The most body read of a feed or certificate response, compressed and decompressed alike.
inline constexpr std::size_t MAX_FEED_BYTES = std::size_t{4} << 20;

class AlertPoller {
  public:
    // Throws VerificationError when a given certificate does not load, and std::invalid_argument
    // for a plain-http base URL that the options do not allow.
    AlertPoller(std::string_view base_url, std::string region, std::string root_pubkey_hex,
                AlertCallback on_alert, ReceiverOptions options = {});

    // Polls until stop(); the first poll runs at once.
    void run();
    // Ends run(): a wait or a request in flight ends at once. Safe from any thread.
    void stop();
    ReceiverState& state() { return *state_; }

    // One poll: the number of new alerts handed on. Throws ReceiveFailure or VerificationError
    // when the poll fails as a whole.
    std::size_t poll_once();
    Duration interval() const { return interval_; }

  private:
    http::Request feed_request() const;
    void remember_validators(const http::Response& response);
    std::size_t hand_on(const std::vector<std::string>& payloads);

    std::string base_url_;
    std::string region_;
    AlertCallback on_alert_;
    ReceiverOptions options_;
    std::shared_ptr<ReceiverState> state_;
    Duration interval_;
    RandomSource random_;
    http::StreamingClient client_;
    CertifiedKeys keys_;
    std::int64_t high_water_;
    std::optional<std::string> etag_;
    std::optional<std::string> last_modified_;
    StopSignal stop_;
};

}  // namespace calvadi::alerts
