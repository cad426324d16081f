// The alert stream of the stand-in alert service: server-sent event framing, and the writer of
// one stream connection, which sends a region's events as they are published and plays the
// stream faults.
//
//   StreamWriter writer(log, signer, faults, settings, "US", last_event_id);
//   bool clean = writer.run([&](std::string_view bytes) { return sink.write(bytes); });
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/signed_alert_service/alert_faults.h"
#include "support/signed_alert_service/alert_signer.h"
#include "support/signed_alert_service/event_log.h"

namespace calvadi::testing {

// "id: <id>\ndata: <data>\n\n"; `data` holds no line break.
std::string sse_event(std::int64_t id, std::string_view data);
inline constexpr std::string_view SSE_KEEPALIVE = ": keep-alive\n";

struct StreamSettings {
    std::chrono::milliseconds keepalive_interval{15'000};
    std::size_t drop_after_events = 1;
    std::size_t drip_bytes = 7;
    std::chrono::milliseconds drip_interval{5};
};

// The size of the huge_event fault's event, which no receiver should hold whole.
inline constexpr std::size_t HUGE_EVENT_BYTES = std::size_t{2} << 20;

class StreamWriter {
  public:
    // Returns false when the client is gone.
    using Write = std::function<bool(std::string_view bytes)>;

    // Takes the armed stream faults for this connection. After a Last-Event-ID of n, only
    // events whose seq is above n are sent.
    StreamWriter(EventLog& log, const AlertSigner& signer, AlertFaults& faults,
                 StreamSettings settings, std::string region,
                 std::optional<std::int64_t> resume_after);

    // Sends until the service stops or the drops fault ends the stream (true: end the response
    // properly), or until a fault cuts it or the client goes (false: close the connection).
    bool run(const Write& write);

  private:
    bool applies(Fault fault) const;
    std::string frame_for(const PublishedEvent& event) const;
    // Sends a frame as the faults have it: cut in half, dripped, twice.
    bool send(const std::string& frame, const Write& write);
    bool drip(std::string_view bytes, const Write& write);
    // Data lines until the fault is switched off, then the blank line that ends the event.
    bool pour_endless_data(const Write& write);

    EventLog& log_;
    const AlertSigner& signer_;
    AlertFaults& faults_;
    const StreamSettings settings_;
    const std::string region_;
    const std::optional<std::int64_t> resume_after_;
    std::array<bool, FAULT_COUNT> taken_{};  // armed faults this connection took when it opened
};

}  // namespace calvadi::testing
