#include "feeds/subscriptions.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

namespace calvadi::feeds {
namespace {

using SettingsJson = config::SettingsStore::Json;

constexpr const char* REGIONS_KEY = "alert_regions";
constexpr const char* FEEDS_KEY = "feeds";

std::string region_code(std::string_view text) { return to_upper(trim(text)); }

// Appends `code` unless it is blank or already listed.
void add_unique(std::vector<std::string>& regions, std::string code) {
    if (code.empty() || std::find(regions.begin(), regions.end(), code) != regions.end()) return;
    regions.push_back(std::move(code));
}

// A stored value as text: strings as they are, anything else in its JSON form.
std::string as_text(const SettingsJson& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string cut_title(std::string_view title) {
    return std::string(utf8_first_chars(title, MAX_TITLE_LEN));
}

std::vector<std::string> read_regions(const SettingsJson& settings) {
    std::vector<std::string> regions;
    const auto it = settings.find(REGIONS_KEY);
    if (it == settings.end() || !it->is_array()) return regions;
    for (const auto& entry : *it) {
        if (entry.is_string()) add_unique(regions, region_code(entry.get_ref<const std::string&>()));
    }
    return regions;
}

// The stored feeds by the read rule. A hand-edited file may list any number; only the first
// MAX_FEEDS count, so a refresh never walks more addresses than the program itself would store.
Json read_feeds(const SettingsJson& settings) {
    Json feeds = Json::array();
    const auto it = settings.find(FEEDS_KEY);
    if (it == settings.end() || !it->is_array()) return feeds;
    for (const auto& entry : *it) {
        if (feeds.size() == MAX_FEEDS) break;
        if (!entry.is_object()) continue;
        const auto url = entry.find("url");
        if (url == entry.end() || !config::json_truthy(*url)) continue;
        const auto title = entry.find("title");
        const auto enabled = entry.find("enabled");
        feeds.push_back({
            {"url", as_text(*url)},
            {"title", title == entry.end() || title->is_null() ? "" : cut_title(as_text(*title))},
            {"enabled", enabled == entry.end() || config::json_truthy(*enabled)},
        });
    }
    return feeds;
}

Json without_feed(const Json& feeds, std::string_view url) {
    Json kept = Json::array();
    for (const auto& feed : feeds) {
        if (feed["url"].get_ref<const std::string&>() != url) kept.push_back(feed);
    }
    return kept;
}

}  // namespace

std::vector<std::string> Subscriptions::alert_regions() const {
    return read_regions(settings_.load());
}

std::vector<std::string> Subscriptions::set_alert_regions(const std::vector<std::string>& regions) {
    std::vector<std::string> stored;
    for (const auto& region : regions) add_unique(stored, region_code(region));
    settings_.update([&](SettingsJson& settings) { settings[REGIONS_KEY] = stored; });
    return stored;
}

std::vector<std::string> Subscriptions::add_alert_region(std::string_view region) {
    const std::string code = region_code(region);
    std::vector<std::string> regions;
    settings_.update([&](SettingsJson& settings) {
        regions = read_regions(settings);
        if (code.empty() || std::find(regions.begin(), regions.end(), code) != regions.end()) return;
        regions.push_back(code);
        settings[REGIONS_KEY] = regions;
    });
    return regions;
}

std::vector<std::string> Subscriptions::remove_alert_region(std::string_view region) {
    const std::string code = region_code(region);
    std::vector<std::string> regions;
    settings_.update([&](SettingsJson& settings) {
        regions = read_regions(settings);
        std::erase(regions, code);
        settings[REGIONS_KEY] = regions;
    });
    return regions;
}

Json Subscriptions::feeds() const { return read_feeds(settings_.load()); }

Json Subscriptions::add_feed(std::string_view url, std::string_view title) {
    const std::string address = normalise_feed_url(url);
    Json feeds;
    bool added = false;
    // InvalidFeed thrown inside the update leaves the file as it was.
    settings_.update([&](SettingsJson& settings) {
        feeds = read_feeds(settings);
        for (const auto& feed : feeds) {
            if (feed["url"] == address) return;
        }
        if (feeds.size() >= MAX_FEEDS) {
            throw InvalidFeed("at most " + std::to_string(MAX_FEEDS) + " feeds");
        }
        feeds.push_back({{"url", address}, {"title", cut_title(trim(title))}, {"enabled", true}});
        settings[FEEDS_KEY] = feeds;
        added = true;
    });
    if (added) log_info("subscribed to feed " + address);
    return feeds;
}

Json Subscriptions::remove_feed(std::string_view url) {
    const std::string_view address = trim(url);
    Json feeds;
    settings_.update([&](SettingsJson& settings) {
        feeds = without_feed(read_feeds(settings), address);
        settings[FEEDS_KEY] = feeds;
    });
    return feeds;
}

Json Subscriptions::set_feed_enabled(std::string_view url, bool enabled) {
    const std::string_view address = trim(url);
    Json feeds;
    settings_.update([&](SettingsJson& settings) {
        feeds = read_feeds(settings);
        for (auto& feed : feeds) {
            if (feed["url"].get_ref<const std::string&>() == address) feed["enabled"] = enabled;
        }
        settings[FEEDS_KEY] = feeds;
    });
    return feeds;
}

}  // namespace calvadi::feeds
