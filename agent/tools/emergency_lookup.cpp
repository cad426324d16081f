// The facility and resource tool: the located query of the index, read back as a digest with
// typical hospital costs when the need names a priced condition.
#include <algorithm>
#include <string>

#include "agent/tools/facility_query.h"
#include "agent/tools/offline_tools.h"
#include "agent/tools/record_summary.h"
#include "base/text.h"
#include "emergency/cost_bundles.h"
#include "pellix/pellix.h"

namespace calvadi::agent {
namespace {

using json::Json;

// The page shows at most three price lines; the rest are on the cards.
constexpr std::size_t COST_LINES = 3;

// Put ahead of the result list when the index reports that the typed place could not be located,
// so the listed results are not filtered by place.
std::string unplaceable_note(const std::string& location) {
    return "NOTE: I could not determine where '" + location +
           "' is, so these are NOT filtered to that location and may be far from you — tell me "
           "a city (and state or country) for nearby results.\n";
}

// True only when the key is present and holds boolean true; a missing or non-boolean value counts
// as false.
bool flag(const Json& report, const char* key) {
    const auto it = report.find(key);
    return it != report.end() && it->is_boolean() && it->get<bool>();
}

// "- {name}: {display}" for the first priced records among the first `shown`.
std::string cost_lines(const std::vector<Json>& results, std::size_t shown) {
    std::string lines;
    std::size_t count = 0;
    // Only the first `shown` records are scanned and unpriced ones are skipped; e.g. with priced
    // records at 0, 2, 3 and 5 and shown = 5, lines come from 0, 2 and 3, and the break fires on
    // record 5.
    for (std::size_t i = 0; i < shown; ++i) {
        const Json& record = results[i];
        const auto estimate = record.find("cost_estimate");
        if (estimate == record.end() || !estimate->is_object()) continue;
        if (count == COST_LINES) break;
        // Newlines go only between lines, so the result is empty when no shown record is priced.
        if (count++ > 0) lines += "\n";
        const auto display = estimate->find("display");
        lines += "- " + pellix::value_text(record.value("name", Json())) + ": " +
                 (display == estimate->end() ? std::string() : pellix::value_text(*display));
    }
    return lines;
}

}  // namespace

Json emergency_lookup(const emergency::EmergencyIndex* index, std::string_view need,
                      std::optional<std::string_view> kind, std::string_view location,
                      std::int64_t k) {
    // A null or empty index answers with a not-loaded summary, empty results and no query echo.
    if (index == nullptr || index->size() == 0) {
        return Json{{"summary", "The emergency knowledge base isn't loaded on this device."},
                    {"results", Json::array()}};
    }
    std::string need_text(trim(need));
    std::string place(trim(location));
    std::optional<std::string> kind_text;
    if (kind && !trim(*kind).empty()) kind_text = std::string(trim(*kind));

    bool extracted = false;
    // The sentence is read for a kind and a place only when the caller gave neither and the need
    // has more than one word; each extracted field replaces the typed one only when it is
    // non-empty.
    if (!kind_text && place.empty() && need_text.find(' ') != std::string::npos) {
        if (auto sentence = extract_facility_query(need_text)) {
            extracted = true;
            if (!sentence->need.empty()) need_text = sentence->need;
            if (!sentence->kind.empty()) kind_text = sentence->kind;
            if (!sentence->location.empty()) place = sentence->location;
        }
    }
    Json query = {{"need", need_text}, {"kind", kind_text.value_or("")}, {"location", place}};
    if (extracted) query["extracted"] = true;

    // k of zero or below is raised to 1, so at least one result is requested.
    const std::size_t count = static_cast<std::size_t>(std::max<std::int64_t>(k, 1));
    emergency::QueryAnswer answer = index->query_ex(
        need_text, kind_text ? std::optional<std::string_view>(*kind_text) : std::nullopt, place,
        count);
    if (answer.results.empty()) {
        return Json{{"summary", "No matches for '" + need_text + "'."},
                    {"results", Json::array()},
                    {"query", query}};
    }

    std::string summary;
    if (!place.empty() && flag(answer.report, "location_unplaceable")) {
        summary = unplaceable_note(place);
    }
    // Fewer results than requested may come back, so the listing stops at whichever count is
    // smaller.
    const std::size_t shown = std::min(count, answer.results.size());
    summary += "Top results for '" + need_text + "':";
    for (std::size_t i = 0; i < shown; ++i) summary += "\n- " + summarise(answer.results[i]);

    // The price block is built only when attach returns true for this need, and only from
    // "cost_estimate" objects among the records already listed.
    if (emergency::attach(answer.results, need_text)) {
        const std::string costs = cost_lines(answer.results, shown);
        if (!costs.empty()) {
            summary +=
                "\n\nTypical costs (medians from each hospital's published price list — "
                "estimates, not quotes):\n" +
                costs;
        }
    }
    // The same query echo goes to the top level, the model's view and the screen action.
    const Json results(answer.results);
    return Json{
        {"summary", summary},
        {"results", results},
        {"llm_view", {{"summary", summary}, {"count", results.size()}, {"query", query}}},
        {"action", {{"type", "calvadi"}, {"state", "on"}, {"ready", true}, {"query", query}}},
        {"query", query},
    };
}

}  // namespace calvadi::agent
