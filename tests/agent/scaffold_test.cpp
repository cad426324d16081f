/*
 * Checks the scaffold table, the mapping from tools to scaffolds, the routing thresholds each
 * encoder backend uses, the router that picks a scaffold for a message and the tools on offer, and
 * the phase tracker that follows a scaffold through tool calls. Routing is tested first with
 * keywords alone by passing a null index. It is then tested with StubIndex, which always returns
 * one fixed nearest tool and confidence and records the text and candidate set it was given. That
 * record lets a test check both the chosen scaffold and whether the index was consulted at all.
 * PhaseState tests feed tool names in order and read the resulting phase.
 */
#include "agent/scaffold.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/tool_registry.h"
#include "encoder/lexical_encoder.h"

namespace calvadi::agent {
namespace {

// Only RESEARCH_TOOLS offers deep_research and research_workflow, so only it lets the router pick
// the research scaffold; under OFFLINE_TOOLS the same research message falls through to treatment.
const std::set<std::string> OFFLINE_TOOLS = {"emergency_lookup", "initiate_calvadi",
                                             "treatment_lookup"};
const std::set<std::string> RESEARCH_TOOLS = {"deep_research", "emergency_lookup",
                                              "initiate_calvadi", "research_workflow",
                                              "treatment_lookup"};

// A nearest-tool search that always answers one chosen tool and confidence, and remembers what it
// was asked.
class StubIndex final : public ToolIndex {
  public:
    // Thresholds default to the global SEMANTIC_OVERRIDE and SEMANTIC_MIN, and the boundary cases
    // in the semantic routing test (0.35 against 0.34, 0.16 against 0.15) sit on either side of
    // those defaults.
    StubIndex(std::optional<std::string> tool, double confidence,
              RoutingThresholds thresholds = {SEMANTIC_OVERRIDE, SEMANTIC_MIN})
        : tool_(std::move(tool)), confidence_(confidence), thresholds_(thresholds) {}

    bool ready() const override { return is_ready; }
    // Only the latest call is kept. A null candidate set is recorded as nullopt, and asked_text
    // stays empty until the first call, which is how tests prove the index was never asked.
    NearestTool nearest(std::string_view text, const std::set<std::string>* among) const override {
        asked_text = std::string(text);
        asked_among = among != nullptr ? std::optional(*among) : std::nullopt;
        return {tool_, confidence_};
    }
    RoutingThresholds thresholds() const override { return thresholds_; }

    // Public so a test can make the index report itself not ready and check that the router then
    // skips it.
    bool is_ready = true;
    // Mutable because nearest is a const override yet must record what it was asked.
    mutable std::optional<std::string> asked_text;
    mutable std::optional<std::set<std::string>> asked_among;

