/*
 * Builds a research-enabled Agent over a ToolDispatcher of its own, offering it the research tool
 * schemas.
 */
#include "agent/research_agent.h"

#include <utility>

#include "agent/tools/tool_schemas.h"

namespace calvadi::agent {

// Members initialise in declaration order, so dispatcher_ is built before agent_ takes a reference
// to it.
ResearchAgent::ResearchAgent(LLMBackend& backend,
                             std::shared_ptr<const emergency::EmergencyIndex> index,
                             std::shared_ptr<research::ResearchClient> client,
                             std::shared_ptr<research::ResearchOrchestrator> orchestrator,
                             AgentLimits limits, Tracer* tracer)
    : dispatcher_(std::move(index), std::move(client), std::move(orchestrator)),
      agent_(backend, dispatcher_, research_tool_schemas(), /*research_enabled=*/true, limits,
             tracer) {}

}  // namespace calvadi::agent
