// What can be seen of one alert receiver (feed poller or stream receiver) from outside: whether
// it is connected, when it last connected and last accepted an alert, how many it accepted and
// rejected, and its last failure. The receiver's thread writes it; request threads read it at
// any time, so the interface can always tell how old its alert information is.
//
//   state.update([&](ReceiverState::Fields& f) { ++f.events_rejected; f.last_error = why; });
//   Json status = state.snapshot();   // {"connected": false, "last_connect_ts": 0, ...}
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json_writer.h"

namespace calvadi::alerts {

class ReceiverState {
  public:
    struct Fields {
        bool connected = false;      // the last poll, or the stream, succeeded
        double last_connect_ts = 0;  // epoch seconds of the last successful poll or connection
        double last_event_ts = 0;    // epoch seconds of the last accepted alert
        std::int64_t high_water = -1;
        std::int64_t events_accepted = 0;
        std::int64_t events_rejected = 0;
        std::optional<std::string> last_error;  // cleared by a successful connection
    };

    // Changes fields under the lock, all at once as readers see them.
    void update(const std::function<void(Fields&)>& change);
    Fields fields() const;
    // The seven fields as a JSON object with the same keys; last_error is null when clear.
    json::Json snapshot() const;

  private:
    mutable std::mutex mutex_;  // guards fields_
    Fields fields_;
};

// What ended one attempt of a receiver (a poll, a connection), by kind: "ConnectionError",
// "TimeoutError", "HTTPError", "FeedError".
class ReceiveFailure : public std::runtime_error {
  public:
    ReceiveFailure(std::string kind, const std::string& message)
        : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& kind() const { return kind_; }

  private:
    std::string kind_;
};

// The text a receiver records as its last error: the kind's short name, ": " and the message.
std::string describe_failure(const std::exception& failure);

}  // namespace calvadi::alerts
