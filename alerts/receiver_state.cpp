/*
 * Guards a receiver's status with one mutex: writers change it through update, and readers take a
 * copy through fields or snapshot. describe_failure formats the error text stored there.
 */
#include "alerts/receiver_state.h"

#include "alerts/signature_chain.h"

namespace calvadi::alerts {

void ReceiverState::update(const std::function<void(Fields&)>& change) {
    std::lock_guard lock(mutex_);
    // The change runs with the lock held, so it must not call update or fields on the same state.
    change(fields_);
}

ReceiverState::Fields ReceiverState::fields() const {
    std::lock_guard lock(mutex_);
    return fields_;
}

json::Json ReceiverState::snapshot() const {
    // One locked copy makes all seven values come from the same moment, and the JSON is then built
    // without the lock.
    const Fields f = fields();
    json::Json out = json::Json::object();
    out["connected"] = f.connected;
    out["last_connect_ts"] = f.last_connect_ts;
    out["last_event_ts"] = f.last_event_ts;
    out["high_water"] = f.high_water;
    out["events_accepted"] = f.events_accepted;
    out["events_rejected"] = f.events_rejected;
    out["last_error"] = f.last_error ? json::Json(*f.last_error) : json::Json(nullptr);
    return out;
}

std::string describe_failure(const std::exception& failure) {
    if (const auto* receive = dynamic_cast<const ReceiveFailure*>(&failure)) {
        // For example, an HTTPError with message "feed returned HTTP 503" gives "HTTPError: feed
        // returned HTTP 503".
        return receive->kind() + ": " + receive->what();
    }
    if (dynamic_cast<const VerificationError*>(&failure)) {
        return std::string("VerificationError: ") + failure.what();
    }
    return std::string("Error: ") + failure.what();
}

}  // namespace calvadi::alerts
