#include "server/research_routes.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "agent/tools/disclaimers.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/validation.h"
#include "server/app.h"
#include "server/json_response.h"

namespace calvadi::server {
namespace {

using json::Json;

constexpr std::int64_t DEFAULT_RESULTS = 5;
constexpr std::int64_t MAX_RESULTS = 10;
constexpr const char* DEFAULT_SOURCES = "pubmed,europepmc,trials";
constexpr std::array<std::string_view, 3> KNOWN_SOURCES = {"pubmed", "europepmc", "trials"};
// Far above any real condition or therapy name; a pasted page costs no more than a long one.
constexpr std::size_t MAX_TEXT_PARAM_BYTES = 1024;

struct ResearchQuery {
    std::string condition;
    std::string intervention;
    int k = DEFAULT_RESULTS;
};

std::string text_param(RequestValidator& input, const char* name) {
    std::string value = input.query_text(name).value_or("");
    if (!is_valid_utf8(value)) {
        input.add_problem("query", name, "value is not valid UTF-8 text", "type_error.str");
        return value;
    }
    return std::string(utf8_prefix(value, MAX_TEXT_PARAM_BYTES));
}

ResearchQuery read_query(RequestValidator& input) {
    ResearchQuery query;
    query.condition = text_param(input, "condition");
    query.intervention = text_param(input, "intervention");
    query.k = static_cast<int>(
        std::clamp<std::int64_t>(input.query_int("k").value_or(DEFAULT_RESULTS), 1, MAX_RESULTS));
    return query;
}

// The named sources, trimmed, empty items dropped, each once.
std::vector<std::string> source_names(const std::string& listed) {
    std::vector<std::string> names;
    for (const std::string_view item : split(listed, ",")) {
        std::string name(trim(item));
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

bool known_source(const std::string& name) {
    return std::find(KNOWN_SOURCES.begin(), KNOWN_SOURCES.end(), name) != KNOWN_SOURCES.end();
}

void search_route(App& app, const httplib::Request& request, httplib::Response& response) {
    RequestValidator input(request);
    const ResearchQuery query = read_query(input);
    const std::string listed = text_param(input, "sources");
    if (!input.ok()) return input.answer(response);
    if (!app.research_enabled) {
        return send_json(response, {{"enabled", false},
                                    {"results", Json::array()},
                                    {"error", "research_disabled"}});
    }
    const std::vector<std::string> names =
        source_names(request.has_param("sources") ? listed : DEFAULT_SOURCES);
    try {
        Json found = app.research().client->search(query.condition, query.intervention, names,
                                                   query.k);
        Json errors = found.contains("errors") ? found["errors"] : Json::object();
        // A mistyped name is said, not silently left out.
        for (const std::string& name : names) {
            if (!known_source(name)) errors[name] = "unknown source";
        }
        send_json(response,
                  {{"enabled", true},
                   {"results", found.contains("results") ? found["results"] : Json::array()},
                   {"errors", std::move(errors)},
                   {"disclaimer", agent::RESEARCH_DISCLAIMER}});
    } catch (const std::exception& failure) {
        log_error(std::string("research failed: ") + failure.what());
        send_json(response, {{"enabled", true},
                             {"results", Json::array()},
                             {"error", failure.what()},
                             {"disclaimer", agent::RESEARCH_DISCLAIMER}});
    }
}

void deep_route(App& app, const httplib::Request& request, httplib::Response& response) {
    RequestValidator input(request);
    const ResearchQuery query = read_query(input);
    if (!input.ok()) return input.answer(response);
    if (!app.research_enabled) {
        return send_json(response, {{"enabled", false},
                                    {"error", "research_disabled"},
                                    {"disclaimer", agent::RESEARCH_DISCLAIMER}});
    }
    try {
        send_json(response,
                  app.research().orchestrator->run(query.condition, query.intervention, query.k));
    } catch (const std::exception& failure) {
        log_error(std::string("research workflow failed: ") + failure.what());
        send_json(response, {{"enabled", true},
                             {"findings", Json::array()},
                             {"synthesis", ""},
                             {"error", failure.what()},
                             {"disclaimer", agent::RESEARCH_DISCLAIMER}});
    }
}

}  // namespace

void install_research_routes(App& app) {
    app.http.get("/research", [&app](const httplib::Request& request, httplib::Response& response) {
        search_route(app, request, response);
    });
    app.http.get("/research/deep",
                 [&app](const httplib::Request& request, httplib::Response& response) {
                     deep_route(app, request, response);
                 });
}

}  // namespace calvadi::server
