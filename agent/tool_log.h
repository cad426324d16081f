// What the agent loop keeps of one turn part: the tool calls it made, with their reviewed results,
// and the part's outcome. Shared by the loop, the answer verifier and conversation memory.
#pragma once

#include <string>
#include <vector>

#include "base/json_writer.h"

namespace calvadi::agent {

// One executed tool call; `result` is the result after review.
struct ToolLogEntry {
    std::string name;
    json::Json arguments = json::Json::object();
    json::Json result = json::Json::object();
};

using ToolLog = std::vector<ToolLogEntry>;

// The outcome of one executed part of a turn.
struct PartResult {
    std::string answer;
    ToolLog tool_calls;
    json::Json calvadi = nullptr;              // the first lookup's query echo
    std::vector<json::Json> calvadi_sections;  // one {"query": ...} per distinct lookup query
    json::Json research = nullptr;             // records of the last successful deep_research
};

}  // namespace calvadi::agent
