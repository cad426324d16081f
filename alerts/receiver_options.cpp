/*
 * Normalises the alert base URL and builds the request that every alert fetch starts from.
 */
#include "alerts/receiver_options.h"

#include <stdexcept>

#include "base/text.h"

namespace calvadi::alerts {

std::string checked_base_url(std::string_view base_url, bool allow_http) {
    std::string url(trim(base_url));
    while (url.ends_with('/')) url.pop_back();
    if (!allow_http && !to_lower(url).starts_with("https://")) {
        throw std::invalid_argument("refusing non-HTTPS alert URL");
    }
    return url;
}

http::Request alert_request(std::string url, const ReceiverOptions& options) {
    http::Request request{.url = std::move(url)};
    request.user_agent = "Calvadi/0.6 (alerts)";
    request.protocols = options.allow_http ? "http,https" : "https";
    request.max_redirects = 5;
    request.ca_file = options.ca_file;
    return request;
}

}  // namespace calvadi::alerts
