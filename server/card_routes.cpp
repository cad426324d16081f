#include "server/card_routes.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/tools/record_summary.h"
#include "base/text.h"
#include "base/utf8.h"
#include "emergency/guide_sentences.h"
#include "server/app.h"
#include "server/card_page.h"

namespace calvadi::server {
namespace {

using agent::field;
using json::Json;

constexpr const char* HTML = "text/html; charset=utf-8";
// The card loads its own style sheet and nothing else.
constexpr const char* CARD_POLICY =
    "default-src 'none'; style-src 'self'; base-uri 'none'; form-action 'none'";

constexpr std::size_t CARD_HOSPITALS = 5;
// Hospitals read around the place before keeping those with an emergency department.
constexpr std::size_t HOSPITAL_POOL = 40;
// A typed place longer than this is cut before it is searched or printed.
constexpr std::size_t MAX_PLACE_BYTES = 200;

// The numbers on the card, in card order: emergency services, then the crisis and poison lines.
constexpr const char* CALL_RESOURCES[] = {"resource:us-911", "resource:eu-112", "resource:us-988",
                                          "resource:us-poison-control"};

// The first steps printed for each situation: the sentences [from, from + count) of one section
// of the guide, word for word (split by emergency::sentences). Each range starts at the
// section's first hands-on instruction, since the card opens with the numbers to call, and ends
// with its core steps, so that the six fit one sheet.
struct StepSource {
    const char* title;
    const char* doc_path;
    const char* heading_id;
    std::size_t from;
    std::size_t count;
};
constexpr StepSource STEP_SOURCES[] = {
    {"CPR (hands-only)", "first-aid/cpr-aed.html", "hands-only-cpr-for-an-adult-or-teenager", 5, 7},
    {"Severe bleeding", "first-aid/severe-bleeding.html", "stop-the-bleeding-with-direct-pressure",
     6, 5},
    {"Choking (adult or child over 1)", "first-aid/choking.html",
     "choking-adult-or-child-over-1-year-back-blows-and-abdominal-thrusts", 3, 9},
    {"Stroke signs: BE FAST", "first-aid/stroke.html", "be-fast-the-signs-of-a-stroke", 2, 10},
    {"Severe allergic reaction", "first-aid/anaphylaxis.html",
     "use-the-person-s-own-epinephrine-auto-injector-right-away", 0, 4},
    {"Burns", "first-aid/burns.html",
     "cool-a-heat-burn-from-fire-hot-liquid-steam-or-a-hot-surface", 0, 5},
};

// Where the hospital records come from, by their "source" code.
const std::map<std::string, std::string>& hospital_sources() {
    static const std::map<std::string, std::string> names = {
        {"cms_hifld", "CMS Hospital General Information with HIFLD Hospitals (public domain)"},
        {"hifld", "HIFLD Hospitals (public domain)"},
    };
    return names;
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::vector<CardLine> call_lines(const emergency::EmergencyIndex& index,
                                 const emergency::RecordLookup& lookup) {
    std::vector<CardLine> lines;
    for (const char* id : CALL_RESOURCES) {
        const auto row = lookup.resource_row(id);
        if (!row) continue;
        const Json record = index.record(*row);
        // The description's first sentence: what the line is for.
        const auto what = emergency::sentences(field(record, "description"));
        lines.push_back({field(record, "name"), field(record, "phone"),
                         what.empty() ? std::string() : what.front()});
    }
    return lines;
}

std::vector<CardSteps> first_steps(const emergency::EmergencyIndex& index,
                                   const emergency::RecordLookup& lookup) {
    std::vector<CardSteps> steps;
    for (const StepSource& source : STEP_SOURCES) {
        for (const std::uint32_t row : lookup.guide_rows(source.doc_path)) {
            const Json record = index.record(row);
            if (field(record, "heading_id") != source.heading_id) continue;
            const auto all = emergency::sentences(field(record, "body"));
            const std::size_t from = std::min(source.from, all.size());
            const std::size_t to = std::min(from + source.count, all.size());
            steps.push_back({source.title,
                             {all.begin() + static_cast<std::ptrdiff_t>(from),
                              all.begin() + static_cast<std::ptrdiff_t>(to)}});
            break;
        }
    }
    return steps;
}

bool has_emergency_department(const Json& record) {
    const auto lines = record.find("service_lines");
    if (lines == record.end() || !lines->is_array()) return false;
    return std::any_of(lines->begin(), lines->end(), [](const Json& line) {
        return line.is_object() && line.value("key", std::string()) == "emergency";
    });
}

std::string address_line(const Json& record) {
    std::string line = field(record, "address");
    for (const char* part : {"city", "state"}) {
        const std::string text = field(record, part);
        if (text.empty()) continue;
        if (!line.empty()) line += ", ";
        line += text;
    }
    return line;
}

// The nearest hospitals with an emergency department, nearest first, and the names of their
// sources; or, when there are none, why.
void add_hospitals(const emergency::EmergencyIndex& index, EmergencyCard& card) {
    const emergency::QueryAnswer answer = index.query_ex("", "hospital", card.place, HOSPITAL_POOL);
    if (!answer.report.contains("location_coords")) {
        card.hospitals_note = "Could not find \"" + card.place +
                              "\" on the map, so no hospitals are listed. Print the card again "
                              "with a town and state, such as \"Duluth, MN\".";
        return;
    }
    std::set<std::string> sources;
    for (const Json& record : answer.results) {
        if (card.hospitals.size() == CARD_HOSPITALS) break;
        if (!has_emergency_department(record)) continue;
        card.hospitals.push_back({field(record, "name"), address_line(record),
                                  field(record, "phone"), record.value("distance_km", 0.0)});
        sources.insert(field(record, "source"));
    }
    if (card.hospitals.empty()) {
        card.hospitals_note =
            "No hospital with an emergency department is in the offline "
            "directory near \"" +
            card.place + "\".";
        return;
    }
    for (const std::string& code : sources) {
        const auto name = hospital_sources().find(code);
        card.sources.push_back(
            "Hospitals: " + (name == hospital_sources().end() ? code : name->second) +
            "; distances in a straight line from the centre of \"" + card.place + "\".");
    }
}

void card_route(const App& app, const httplib::Request& request, httplib::Response& response) {
    response.set_header("Content-Security-Policy", CARD_POLICY);
    if (!app.emergency_index) {
        response.status = 503;
        response.set_content(card_problem_html("The offline emergency data is not installed, so "
                                               "no card can be made."),
                             HTML);
        return;
    }
    const emergency::EmergencyIndex& index = *app.emergency_index;
    // Held while the card is made: the lookup lives inside the caches.
    const auto caches = index.caches();
    const emergency::RecordLookup& lookup = caches->lookup(index.records());

    EmergencyCard card;
    card.printed_on = today();
    card.call = call_lines(index, lookup);
    card.steps = first_steps(index, lookup);
    card.sources.push_back("Numbers: Calvadi's offline hotline records.");
    card.sources.push_back(
        "First steps: sentences quoted word for word from one section of each of Calvadi's "
        "first-aid guides (cpr-aed, severe-bleeding, choking, stroke, anaphylaxis, burns).");

    const std::string typed = request.get_param_value("location");
    if (!is_valid_utf8(typed)) {
        card.hospitals_note = "The place given is not readable text, so no hospitals are listed.";
    } else {
        card.place = std::string(trim(utf8_prefix(typed, MAX_PLACE_BYTES)));
        if (card.place.empty()) {
            card.hospitals_note =
                "No place was given, so no hospitals are listed. Type your town "
                "on the emergency screen, then print the card from there.";
        } else {
            add_hospitals(index, card);
        }
    }
    response.set_content(card_html(card), HTML);
}

}  // namespace

void install_card_routes(App& app) {
    app.http.get("/emergency/card",
                 [&app](const httplib::Request& request, httplib::Response& response) {
                     card_route(app, request, response);
                 });
}

}  // namespace calvadi::server
