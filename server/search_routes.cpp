#include "server/search_routes.h"

#include <algorithm>
#include <optional>
#include <string>

#include "agent/tools/disclaimers.h"
#include "agent/tools/facility_query.h"
#include "agent/tools/offline_tools.h"
#include "agent/tools/urgent_guidance.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/validation.h"
#include "emergency/cost_bundles.h"
#include "server/app.h"
#include "server/json_response.h"

namespace calvadi::server {
namespace {

using json::Json;

constexpr std::int64_t DEFAULT_SEARCH_RESULTS = 8;
constexpr std::int64_t MAX_SEARCH_RESULTS = 20;
constexpr std::int64_t DEFAULT_TREATMENT_RESULTS = 5;
constexpr std::int64_t MAX_TREATMENT_RESULTS = 10;
// Urgent guide sections placed ahead of a search's own results, leaving room for the nearest
// facilities and numbers below them.
constexpr std::size_t URGENT_SEARCH_SECTIONS = 2;

Json unavailable() { return Json{{"available", false}, {"results", Json::array()}}; }

Json failure(const std::string& error) {
    return Json{{"available", true}, {"results", Json::array()}, {"error", error}};
}

// Text parameters are read up to this many bytes, far above any real question or place: a pasted
// page then costs no more than a long question in every step that reads it (the life-safety
// phrases, the sentence reading, the encoder).
constexpr std::size_t MAX_TEXT_PARAM_BYTES = 1024;

// A text parameter, empty when absent; text that is not UTF-8 is a validation problem, since
// it could be neither searched nor echoed back as JSON.
std::string text_param(RequestValidator& input, const char* name) {
    std::string value = input.query_text(name).value_or("");
    if (!is_valid_utf8(value)) {
        input.add_problem("query", name, "value is not valid UTF-8 text", "type_error.str");
        return value;
    }
    return std::string(utf8_prefix(value, MAX_TEXT_PARAM_BYTES));
}

struct SearchRequest {
    std::string need;
    std::string kind;
    std::string location;
    std::optional<Json> query;  // the echo, when a sentence was read into need, kind and place
};

// A whole sentence typed into the need box with no kind and no place is read for both.
void read_sentence(SearchRequest& search) {
    const bool blank_kind = trim(search.kind).empty();
    const bool blank_location = trim(search.location).empty();
    const bool has_blank = search.need.find_first_of(" \t\r\n") != std::string::npos;
    if (!blank_kind || !blank_location || !has_blank) return;
    const auto sentence = agent::extract_facility_query(search.need);
    if (!sentence) return;
    if (!sentence->need.empty()) search.need = sentence->need;
    if (!sentence->kind.empty()) search.kind = sentence->kind;
    if (!sentence->location.empty()) search.location = sentence->location;
    search.query = Json{{"need", search.need},
                        {"kind", search.kind},
                        {"location", search.location},
                        {"extracted", true}};
}

void search_route(const App& app, const httplib::Request& request, httplib::Response& response) {
    RequestValidator input(request);
    SearchRequest search;
    search.need = text_param(input, "need");
    search.kind = text_param(input, "kind");
    search.location = text_param(input, "location");
    const auto k = input.query_int("k");
    if (!input.ok()) return input.answer(response);
    if (!app.emergency_index) return send_json(response, unavailable());

    // The person's own words are read for an emergency, before any rewriting.
    const auto urgent = agent::urgent_guidance(*app.emergency_index, search.need);
    read_sentence(search);
    const auto count = static_cast<std::size_t>(
        std::clamp<std::int64_t>(k.value_or(DEFAULT_SEARCH_RESULTS), 1, MAX_SEARCH_RESULTS));
    const std::optional<std::string_view> kind =
        trim(search.kind).empty() ? std::nullopt : std::optional<std::string_view>(search.kind);
    Json body;
    try {
        emergency::QueryAnswer answer =
            app.emergency_index->query_ex(search.need, kind, search.location, count);
        emergency::attach(answer.results, search.need);
        if (urgent && (!kind || *kind == "guidance")) {
            const std::vector<Json> leading(
                urgent->sections.begin(),
                urgent->sections.begin() + static_cast<std::ptrdiff_t>(std::min(
                                               urgent->sections.size(), URGENT_SEARCH_SECTIONS)));
            answer.results = agent::urgent_first(leading, std::move(answer.results), count);
        }
        body = Json{{"available", true},
                    {"count", answer.results.size()},
                    {"results", Json(answer.results)}};
        if (search.query) body["query"] = *search.query;
        if (urgent) body["urgent"] = urgent->object;
        for (const auto& [key, value] : answer.report.items()) {
            if (!value.is_null()) body[key] = value;
        }
    } catch (const std::exception& e) {
        log_error(std::string("search failed: ") + e.what());
        body = failure(e.what());
    }
    send_json(response, body);
}

void treatment_route(const App& app, const httplib::Request& request, httplib::Response& response) {
    RequestValidator input(request);
    const std::string need = text_param(input, "need");
    const auto k = input.query_int("k");
    if (!input.ok()) return input.answer(response);
    if (!app.emergency_index) return send_json(response, unavailable());

    const std::int64_t count =
        std::clamp<std::int64_t>(k.value_or(DEFAULT_TREATMENT_RESULTS), 1, MAX_TREATMENT_RESULTS);
    Json body;
    try {
        const Json result = agent::treatment_lookup(app.emergency_index.get(), need, count);
        const Json results = result.value("results", Json::array());
        body = Json{{"available", true},
                    {"count", results.size()},
                    {"results", results},
                    {"disclaimer", agent::TREATMENT_DISCLAIMER}};
        if (result.contains("urgent")) body["urgent"] = result["urgent"];
    } catch (const std::exception& e) {
        log_error(std::string("treatment lookup failed: ") + e.what());
        body = failure(e.what());
    }
    send_json(response, body);
}

// The urgent guides the emergency screen offers: the same list the triage answers with.
void guides_route(const App& app, httplib::Response& response) {
    if (!app.emergency_index) return send_json(response, Json{{"guides", Json::array()}});
    send_json(response, Json{{"guides", agent::urgent_guides(*app.emergency_index)}});
}

}  // namespace

void install_search_routes(App& app) {
    const auto search = [&app](const httplib::Request& request, httplib::Response& response) {
        search_route(app, request, response);
    };
    app.http.get("/search", search);
    app.http.get("/emergency/search", search);
    app.http.get("/emergency/guides", [&app](const httplib::Request&, httplib::Response& response) {
        guides_route(app, response);
    });
    app.http.get("/treatment",
                 [&app](const httplib::Request& request, httplib::Response& response) {
                     treatment_route(app, request, response);
                 });
}

}  // namespace calvadi::server
