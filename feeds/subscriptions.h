// The user's subscriptions, kept in settings.json next to the other settings: the hazard alert
// regions whose signed alerts are watched, and the feeds (addresses anybody may have written,
// never signed or vetted). A damaged or hand-edited file reads as empty lists rather than
// failing, so the emergency features start whatever state the optional ones are in. Every change
// is one read-modify-write of the whole file, so other keys survive.
//
//   Subscriptions subscriptions(app.settings);
//   subscriptions.add_alert_region(" us-ca");          // ["US-CA"]
//   Json feeds = subscriptions.add_feed("example.org/feed.xml", "Example");   // may throw InvalidFeed
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "config/settings.h"
#include "feeds/feed_url.h"

namespace calvadi::feeds {

using Json = json::Json;

inline constexpr std::size_t MAX_FEEDS = 25;
inline constexpr std::size_t MAX_TITLE_LEN = 120;

class Subscriptions {
  public:
    explicit Subscriptions(config::SettingsStore& settings) : settings_(settings) {}

    // Trimmed, upper-case, non-blank codes, first occurrence of each.
    std::vector<std::string> alert_regions() const;
    std::vector<std::string> set_alert_regions(const std::vector<std::string>& regions);
    std::vector<std::string> add_alert_region(std::string_view region);
    std::vector<std::string> remove_alert_region(std::string_view region);

    // [{"url", "title", "enabled"}], at most MAX_FEEDS of a hand-edited file.
    Json feeds() const;
    Json add_feed(std::string_view url, std::string_view title = {});  // throws InvalidFeed
    Json remove_feed(std::string_view url);
    Json set_feed_enabled(std::string_view url, bool enabled);

  private:
    config::SettingsStore& settings_;
};

}  // namespace calvadi::feeds
