// Turns a whole sentence typed as a need into a clean need, a kind and a place, so that
// "emergency vet for my dog in Austin" searches veterinary clinics near Austin:
//
//   auto q = extract_facility_query("I got shot near Fresno");
//   // q->need == "gunshot wound trauma emergency hospital", q->kind == "hospital",
//   // q->location == "Fresno"
//
// Used by the facility tool, the search route and the agent's call recovery.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace calvadi::agent {

struct FacilityQuery {
    std::string need;
    std::string kind;      // empty when the sentence names no kind
    std::string location;  // empty when it names no place
};

// Nothing when the sentence carries no place, no pet and no injury signal.
std::optional<FacilityQuery> extract_facility_query(std::string_view message);

}  // namespace calvadi::agent
