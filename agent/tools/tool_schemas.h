// The tool schemas the model reads, one JSON object per tool, embedded line by line in the
// system message. Key order is part of the format: "type", "name", "description", "parameters";
// parameters list "type", "properties" (in the order below) and "required"; each property lists
// "type", then "enum", then "description".
//
//   for (const auto& schema : offline_tool_schemas()) prompt += json::write_compact(schema);
#pragma once

#include <vector>

#include "base/json_writer.h"

namespace calvadi::agent {

// emergency_lookup, initiate_calvadi, treatment_lookup: what the offline agent may call.
std::vector<json::Json> offline_tool_schemas();

// The offline schemas followed by deep_research and research_workflow.
std::vector<json::Json> research_tool_schemas();

}  // namespace calvadi::agent
