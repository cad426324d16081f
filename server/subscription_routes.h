// The subscription routes: the stored alert regions and feeds, and the items of every enabled
// feed fetched now.
//   GET /subscriptions                  {"alert_regions", "feeds", "max_feeds", "alerts_watching"}
//   POST /subscriptions/feed {"url", "title", "enabled"}   adds a feed, or with "enabled" turns
//                                       one on or off; a refused address is "ok": false
//   DELETE /subscriptions/feed?url=     removes a feed by its exact stored address
//   GET /feeds/items                    {"feeds", "items", "verified": false}; the only route
//                                       here that makes network requests, one feed at a time
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/json_writer.h"

namespace calvadi::server {

struct App;

inline constexpr std::size_t SUBSCRIPTION_BODY_MAX_BYTES = std::size_t{16} * 1024;
// A refresh walks up to 25 feeds of up to 15 s each; past this no further fetch starts, so one
// request can never hold a worker thread for minutes.
inline constexpr std::chrono::seconds FEED_ITEMS_BUDGET{60};

using FetchFeed = std::function<json::Json(std::string_view url)>;

// The items route's answer for the stored `feeds`: each enabled one fetched in order, until
// `deadline`; those not started by then answer "ok": false.
json::Json collect_feed_items(const json::Json& feeds, const FetchFeed& fetch,
                              std::chrono::steady_clock::time_point deadline);

void install_subscription_routes(App& app);

}  // namespace calvadi::server
