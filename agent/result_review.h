// Result review: a deterministic filter between a facility lookup and the model. It drops records
// whose kind clashes with the kind asked for (a human hospital when a vet was asked for), records
// outside a place the request names, and records of almost no confidence. It never empties a
// non-empty list, and notes each change; when nothing fitting is left, the summary the model reads
// says so plainly. Only emergency_lookup results are changed.
//
//   Reviewed reviewed = filter_result("emergency vet for my dog", "emergency_lookup", result);
//   // reviewed.notes: {"removed 2 result(s) that weren't 'veterinary'"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace calvadi::agent {

struct Reviewed {
    json::Json result;               // the input itself when nothing changed, else a new copy
    std::vector<std::string> notes;  // also in the copy's "review_notes"
};

Reviewed filter_result(std::string_view query, std::string_view name, const json::Json& result);

// "veterinary", "shelter", "hospital", or empty when the request names no kind.
std::string intended_kind(std::string_view query);

// Runs of capitalised words in the request, lower-cased, as place terms ("san francisco").
std::vector<std::string> location_terms(std::string_view query);

}  // namespace calvadi::agent
