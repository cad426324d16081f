// The offline tools: plain functions over the in-memory emergency index that return tool
// results, JSON objects with a spoken-friendly "summary" for the model, the "results" the page
// renders as cards and a "query" echo. They never fail on an absent or empty index; they say it
// is not loaded. The agent reaches them through the dispatcher; the search and treatment routes
// call them directly.
//
//   auto result = treatment_lookup(index.get(), "severe bleeding", 5);
//   result["summary"];   // "From the offline first-aid library:\n- ..."
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "emergency/emergency_index.h"

namespace calvadi::agent {

inline constexpr const char* REMINDER =
    "For any life-threatening emergency, call your local emergency number (911 / 112) first.";

inline constexpr std::int64_t DEFAULT_TOOL_K = 5;
// Guidance passages searched before the relevance gate picks the few that are close enough.
inline constexpr std::size_t TREATMENT_POOL = 60;

// Facilities and resources for a need, near a typed place when one is given. A sentence typed as
// the need with no kind and no place is read for its kind and place first.
json::Json emergency_lookup(const emergency::EmergencyIndex* index, std::string_view need,
                            std::optional<std::string_view> kind, std::string_view location,
                            std::int64_t k = DEFAULT_TOOL_K);

// Cited first-aid passages for a condition; weak matches are refused ("no_local_match"), never
// dressed up, unless the condition describes a life-threatening situation: then the urgent guide
// leads and the result carries "urgent". `k` is clamped to 1..10, 0 meaning 5.
json::Json treatment_lookup(const emergency::EmergencyIndex* index, std::string_view condition,
                            std::int64_t k = DEFAULT_TOOL_K);

// The viewer's link to a guidance document, at a section when a heading id is given:
// guide_url("first-aid/burns.html", "cool-the-burn") ==
// "/emergency/doc/first-aid/burns.html#cool-the-burn".
std::string guide_url(std::string_view doc_path, std::string_view heading_id = {});

// Gives a guidance record whose "doc_path" is an HTML document its "doc_url" section link.
void add_doc_url(json::Json& record);

// The question treatment_lookup searches the guidance library with for a condition.
std::string treatment_question(std::string_view condition);

struct UrgentGuidance;

// The answer of treatment_lookup for an already searched pool of guidance records, gated at
// `max_distance`. With `urgent` (a life-threatening situation was recognised), its sections lead,
// its line leads the summary, the result carries "urgent" and is never a refusal.
json::Json treatment_from_pool(std::string_view condition, std::int64_t k,
                               std::vector<json::Json> pool, std::int64_t max_distance,
                               const UrgentGuidance* urgent = nullptr);

// The states that close the emergency screen; any other opens it.
inline constexpr std::array<std::string_view, 4> SCREEN_OFF_WORDS = {"off", "stop", "end", "close"};

// Opens ("on", the default) or closes (one of SCREEN_OFF_WORDS) the emergency screen.
json::Json initiate_calvadi(const emergency::EmergencyIndex* index, std::string_view state = "on");

}  // namespace calvadi::agent
