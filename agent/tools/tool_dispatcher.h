// ToolDispatcher: maps the tool names the model may call to the tool functions, and never fails.
// An unknown name or a failing tool comes back as a result with only an "error" text, so the
// agent loop always has something to feed back to the model.
//
//   ToolDispatcher tools(index);
//   auto result = tools.dispatch("treatment_lookup", {{"condition", "burn"}, {"k", 3}});
//
//   ToolDispatcher online(index, client, orchestrator);  // once research is switched on
//   online.dispatch("research_workflow", {{"condition", "asthma"}});  // findings, llm_view, ...
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "emergency/emergency_index.h"

namespace calvadi::research {
class ResearchClient;
class ResearchOrchestrator;
}  // namespace calvadi::research

namespace calvadi::agent {

class ToolDispatcher {
  public:
    // The index may be absent; the tools then say the corpus is not loaded. Without research
    // components the research tools answer that research is disabled.
    explicit ToolDispatcher(std::shared_ptr<const emergency::EmergencyIndex> index);
    // With research on: deep_research searches through `client`, research_workflow runs
    // `orchestrator`. Either may be null, and that tool then answers that research is disabled.
    ToolDispatcher(std::shared_ptr<const emergency::EmergencyIndex> index,
                   std::shared_ptr<research::ResearchClient> client,
                   std::shared_ptr<research::ResearchOrchestrator> orchestrator);

    const emergency::EmergencyIndex* emergency() const { return index_.get(); }
    // emergency_lookup, initiate_calvadi, treatment_lookup, deep_research, research_workflow.
    std::vector<std::string> names() const;

    // Runs a tool; `args` that are not an object count as an empty object.
    json::Json dispatch(std::string_view name, const json::Json& args) const;

  private:
    using Handler = std::function<json::Json(const json::Json& args)>;

    std::shared_ptr<const emergency::EmergencyIndex> index_;
    std::shared_ptr<research::ResearchClient> client_;
    std::shared_ptr<research::ResearchOrchestrator> orchestrator_;
    std::vector<std::pair<std::string, Handler>> handlers_;
};

}  // namespace calvadi::agent
