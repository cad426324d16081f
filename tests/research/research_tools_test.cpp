// The agent's two research tools through the dispatcher: off they answer "research_disabled" and
// send nothing; on, deep_research and research_workflow run against the research stand-in, and
// personal details in the model's arguments never reach it.
#include "agent/tools/research_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/tools/disclaimers.h"
#include "agent/tools/tool_dispatcher.h"
#include "research/deep_research.h"
#include "research/orchestrator.h"
#include "support/research_api_service.h"
#include "support/research_client_options.h"

namespace calvadi::research {
namespace {

namespace fs = std::filesystem;
using testing::ResearchApiService;

// These are real packs from the source tree, so the recogniser that the Rig turns on can load them
// and the scrub does not fail.
const fs::path PACKS = fs::path(CALVADI_SOURCE_DIR) / "data" / "deid";

// A research-enabled dispatcher whose client and orchestrator talk to the stand-in; the
// recogniser is on, as it is by default.
struct Rig {
    // One Deidentifier is shared by the client and the orchestrator, so both tools scrub arguments
    // the same way.
    Rig()
        : deid(std::make_shared<Deidentifier>(
              DeidOptions{.ner_enabled = true, .model = "", .packs_dir = PACKS})),
          client(std::make_shared<ResearchClient>(
              testing::research_client_options(service),
              deid)),
          orchestrator(std::make_shared<ResearchOrchestrator>(
              nullptr, client, deid, OrchestratorOptions{.backoff_s = 0.05, .deadline_s = 10})),
          tools(nullptr, client, orchestrator) {}

    // Every query parameter value the stand-in received, in one text.
    std::string sent() const {
        // Only query values are gathered, one per line, so a test can search everything that was
        // sent for a single word.
        std::string all;
        for (const auto& request : service.requests()) {
            for (const auto& [name, value] : request.query) all += value + "\n";
        }
        return all;
    }

    // Declared first, so it is constructed before the client's initialiser passes it to
    // research_client_options.
    ResearchApiService service;
    std::shared_ptr<Deidentifier> deid;
    std::shared_ptr<ResearchClient> client;
    std::shared_ptr<ResearchOrchestrator> orchestrator;
    agent::ToolDispatcher tools;
};

TEST(ResearchTools, WithoutResearchComponentsBothAnswerDisabled) {
    // Built from a single null argument, with no client or orchestrator, so both research tools
    // answer disabled.
    const agent::ToolDispatcher offline(nullptr);
    EXPECT_EQ(offline.dispatch("deep_research", {{"condition", "asthma"}}),
              agent::deep_research_disabled());
    EXPECT_EQ(offline.dispatch("research_workflow", {{"condition", "asthma"}}),
              agent::research_workflow_disabled());
    // The disabled answer comes before any argument check, so even null arguments get
    // "research_disabled".
    EXPECT_EQ(offline.dispatch("research_workflow", Json())["error"], "research_disabled");
    // Both research tools stay listed when off, after the three other tools.
    EXPECT_EQ(offline.names(),
              (std::vector<std::string>{"emergency_lookup", "initiate_calvadi", "treatment_lookup",
                                        "deep_research", "research_workflow"}));
}

TEST(ResearchTools, DeepResearchForwardsToTheQuickSearch) {
    Rig rig;
    const Json found = rig.tools.dispatch(
        "deep_research", {{"condition", "asthma"}, {"intervention", "montelukast"}});
    ASSERT_FALSE(found.contains("error")) << found.dump();
    ASSERT_FALSE(found["results"].empty());
    const std::string summary = found["summary"];
    // rfind at position 0 checks that the summary starts with this text.
    EXPECT_EQ(summary.rfind("Research literature for 'asthma' / montelukast:", 0), 0u);
    EXPECT_NE(summary.find(agent::RESEARCH_DISCLAIMER), std::string::npos);
    // The model's view holds only the summary, not the records.
    EXPECT_EQ(found["llm_view"], Json({{"summary", summary}}));
    EXPECT_NE(rig.sent().find("asthma"), std::string::npos);

    // The same search made directly gives the same records: the handler adds nothing.
    EXPECT_EQ(deep_research(rig.client.get(), "asthma", "montelukast")["results"],
              found["results"]);
}

TEST(ResearchTools, ResearchWorkflowRunsTheOrchestratorAndAddsItsView) {
    Rig rig;
    Json result = rig.tools.dispatch("research_workflow", {{"condition", "asthma"}});
    ASSERT_FALSE(result.contains("error")) << result.dump();
    EXPECT_FALSE(result["findings"].empty());
    EXPECT_EQ(result["disclaimer"], agent::RESEARCH_DISCLAIMER);
    EXPECT_EQ(result["synthesis"].get<std::string>().rfind(agent::RESEARCH_SYNTHESIS_HEADER, 0),
              0u);
    EXPECT_FALSE(rig.service.requests().empty());

    const Json view = result["llm_view"];
    EXPECT_EQ(view["n_findings"], result["findings"].size());
    EXPECT_EQ(view["audit_id"], result["audit_id"]);
    // With llm_view removed, recomputing it from the result gives the same view, so the dispatcher
    // derives it from the orchestrator's result alone.
    result.erase("llm_view");
    EXPECT_EQ(view, ResearchOrchestrator::llm_view(result));
}

TEST(ResearchTools, BadArgumentsFailTheToolAndSendNothing) {
    Rig rig;
    // A numeric condition is rejected, and the message carries the tool name as a prefix.
    const Json workflow = rig.tools.dispatch("research_workflow", {{"condition", 7}});
    EXPECT_EQ(workflow, Json({{"error", "research_workflow failed: condition must be text"}}));
    const Json quick = rig.tools.dispatch("deep_research", Json::array({"asthma"}));
    EXPECT_EQ(quick, Json({{"error", "deep_research failed: arguments must be a JSON object"}}));
    // Neither bad call reached the service.
    EXPECT_TRUE(rig.service.requests().empty());
}

TEST(ResearchTools, PersonalDetailsInTheArgumentsNeverLeave) {
    Rig rig;
    // A name, an age and a city sit inside the condition text.
    const Json args = {{"condition", "Robert Kowalski is 69 and his legs swell, we live in Toledo"},
                       {"intervention", "diuretics"}};
    for (const char* tool : {"deep_research", "research_workflow"}) {
        SCOPED_TRACE(tool);
        // Clearing the log for each tool means each tool's requests are checked on their own.
        rig.service.clear_log();
        const Json result = rig.tools.dispatch(tool, args);
        EXPECT_FALSE(result.contains("error")) << result.dump();
        const std::string sent = rig.sent();
        // Something was sent, so the checks below cannot pass on an empty log.
        EXPECT_FALSE(sent.empty());
        for (const char* detail : {"Robert", "Kowalski", "69", "Toledo"}) {
            EXPECT_EQ(sent.find(detail), std::string::npos) << detail << " was sent:\n" << sent;
        }
    }
}

}  // namespace
}  // namespace calvadi::research
