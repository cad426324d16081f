#include "server/subscription_routes.h"

#include <optional>
#include <string>

#include "base/validation.h"
#include "feeds/feed_reader.h"
#include "feeds/subscriptions.h"
#include "server/app.h"
#include "server/json_response.h"

namespace calvadi::server {
namespace {

using json::Json;

const std::string OUT_OF_TIME = "not fetched: the refresh ran out of time (" +
                                std::to_string(FEED_ITEMS_BUDGET.count()) + " s)";

Json subscriptions(App& app) {
    const feeds::Subscriptions stored(app.settings);
    alerts::AlertRuntime* runtime = app.existing_alert_runtime();
    return {{"alert_regions", stored.alert_regions()},
            {"feeds", stored.feeds()},
            {"max_feeds", feeds::MAX_FEEDS},
            {"alerts_watching", runtime == nullptr ? Json::array() : runtime->snapshot()["regions"]}};
}

void change_feed(App& app, const httplib::Request& request, httplib::Response& response) {
    RequestValidator input(request);
    const std::size_t problems = input.problems().size();
    const auto url = input.body_text("url");
    if (!url && input.problems().size() == problems) input.require("body", "url");
    const auto title = input.body_text("title");
    const auto enabled = input.body_bool("enabled");
    if (!input.ok()) return input.answer(response);

    feeds::Subscriptions stored(app.settings);
    try {
        const Json list = enabled ? stored.set_feed_enabled(*url, *enabled)
                                  : stored.add_feed(*url, title.value_or(""));
        send_json(response, {{"ok", true}, {"feeds", list}});
    } catch (const feeds::InvalidFeed& refusal) {
        send_json(response, {{"ok", false}, {"error", refusal.what()}, {"feeds", stored.feeds()}});
    }
}

std::string feed_title(const Json& feed, const Json& result) {
    const std::string& own = feed["title"].get_ref<const std::string&>();
    if (!own.empty()) return own;
    const auto fetched = result.find("title");
    return fetched != result.end() && fetched->is_string() ? fetched->get<std::string>() : "";
}

}  // namespace

Json collect_feed_items(const Json& feeds, const FetchFeed& fetch,
                        std::chrono::steady_clock::time_point deadline) {
    Json summaries = Json::array();
    Json items = Json::array();
    for (const Json& feed : feeds) {
        if (!feed["enabled"].get<bool>()) continue;
        const std::string& url = feed["url"].get_ref<const std::string&>();
        if (std::chrono::steady_clock::now() >= deadline) {
            summaries.push_back({{"url", url},
                                 {"ok", false},
                                 {"error", OUT_OF_TIME},
                                 {"title", feed["title"]},
                                 {"count", 0}});
            continue;
        }
        const Json result = fetch(url);
        const std::string title = feed_title(feed, result);
        const Json* fetched = result.contains("items") ? &result["items"] : nullptr;
        const std::size_t count = fetched != nullptr && fetched->is_array() ? fetched->size() : 0;
        summaries.push_back({{"url", result.value("url", url)},
                             {"ok", result.value("ok", false)},
                             {"error", result.value("error", Json())},
                             {"title", title},
                             {"count", count}});
        for (std::size_t i = 0; i < count; ++i) {
            Json item = (*fetched)[i];
            item["feed_title"] = title;
            items.push_back(std::move(item));
        }
    }
    return {{"feeds", std::move(summaries)}, {"items", std::move(items)}, {"verified", false}};
}

void install_subscription_routes(App& app) {
    app.http.get("/subscriptions", [&app](const httplib::Request&, httplib::Response& response) {
        send_json(response, subscriptions(app));
    });
    app.http.post(
        "/subscriptions/feed",
        [&app](const httplib::Request& request, httplib::Response& response) {
            change_feed(app, request, response);
        },
        SUBSCRIPTION_BODY_MAX_BYTES);
    app.http.del("/subscriptions/feed",
                 [&app](const httplib::Request& request, httplib::Response& response) {
                     RequestValidator input(request);
                     const auto url = input.query_text("url");
                     if (!input.ok()) return input.answer(response);
                     send_json(response,
                               {{"ok", true},
                                {"feeds", feeds::Subscriptions(app.settings)
                                              .remove_feed(url.value_or(""))}});
                 });
    app.http.get("/feeds/items", [&app](const httplib::Request&, httplib::Response& response) {
        const auto deadline = std::chrono::steady_clock::now() + FEED_ITEMS_BUDGET;
        const Json stored = feeds::Subscriptions(app.settings).feeds();
        // Made here, per refresh: a process whose user never looks at feeds has no reader.
        const feeds::FeedReader reader(app.feed_policy);
        send_json(response,
                  collect_feed_items(
                      stored, [&reader](std::string_view url) { return reader.fetch_feed(url); },
                      deadline));
    });
}

}  // namespace calvadi::server
