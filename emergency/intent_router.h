// The intent router: which lanes a need is searched in, and how the lanes' ranked results merge.
// Each lane is ranked on its own (a few dozen shelters would otherwise drown under a hundred
// thousand hospitals); the merge puts every routed lane's best result near the top, so routing
// adds lanes rather than hiding them. Lexical cues only: deterministic, offline, no model.
//
//   const Route plan = route("nearest hospital", "Duluth, MN");
//   // plan.lanes == {"facility", "guidance"}, plan.reason == "cues: facility=5, guidance=2"
//   std::vector<json::Json> results = interleave(lane_results, plan, 10);
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace calvadi::emergency {

struct Route {
    const std::vector<std::string> lanes;    // lane names, the primary lane first
    const std::vector<std::size_t> weights;  // rows a lane gives per merge cycle, same order
    const std::string reason;                // for the search report: "cues: guidance=3"
};

// Scores each lane by the cues in `need` (guidance always scores its baseline; a non-blank
// `location` adds to the facility score) and routes to the lanes scoring above 0, highest first,
// ties in the order guidance, facility, resource.
Route route(std::string_view need, std::string_view location = "");

// Merges per-lane results (lane name -> records in rank order) into at most `k` records, copies
// with "lane" set. The primary lane gives a head of min(3, max(1, k / 2)) rows (all k when it is
// the only lane), every further lane then one row, then the lanes take turns by weight until `k`
// rows or until every lane has run out. A record whose "memory_id" was already taken is skipped
// and its lane gives its next row instead; records without an id are never duplicates.
std::vector<json::Json> interleave(
    const std::map<std::string, std::vector<json::Json>>& lane_results, const Route& plan,
    std::size_t k);

}  // namespace calvadi::emergency
