// What both alert receivers (the feed poller and the stream receiver) are given besides their
// service, region and trust root, and the request settings every alert request shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/envelope.h"
#include "alerts/receiver_state.h"
#include "alerts/receiver_timing.h"
#include "base/http_client.h"

namespace calvadi::alerts {

// Receives each accepted alert record on the receiver's thread; it must return quickly.
using AlertCallback = std::function<void(const Json& record)>;

struct ReceiverOptions {
    // A certificate document loaded at construction, which spares the first fetch.
    std::optional<std::string> certificate{};
    // The highest sequence number already seen; only higher ones are handed on.
    std::int64_t high_water = -1;
    // Shared with whoever reports the receiver's status; made when not given.
    std::shared_ptr<ReceiverState> state{};
    ReceiverTiming timing{};
    // Draws the random part of each back-off; seeded from the system when not given.
    RandomSource random{};
    // A certificate authority to trust besides the system's (a local test service).
    std::string ca_file{};
    // Admits a plain-http base URL (a local test service); https is required otherwise.
    bool allow_http = false;
};

// The base URL without a trailing slash. Throws std::invalid_argument for a base URL that is
// not https while plain http is not allowed.
std::string checked_base_url(std::string_view base_url, bool allow_http);

// A GET of `url` with the settings every alert request shares: the alerts' User-Agent, https
// only unless plain http is allowed, at most 5 redirects, the extra certificate authority.
http::Request alert_request(std::string url, const ReceiverOptions& options);

}  // namespace calvadi::alerts
