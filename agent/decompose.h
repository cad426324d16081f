// Task decomposition: a request that asks several things (where, what it costs, how to treat it)
// becomes separate self-contained parts, each gathered on its own and combined afterwards. The
// model may propose a split; code checks it, and a fixed splitter over intent facets decides when
// the proposal is missing or rejected, so decomposition never depends on the model.
//
//   Plan plan = decompose("hospital prices for stroke treatment", tools, &backend, &registry);
//   // plan.source == "facets": a facility part "locations, prices" and a treatment part
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/scaffold.h"

namespace calvadi::agent {

class LLMBackend;
class ToolIndex;

// At most this many model-proposed parts are considered.
inline constexpr std::size_t MAX_PARTS = 4;

struct Part {
    std::string query;  // self-contained sub-request
    Scaffold scaffold;
    std::string intent;  // titles the part's section in a combined answer
};

struct Plan {
    std::vector<Part> parts;
    std::string source;  // "single", "facets", "llm" or "heuristic"
    bool multipart() const { return parts.size() > 1; }
};

// Never fails. `backend` and `tool_index` may be null.
Plan decompose(std::string_view message, const std::set<std::string>& available_tools,
               LLMBackend* backend, const ToolIndex* tool_index);

}  // namespace calvadi::agent
