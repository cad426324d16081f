#include "server/alert_routes.h"

#include <algorithm>
#include <optional>
#include <string>

#include "alerts/hazard_playbook.h"
#include "base/log.h"
#include "base/validation.h"
#include "feeds/subscriptions.h"
#include "server/app.h"
#include "server/json_response.h"

namespace calvadi::server {
namespace {

using json::Json;

// A required text field of the body; a missing one is a problem unless the body itself or the
// field's type already was one.
std::optional<std::string> required_text(RequestValidator& input, const char* name) {
    const std::size_t problems = input.problems().size();
    auto value = input.body_text(name);
    if (!value && input.problems().size() == problems) input.require("body", name);
    return value;
}

// The records moved into a JSON list: 200 alerts in force are some 200 KB, not worth a copy.
Json to_list(std::vector<Json> records) {
    Json list = Json::array();
    for (Json& record : records) list.push_back(std::move(record));
    return list;
}

std::int64_t regions_allowed(const App& app) {
    return std::max<std::int64_t>(1, app.config.alerts.max_regions);
}

// The runtime's snapshot, or what a runtime watching nothing would answer.
Json alerts_state(App& app) {
    if (alerts::AlertRuntime* runtime = app.existing_alert_runtime()) return runtime->snapshot();
    return {{"enabled", false},
            {"regions", Json::array()},
            {"states", Json::object()},
            {"live", Json::object()},
            {"regions_allowed", regions_allowed(app)},
            {"regions_watched", 0}};
}

Json watch(App& app, const std::string& region) {
    Json answer = app.alert_runtime().watch(region);
    if (answer.value("ok", false)) {
        feeds::Subscriptions(app.settings).add_alert_region(region);
    } else {
        log_warning("alerts: watch refused (" + answer.value("error", std::string()) + ")");
    }
    return answer;
}

// Unwatching never starts the alert subsystem: without a runtime nothing is being watched, so
// the answer is the one a runtime watching nothing gives.
Json unwatch(App& app, const std::string& region) {
    feeds::Subscriptions(app.settings).remove_alert_region(region);
    if (alerts::AlertRuntime* runtime = app.existing_alert_runtime()) {
        return runtime->unwatch(region);
    }
    if (alerts::normalise_region(region).empty()) {
        return {{"ok", false}, {"error", "no region given"}};
    }
    return {{"ok", true},
            {"regions_allowed", regions_allowed(app)},
            {"regions_watched", 0}};
}

// The answer's text, put together from the records' texts written on arrival: 200 alerts in
// force are some 200 KB, not worth copying into one more document and writing out again.
std::string active_text(App& app, const std::string& region) {
    alerts::AlertRuntime* runtime = app.existing_alert_runtime();
    if (runtime == nullptr) {
        return json::write_compact({{"events", Json::array()}, {"enabled", false}});
    }
    const auto records = region.empty() ? runtime->active() : runtime->active(region);
    std::size_t size = 32;
    for (const auto& record : records) size += record->compact.size() + 2;
    std::string text;
    text.reserve(size);
    text += "{\"events\": [";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) text += ", ";
        text += records[i]->compact;
    }
    text += "], \"enabled\": true}";
    return text;
}

Json playbook(App& app, const std::string& id) {
    alerts::AlertRuntime* runtime = app.existing_alert_runtime();
    if (runtime == nullptr) return {{"error", "alerts_off"}};
    const alerts::AlertRecord alert = runtime->find(id);
    if (!alert) return {{"error", "not_active"}, {"id", id}};
    if (!app.emergency_index) return {{"error", "index_unavailable"}};
    Json binding = alerts::bind(*app.emergency_index, alert->record);
    binding["id"] = id;
    binding["event"] = alert->record.value("event", Json());
    binding["level"] = alert->record.value("_level", Json());
    return binding;
}

// The body's region, or the 422 already answered.
std::optional<std::string> region_of(const httplib::Request& request,
                                     httplib::Response& response) {
    RequestValidator input(request);
    auto region = required_text(input, "region");
    if (!input.ok()) {
        input.answer(response);
        return std::nullopt;
    }
    return region;
}

void answer_playbook(App& app, const httplib::Request& request, httplib::Response& response) {
    RequestValidator input(request);
    const auto id = required_text(input, "id");
    // Checked for its type only: the binding is the same wherever the user is.
    input.body_text("location");
    if (!input.ok()) return input.answer(response);
    send_json(response, playbook(app, *id));
}

}  // namespace

void install_alert_routes(App& app) {
    app.http.get("/alerts", [&app](const httplib::Request&, httplib::Response& response) {
        send_json(response, alerts_state(app));
    });
    app.http.post(
        "/alerts/watch",
        [&app](const httplib::Request& request, httplib::Response& response) {
            if (const auto region = region_of(request, response)) {
                send_json(response, watch(app, *region));
            }
        },
        ALERT_BODY_MAX_BYTES);
    app.http.post(
        "/alerts/unwatch",
        [&app](const httplib::Request& request, httplib::Response& response) {
            if (const auto region = region_of(request, response)) {
                send_json(response, unwatch(app, *region));
            }
        },
        ALERT_BODY_MAX_BYTES);
    app.http.get("/alerts/history", [&app](const httplib::Request&, httplib::Response& response) {
        alerts::AlertRuntime* runtime = app.existing_alert_runtime();
        Json answer = Json::object();
        answer["events"] = runtime == nullptr ? Json::array() : to_list(runtime->history());
        send_json(response, answer);
    });
    app.http.get("/alerts/active",
                 [&app](const httplib::Request& request, httplib::Response& response) {
                     RequestValidator input(request);
                     const auto region = input.query_text("region");
                     if (!input.ok()) return input.answer(response);
                     response.set_content(active_text(app, region.value_or("")),
                                          "application/json");
                 });
    app.http.post(
        "/alerts/playbook",
        [&app](const httplib::Request& request, httplib::Response& response) {
            answer_playbook(app, request, response);
        },
        ALERT_BODY_MAX_BYTES);
}

}  // namespace calvadi::server
