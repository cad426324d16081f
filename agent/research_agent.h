// The research-enabled agent: the agent that, besides the offline tools, is offered
// deep_research and research_workflow, bound to the process's one research client and
// orchestrator. It shares the model backend with the offline agent; it owns the dispatcher its
// tools go through, so the two live and die together.
//
//   ResearchAgent research(backend, index, client, orchestrator, limits);
//   Json turn = research.agent().respond("what is new for treatment-resistant epilepsy");
#pragma once

#include <memory>

#include "agent/agent.h"
#include "agent/llm_backend.h"
#include "agent/tools/tool_dispatcher.h"
#include "emergency/emergency_index.h"

namespace calvadi::agent {

class ResearchAgent {
  public:
    // The backend must outlive this. `tracer` null: the process-wide one.
    ResearchAgent(LLMBackend& backend, std::shared_ptr<const emergency::EmergencyIndex> index,
                  std::shared_ptr<research::ResearchClient> client,
                  std::shared_ptr<research::ResearchOrchestrator> orchestrator,
                  AgentLimits limits = {}, Tracer* tracer = nullptr);
    ResearchAgent(const ResearchAgent&) = delete;
    ResearchAgent& operator=(const ResearchAgent&) = delete;

    Agent& agent() { return agent_; }
    const ToolDispatcher& dispatcher() const { return dispatcher_; }

  private:
    ToolDispatcher dispatcher_;  // declared first: the agent holds a reference to it
    Agent agent_;
};

}  // namespace calvadi::agent
