// Chat turns that reach the research tools, over real HTTP: a real application on loopback, the
// scripted model worker as the model, and the research stand-in in place of the four research
// services. The model calls research_workflow whatever the question; with research off that call
// answers "research_disabled" and nothing leaves, with research on it runs against the stand-in,
// and the personal details the model put in its call never reach the services.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/tools/disclaimers.h"
#include "base/files.h"
#include "support/research_api_service.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace calvadi::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing::ResearchApiService;
using testing::RunningApp;
using testing::ScopedEnv;
using testing::TempDir;

const fs::path SOURCE = CALVADI_SOURCE_DIR;
constexpr const char* TOKEN = "tok";
// Words of the note that asks the model for its final answer once the tool results are in.
constexpr const char* AT_ANSWER = "The tool results directly above are your source";
constexpr const char* QUESTION = "clinical trial research evidence for heart failure";
// A false claim the answer check refuses while research is on: the answer then falls back to the
// summary the tool gave.
constexpr const char* MODEL_ANSWER = "Sorry, online research is not enabled for this device.";

// The model's two replies: its answer once tool results are in, before that (and for the
// research planner and summary, which then fall back to their own) a research_workflow call with
// `condition`.
std::string research_script(const std::string& condition) {
    const json call = {{"name", "research_workflow"},
                       {"arguments", {{"condition", condition}, {"intervention", "diuretics"}}}};
    return json{{"match", AT_ANSWER}, {"reply", MODEL_ANSWER}}.dump() + "\n" +
           json{{"match", ""}, {"reply", "<tool_call>" + call.dump()}}.dump() + "\n";
}

// An application over the default corpus with the scripted model installed, its research
// services the stand-in, research switched on at start when `research` is.
class AgentResearch : public ::testing::Test {
  protected:
    std::unique_ptr<RunningApp> start(const std::string& script, bool research) {
        fs::create_directories(dir_.path() / "user" / "hermes");
        write_file_atomic(dir_.path() / "user" / "hermes" / "model.gguf", script);
        // The recogniser's packs, where an install keeps them.
        fs::create_directories(dir_.path() / "root" / "data");
        fs::create_directory_symlink(SOURCE / "data" / "deid",
                                     dir_.path() / "root" / "data" / "deid");
        auto running = std::make_unique<RunningApp>(
            testing::test_config(
                dir_.path(),
                {{"CALVADI_EMERGENCY_DIR", (SOURCE / "data/emergency/memory").string()},
                 {"CALVADI_PUBMED_BASE", service_.pubmed_base()},
                 {"CALVADI_EUROPEPMC_BASE", service_.europepmc_base()},
                 {"CALVADI_CTGOV_BASE", service_.ctgov_base()},
                 {"CALVADI_GDELT_BASE", service_.gdelt_base()},
                 {"CALVADI_GDELT_INTERVAL", "0"},
                 {"CALVADI_RESEARCH_HOSPITALS", "0"}}),
            TOKEN);
        running->app().research_options.client.ncbi_interval_s = 0;
        if (research) {
            const json switched = post(*running, "/settings", {{"research", true}});
            EXPECT_EQ(switched["research"], true) << switched.dump();
        }
        return running;
    }

    static json post(RunningApp& app, const std::string& path, const json& body) {
        httplib::Client client("127.0.0.1", app.port());
        client.set_read_timeout(120s);
        const auto response =
            client.Post(path, {{"X-Calvadi-Token", TOKEN}}, body.dump(), "application/json");
        EXPECT_TRUE(response);
        if (!response) return {};
        EXPECT_EQ(response->status, 200) << path << ": " << response->body;
        return json::parse(response->body);
    }

    static json ask(RunningApp& app, const std::string& message) {
        return post(app, "/agent", {{"message", message}});
    }

    // The research_workflow call of a turn, or null.
    static json workflow_call(const json& turn) {
        for (const json& call : turn["tool_calls"]) {
            if (call["name"] == "research_workflow") return call;
        }
        return nullptr;
    }

    // Every query parameter value the stand-in received, one a line.
    std::string sent() const {
        std::string all;
        for (const auto& request : service_.requests()) {
            for (const auto& [name, value] : request.query) all += value + "\n";
        }
        return all;
    }

    TempDir dir_;
    ResearchApiService service_;
    ScopedEnv worker_{"CALVADI_MODEL_WORKER", SCRIPTED_WORKER};
};

TEST_F(AgentResearch, OfflineAgentsResearchToolsAnswerDisabledAndSendNothing) {
    const auto app = start(research_script("heart failure"), /*research=*/false);
    const json turn = ask(*app, QUESTION);
    const json call = workflow_call(turn);
    ASSERT_FALSE(call.is_null()) << turn.dump();
    EXPECT_EQ(call["result"]["error"], "research_disabled") << call.dump();
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AgentResearch, ResearchWorkflowRunsAgainstTheServicesAndCarriesTheDisclaimer) {
    const auto app = start(research_script("heart failure"), /*research=*/true);
    const json turn = ask(*app, QUESTION);
    const json call = workflow_call(turn);
    ASSERT_FALSE(call.is_null()) << turn.dump();
    const json& result = call["result"];
    EXPECT_FALSE(result.contains("error")) << result.dump();
    EXPECT_FALSE(result["findings"].empty());
    EXPECT_FALSE(service_.requests().empty());
    EXPECT_NE(sent().find("heart failure"), std::string::npos) << sent();

    const std::string answer = turn["answer"];
    const std::string summary = result["llm_view"]["summary"];
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(answer.find(MODEL_ANSWER), std::string::npos) << answer;
    EXPECT_NE(answer.find(summary), std::string::npos) << answer;
    EXPECT_NE(answer.find(agent::RESEARCH_DISCLAIMER), std::string::npos) << answer;
}

TEST_F(AgentResearch, PersonalDetailsInTheModelsCallNeverReachTheServices) {
    const auto app =
        start(research_script("Robert Kowalski is 69 and his legs swell up, we live in Toledo"),
              /*research=*/true);
    const json turn = ask(*app, QUESTION);
    ASSERT_FALSE(workflow_call(turn).is_null()) << turn.dump();
    const std::string all = sent();
    ASSERT_FALSE(all.empty());
    for (const char* detail : {"Robert", "Kowalski", "69", "Toledo"}) {
        EXPECT_EQ(all.find(detail), std::string::npos) << detail << " was sent:\n" << all;
    }
}

}  // namespace
}  // namespace calvadi::server
