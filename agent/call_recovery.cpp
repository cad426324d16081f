#include "agent/call_recovery.h"

#include <algorithm>
#include <exception>

#include "agent/tools/facility_query.h"
#include "emergency/pattern.h"

namespace calvadi::agent {
namespace {

using emergency::Pattern;
using json::Json;

// A copy of `value` whose objects list their keys in sorted order, at every level, so two calls
// that differ only in key order serialise alike.
Json sorted_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) out.push_back(sorted_keys(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    for (const auto& [key, item] : value.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const std::string& key : keys) out[key] = sorted_keys(value.at(key));
    return out;
}

// Literal "lat, lon" coordinates; place names are left to the model and the tools' own parsing.
const Pattern& coordinates_pattern() {
    static const Pattern pattern(R"(-?\d{1,3}\.\d+\s*,\s*-?\d{1,3}\.\d+)",
                                 Pattern::Case::Sensitive);
    return pattern;
}

// Every kind of white space the coordinates pattern lets through, no-break spaces included.
const Pattern& white_space_pattern() {
    static const Pattern pattern(R"(\s+)", Pattern::Case::Sensitive);
    return pattern;
}

// The first coordinates in `text` written compactly ("37.77,-122.41"), or empty.
std::string first_coordinates(std::string_view text) {
    const std::vector<std::string_view> found = coordinates_pattern().matches(text);
    if (found.empty()) return {};
    return white_space_pattern().replace(found.front(), "");
}

// The arguments recovery passes to `tool`, built from the user's own request.
Json fill_arguments(std::string_view tool, std::string_view message,
                    const RecoveryContext& context) {
    if (tool == "treatment_lookup") return {{"condition", std::string(message)}};
    if (tool == "initiate_calvadi") return {{"state", "on"}};

    Json args = {{"need", std::string(message)}};
    if (!context.location.empty()) {
        args["location"] = context.location;
        return args;
    }
    const std::optional<FacilityQuery> query = extract_facility_query(message);
    if (!query) return args;
    if (!query->need.empty()) args["need"] = query->need;
    if (!query->kind.empty()) args["kind"] = query->kind;
    if (!query->location.empty()) args["location"] = query->location;
    return args;
}

}  // namespace

std::string canon(const Json& args) {
    const Json sorted = sorted_keys(args.is_null() ? Json::object() : args);
    try {
        return json::write_compact(sorted);
    } catch (const std::exception&) {
        // Text that is not valid UTF-8 still needs a stable key.
        return json::write_utf8(sorted);
    }
}

std::string extract_location(std::string_view message, const std::vector<ChatMessage>& history) {
    std::string location = first_coordinates(message);
    for (auto entry = history.rbegin(); location.empty() && entry != history.rend(); ++entry) {
        if (entry->role == "user") location = first_coordinates(entry->content);
    }
    return location;
}

std::optional<RecoveredCall> maybe_recover(const PhaseState& phase, std::string_view message,
                                           const DispatchFn& dispatch, const SeenCalls& seen,
                                           const RecoveryContext& context) {
    // Prose with no tool pending is a legitimate answer.
    if (!phase.expects_tool_before_answer()) return std::nullopt;

    const std::vector<std::string>& expected = phase.scaffold().expected_tools;
    const auto tool = std::find_if(expected.begin(), expected.end(), [](const std::string& name) {
        return std::find(RECOVERABLE.begin(), RECOVERABLE.end(), name) != RECOVERABLE.end();
    });
    if (tool == expected.end()) return std::nullopt;

    Json arguments = fill_arguments(*tool, message, context);
    CallKey key{*tool, canon(arguments)};
    if (seen.contains(key)) return std::nullopt;
    Json result = dispatch(*tool, arguments);
    return RecoveredCall{*tool, std::move(arguments), std::move(result), std::move(key)};
}

}  // namespace calvadi::agent