  private:
    std::optional<std::string> tool_;
    double confidence_;
    RoutingThresholds thresholds_;
};

// expected_tools keeps its order, research_workflow before deep_research, and needs_tool and
// medical are independent flags: control needs a tool but is not medical.
TEST(Scaffold, TableAndToolMapping) {
    const Scaffold& research = scaffold_named("research");
    EXPECT_EQ(research.expected_tools,
              (std::vector<std::string>{"research_workflow", "deep_research"}));
    EXPECT_TRUE(research.needs_tool && research.medical);
    EXPECT_TRUE(scaffold_named("control").needs_tool);
    EXPECT_FALSE(scaffold_named("control").medical);
    EXPECT_TRUE(scaffold_named("facility").medical);
    // An unknown name does not fail; it yields the general scaffold, which expects no tools.
    EXPECT_EQ(scaffold_named("no such scaffold").name, "general");
    EXPECT_TRUE(scaffold_named("general").expected_tools.empty());

    const std::vector<std::pair<const char*, const char*>> tools = {
        {"emergency_lookup", "facility"},
        {"treatment_lookup", "treatment"},
        {"deep_research", "research"},
        {"research_workflow", "research"},
        {"initiate_calvadi", "control"}};
    for (const auto& [tool, scaffold] : tools) {
        // ASSERT stops this iteration on a null result so the dereference on the next line never
        // runs on nullptr.
        ASSERT_NE(scaffold_for_tool(tool), nullptr) << tool;
        EXPECT_EQ(scaffold_for_tool(tool)->name, scaffold) << tool;
    }
    // A tool that no scaffold expects maps to nullptr rather than to general.
    EXPECT_EQ(scaffold_for_tool("weather"), nullptr);
}

// Exact double equality holds because each backend's thresholds are fixed constants; onnx uses
// 0.35 and 0.16, and lexical takes its values from the lexical encoder's own constants.
TEST(Scaffold, ThresholdsBelongToTheEncoder) {
    EXPECT_EQ(routing_thresholds("onnx").semantic_override, 0.35);
    EXPECT_EQ(routing_thresholds("onnx").semantic_min, 0.16);
    EXPECT_EQ(routing_thresholds("lexical").semantic_override, encoder::LEXICAL_SEMANTIC_OVERRIDE);
    EXPECT_EQ(routing_thresholds("lexical").semantic_min, encoder::LEXICAL_SEMANTIC_MIN);
}

TEST(Route, KeywordsAlone) {
    struct Case {
        const char* message;
        const std::set<std::string>* tools;
        const char* expected;
    };
    const std::set<std::string> lookups = {"emergency_lookup", "treatment_lookup"};
    const std::set<std::string> treatment_only = {"treatment_lookup"};
    const std::set<std::string> emergency_only = {"emergency_lookup"};
    // Traced examples: "initiate calvadi now" goes to control only when initiate_calvadi is
    // offered and to general under lookups. "latest research on epilepsy treatment" is research
    // with RESEARCH_TOOLS but treatment with OFFLINE_TOOLS, because "treat" is a prefix keyword
    // that matches "treatment". "how to treat a burn at the hospital" goes to facility, so a place
    // request beats a treatment hit.
    const std::vector<Case> cases = {
        {"initiate calvadi now", &OFFLINE_TOOLS, "control"},
        {"Initiate Calvadi, my dog was hit by a car", &OFFLINE_TOOLS, "control"},
        {"initiate calvadi now", &lookups, "general"},
        {"how do I treat a burn", &OFFLINE_TOOLS, "treatment"},
        {"where is the nearest hospital for a stroke", &OFFLINE_TOOLS, "facility"},
        {"my dog was hit by a car", &OFFLINE_TOOLS, "facility"},
        {"latest research on epilepsy treatment", &RESEARCH_TOOLS, "research"},
        {"latest research on epilepsy treatment", &OFFLINE_TOOLS, "treatment"},
        // Research wins a tie with treat and loses to more treat hits.
        {"first aid: how to treat and bandage a wound, see the study", &RESEARCH_TOOLS,
         "treatment"},
        {"haircut appointment", &OFFLINE_TOOLS, "general"},
        {"severe allergic reaction what should i do", &OFFLINE_TOOLS, "treatment"},
        {"burns on his arm", &OFFLINE_TOOLS, "facility"},
        {"how to treat a burn at the hospital", &OFFLINE_TOOLS, "facility"},
        {"what do i do about a bee sting", &OFFLINE_TOOLS, "treatment"},
        {"how do i get there", &OFFLINE_TOOLS, "general"},
        // Prefix keywords take any ending; whole keywords need a boundary after them too.
        {"BLEEDING from the knee", &OFFLINE_TOOLS, "facility"},
        {"the severity of it", &OFFLINE_TOOLS, "facility"},
        {"cuts on my leg", &OFFLINE_TOOLS, "facility"},
        {"her leg hurts", &OFFLINE_TOOLS, "general"},
        {"closest ER please", &OFFLINE_TOOLS, "facility"},
        {"sunburn", &OFFLINE_TOOLS, "general"},
        // Word boundaries are Unicode: a letter outside ASCII joins the word.
        {"\xc3\xbc"
         "cut",
         &OFFLINE_TOOLS, "general"},
        {"\xe2\x80\x94"
         "cut",
         &OFFLINE_TOOLS, "facility"},
        // The apostrophe and hyphen are matched as written.
        {"he can't breathe", &emergency_only, "facility"},
        {"he can\xe2\x80\x99t breathe", &emergency_only, "general"},
        {"first-aid for a sprain", &OFFLINE_TOOLS, "treatment"},
        // A family counts only when its tool is offered.
        {"nearest hospital", &treatment_only, "general"},
        {"sprained ankle, what should i do", &treatment_only, "treatment"},
        {"sprained ankle", &treatment_only, "general"},
        // A life-threatening situation goes to the treatment lookup and its urgent guide, unless
        // the request asks for a place or the treatment lookup is not offered.
        {"he can't breathe", &OFFLINE_TOOLS, "treatment"},
        {"bleeding badly", &treatment_only, "treatment"},
        {"i want to end my life tonight", &OFFLINE_TOOLS, "treatment"},
        {"where is the nearest hospital, he can't breathe", &OFFLINE_TOOLS, "facility"},
        {"he got shot and is bleeding badly", &OFFLINE_TOOLS, "facility"},
    };
    // With a null index only keyword matching decides, so every case here is independent of any
    // encoder.
    for (const Case& c : cases) {
        EXPECT_EQ(route(c.message, *c.tools, nullptr).name, c.expected) << c.message;
    }
}

// "burns on his arm" is a lone weak facility hit. A treatment_lookup pick at 0.35 or more
// overrules it, while 0.34, an agreeing emergency_lookup pick or no pick leave facility. Strong or
// acute hits ignore even 0.99. Where no keyword hits, a pick counts from 0.16 up (0.15 gives
// general), and a pick outside the offered tools, such as weather_lookup, is ignored.
TEST(Route, SemanticPickOverrulesOnlyALoneWeakHit) {
    struct Case {
        const char* message;
        std::optional<std::string> tool;
        double confidence;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"burns on his arm", "treatment_lookup", 0.35, "treatment"},
        {"burns on his arm", "treatment_lookup", 0.34, "facility"},
        {"burns on his arm", "emergency_lookup", 0.99, "facility"},
        {"burns on his arm", std::nullopt, 0.0, "facility"},
        {"my dog was hit by a car", "treatment_lookup", 0.99, "facility"},
        {"where is the nearest hospital for a stroke", "treatment_lookup", 0.99, "facility"},
        {"my arm looks weird after the fall", "treatment_lookup", 0.16, "treatment"},
        {"my arm looks weird after the fall", "treatment_lookup", 0.15, "general"},
        {"somewhere to sleep tonight", "emergency_lookup", 0.16, "facility"},
        {"somewhere to sleep tonight", "weather_lookup", 0.9, "general"},
        {"somewhere to sleep tonight", std::nullopt, 0.0, "general"},
    };
    for (const Case& c : cases) {
        // Each case gets its own index with the default thresholds, so no recorded call carries
        // over between cases.
        const StubIndex index(c.tool, c.confidence);
        EXPECT_EQ(route(c.message, OFFLINE_TOOLS, &index).name, c.expected)
            << c.message << " at " << c.confidence;
    }
}

// The index is asked with the original casing, and its candidates are the offered tools minus
// initiate_calvadi: the control scaffold is not medical, so with RESEARCH_TOOLS four of the five
// names remain.
TEST(Route, AsksTheIndexForMedicalToolsWithTheMessageAsTyped) {
    const StubIndex index("treatment_lookup", 0.5);
    route("Burns on his ARM", RESEARCH_TOOLS, &index);
    EXPECT_EQ(index.asked_text, "Burns on his ARM");
    EXPECT_EQ(index.asked_among, (std::set<std::string>{"deep_research", "emergency_lookup",
                                                        "research_workflow", "treatment_lookup"}));

    // Acute events and strong hits never consult it.
    const StubIndex untouched("treatment_lookup", 0.99);
    // "he was stabbed" is an acute event and "nearest hospital for a stroke" a strong hit; both
    // are settled before the index would be asked.
    route("he was stabbed", OFFLINE_TOOLS, &untouched);
    route("nearest hospital for a stroke", OFFLINE_TOOLS, &untouched);
    EXPECT_FALSE(untouched.asked_text.has_value());
}

TEST(Route, ThresholdsComeFromTheIndex) {
    const RoutingThresholds strict = {0.5, 0.3};
    const StubIndex weak("treatment_lookup", 0.45, strict);
    EXPECT_EQ(route("burns on his arm", OFFLINE_TOOLS, &weak).name, "facility");
    const StubIndex strong("treatment_lookup", 0.5, strict);
    EXPECT_EQ(route("burns on his arm", OFFLINE_TOOLS, &strong).name, "treatment");
    const StubIndex unsure("treatment_lookup", 0.25, strict);
    EXPECT_EQ(route("my arm looks weird", OFFLINE_TOOLS, &unsure).name, "general");
}

// A not-ready index is never called, so asked_text stays empty and the keyword pick stands even at
// 0.99.
TEST(Route, AnIndexThatIsNotReadyLeavesTheKeywordPick) {
    StubIndex index("treatment_lookup", 0.99);
    index.is_ready = false;
    EXPECT_EQ(route("burns on his arm", OFFLINE_TOOLS, &index).name, "facility");
    EXPECT_FALSE(index.asked_text.has_value());
}

// A scaffold that expects tools starts in gather and waits for a tool. Only one of its expected
// tools moves it to verify; an unexpected one such as emergency_lookup under treatment changes
// nothing. Later tools never move it back. General expects no tools, so it starts in answer and
// stays there.
TEST(PhaseState, MovesOnlyOnAnExpectedTool) {
    struct Case {
        const char* scaffold;
        std::vector<std::string> tools_run;
        const char* phase;
        bool expects_tool;
    };
    const std::vector<Case> cases = {
        {"treatment", {}, "gather", true},
        {"treatment", {"emergency_lookup"}, "gather", true},
        {"treatment", {"treatment_lookup"}, "verify", false},
        {"treatment", {"treatment_lookup", "emergency_lookup"}, "verify", false},
        {"facility", {"initiate_calvadi", "emergency_lookup"}, "verify", false},
        {"research", {"deep_research"}, "verify", false},
        {"control", {"initiate_calvadi"}, "verify", false},
        {"general", {}, "answer", false},
        {"general", {"treatment_lookup"}, "answer", false},
    };
    for (const Case& c : cases) {
        PhaseState phase(scaffold_named(c.scaffold));
        for (const std::string& tool : c.tools_run) phase.advance_on_tool(tool);
        EXPECT_EQ(phase.phase(), c.phase) << c.scaffold << " after " << c.tools_run.size();
        EXPECT_EQ(phase.expects_tool_before_answer(), c.expects_tool) << c.scaffold;
    }

    // A scaffold that needs a tool but expects none has nothing to wait for.
    PhaseState empty(Scaffold{"odd", {}, true, false});
    // The starting phase follows from the empty expected_tools list, not from needs_tool.
    EXPECT_EQ(empty.phase(), "answer");
    EXPECT_FALSE(empty.expects_tool_before_answer());
}

}  // namespace
}  // namespace calvadi::agent
