// What the two online research tools answer while online research is off. Nothing here touches
// the network: with research off no research component exists.
#pragma once

#include "base/json_writer.h"

namespace calvadi::agent {

// deep_research without a research client.
json::Json deep_research_disabled();

// research_workflow without a research orchestrator.
json::Json research_workflow_disabled();

}  // namespace calvadi::agent
