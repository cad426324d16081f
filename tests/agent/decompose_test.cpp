/*
 * Tests how decompose turns a user message into a Plan of parts, each with a query, a scaffold
 * name and an intent. With no model, the message is split by intent facets. A model is asked only
 * when a connector joins two facets. Its JSON array of proposals is then checked, and the facet
 * split is the fallback. parts_of reduces a Plan to comparable ExpectedPart values.
 * ScriptedBackend supplies queued replies and records each prompt, and TemperatureRecorder adds
 * the temperature it is not given.
 */
#include "agent/decompose.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/scripted_backend/scripted_backend.h"

namespace calvadi::agent {
namespace {

using testing::ScriptedBackend;

// Only the research set offers deep_research and research_workflow. The cases below show this
// decides whether research gets a part of its own or folds into the treatment part.
const std::set<std::string> OFFLINE_TOOLS = {"emergency_lookup", "initiate_calvadi",
                                             "treatment_lookup"};
const std::set<std::string> RESEARCH_TOOLS = {"emergency_lookup", "initiate_calvadi",
                                              "treatment_lookup", "deep_research",
                                              "research_workflow"};

// What a test expects of one part: its query, its scaffold's name and its intent.
struct ExpectedPart {
    std::string query;
    std::string scaffold;
    std::string intent;
    // The defaulted equality lets EXPECT_EQ compare whole vectors of parts, and the operator<<
    // below prints each part when a comparison fails.
    bool operator==(const ExpectedPart&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ExpectedPart& part) {
    return out << "{" << part.query << " | " << part.scaffold << " | " << part.intent << "}";
}

// Only query, scaffold name and intent are kept, so the comparisons ignore any other field of Part
// and its scaffold.
std::vector<ExpectedPart> parts_of(const Plan& plan) {
    std::vector<ExpectedPart> parts;
    for (const Part& part : plan.parts) {
        parts.push_back({part.query, part.scaffold.name, part.intent});
    }
    return parts;
}

// The source values expected below are "single", "facets" and "heuristic". The model tests add
// "llm".
struct PlanCase {
    const char* label;
    std::string message;
    std::set<std::string> tools;
    std::string source;
    std::vector<ExpectedPart> parts;
};

TEST(DecomposeFacets, SplitsByIntentFacetWithoutAModel) {
    const std::string prices = "hospital prices for stroke treatment";
    const std::string mixed = "stroke treatment costs and the latest research";
    const std::string asks = "treatment for stroke and the nearest hospital, and what does it cost";
    // Facets that land on the same scaffold are merged, and their intents are joined with ", ".
    // For example, "hospital prices" yields one facility part with intent "locations, prices",
    // placed before treatment because it appears first in the message.
    const PlanCase cases[] = {
        {"one facet stays single",
         "how do I treat a burn",
         OFFLINE_TOOLS,
         "single",
         {{"how do I treat a burn", "treatment", "treatment"}}},
        {"two facets, no connector: ordered by first appearance",
         prices,
         OFFLINE_TOOLS,
         "facets",
         {{prices, "facility", "locations, prices"}, {prices, "treatment", "treatment options"}}},
        {"facets sharing a scaffold share one part",
         "I feel unsure where to go",
         OFFLINE_TOOLS,
         "single",
         {{"I feel unsure where to go", "general", "general"}}},
        {"offline: research folds into the treatment part",
         mixed,
         OFFLINE_TOOLS,
         "heuristic",
         {{mixed, "treatment", "treatment options, research"}, {mixed, "facility", "prices"}}},
        {"research agent: research is its own part",
         mixed,
         RESEARCH_TOOLS,
         "heuristic",
         {{mixed, "treatment", "treatment options"},
          {mixed, "facility", "prices"},
          {mixed, "research", "research"}}},
        {"a facet whose tools are not offered is skipped",
         prices,
         {"treatment_lookup"},
         "single",
         {{prices, "treatment", "treatment"}}},
        {"connector and facets but no model",
         asks,
         OFFLINE_TOOLS,
         "heuristic",
         {{asks, "treatment", "treatment options"}, {asks, "facility", "locations, prices"}}},
    };
    for (const PlanCase& c : cases) {
        // Both trailing arguments are null, so no model can be consulted and only the facet rules
        // shape the plan.
        const Plan plan = decompose(c.message, c.tools, nullptr, nullptr);
        EXPECT_EQ(plan.source, c.source) << c.label;
        EXPECT_EQ(parts_of(plan), c.parts) << c.label;
        // multipart() is expected to be true exactly when the plan holds more than one part.
        EXPECT_EQ(plan.multipart(), c.parts.size() > 1) << c.label;
    }
}

// In these cases "plus" and ";" count as connectors. "and" inside "Andover" does not, because a
// connector must be a whole word. A connector with only one facet, or a model reported
// unavailable, also leads to no call.
TEST(DecomposeFacets, AsksTheModelOnlyForAConnectorAcrossTwoFacets) {
    struct Case {
        const char* label;
        std::string message;
        bool available;
        bool asked;
    };
    const Case cases[] = {
        {"connector across facets", "hospital costs plus stroke treatment", true, true},
        {"a semicolon is a connector", "hospital costs; stroke treatment", true, true},
        {"two facets, no connector", "hospital prices for stroke treatment", true, false},
        {"connector words only count whole", "hospital costs for stroke treatment in Andover", true,
         false},
        {"connector, one facet", "how do I treat a burn, and quickly", true, false},
        {"model not available", "hospital costs plus stroke treatment", false, false},
    };
    for (const Case& c : cases) {
        ScriptedBackend model;
        model.set_available(c.available);
        // A reply is queued in every case, so calls() alone shows whether decompose asked. A
        // source of "llm" confirms the reply was used.
        model.push(R"(["Hospital costs for stroke", "Stroke treatment steps"])");
        const Plan plan = decompose(c.message, OFFLINE_TOOLS, &model, nullptr);
        EXPECT_EQ(model.calls(), c.asked ? 1u : 0u) << c.label;
        EXPECT_EQ(plan.source == "llm", c.asked) << c.label;
    }
}

// Records the temperature of each request, which the scripted model does not keep.
class TemperatureRecorder : public ScriptedBackend {
  public:
    // The temperature is recorded before delegating, so the scripted reply and the prompt record
    // stay those of ScriptedBackend.
    std::string generate(const std::string& prompt, const std::vector<std::string>& stop,
                         int max_tokens, double temperature) override {
        temperatures.push_back(temperature);
        return ScriptedBackend::generate(prompt, stop, max_tokens, temperature);
    }
    std::vector<double> temperatures;
};

// The model's reply must yield at least two distinct, multi-word proposals, or the plan falls back
// to the facet split with source "heuristic". Each accepted proposal becomes its own part, routed
// by its own words. Proposals are trimmed, and empty ones are dropped before the cap of four is
// applied. Only after the cap are one-word and case-insensitive duplicate proposals removed. For
// example, in [1, 2, 3.5, "Treatment for stroke", ...] the first four include three one-word
// numbers. After those are dropped, only one proposal is left, so the fallback is used.
TEST(DecomposeModelSplit, ChecksTheModelsProposals) {
    const std::string asks = "treatment for stroke and the nearest hospital, and what does it cost";
    const std::vector<ExpectedPart> facet_fallback = {{asks, "treatment", "treatment options"},
                                                      {asks, "facility", "locations, prices"}};
    const std::vector<ExpectedPart> three_asks = {
        {"Treatment for stroke", "treatment", "treatment"},
        {"Nearest hospital for stroke", "facility", "facility"},
        {"Cost of stroke care", "facility", "facility"}};
    struct Case {
        const char* label;
        ScriptedBackend::Reply reply;
        std::string source;
        std::vector<ExpectedPart> parts;
    };
    const std::vector<Case> cases = {
        {"each proposal routed on its own",
         ScriptedBackend::Reply::say(
             R"(["Treatment for stroke", "Nearest hospital for stroke", "Cost of stroke care"])"),
         "llm", three_asks},
        {"prose around the array",
         ScriptedBackend::Reply::say(
             "Sure! Here are the parts:\n[\"Treatment for stroke\",\n \"Nearest hospital for "
             "stroke\", \"Cost of stroke care\"]\nHope that helps."),
         "llm", three_asks},
        {"proposals trimmed; empty ones dropped before the cap",
         ScriptedBackend::Reply::say(
             R"(["", "   ", "  Treatment for stroke ", "Nearest hospital for stroke",
                 "Cost of stroke care", "Stroke rehab near me"])"),
         "llm",
         {three_asks[0],
          three_asks[1],
          three_asks[2],
          {"Stroke rehab near me", "facility", "facility"}}},
        {"only the first four are considered",
         ScriptedBackend::Reply::say(
             R"(["Treatment for stroke", "stroke", "Nearest hospital for stroke",
                 "Cost of stroke care", "Stroke rehab near me"])"),
         "llm", three_asks},
        {"values that are neither text nor numbers are no proposals",
         ScriptedBackend::Reply::say(
             R"([true, false, null, {"q": "a b"}, ["c d"], "Treatment for stroke",
                 "Nearest hospital for stroke"])"),
         "llm",
         {three_asks[0], three_asks[1]}},
        {"numbers are proposals (one word each) and count towards the cap",
         ScriptedBackend::Reply::say(
             R"([1, 2, 3.5, "Treatment for stroke", "Nearest hospital for stroke"])"),
         "heuristic", facet_fallback},
        {"duplicates differing in case count once",
         ScriptedBackend::Reply::say(
             R"(["Treatment for stroke", "TREATMENT FOR STROKE", " treatment for Stroke"])"),
         "heuristic", facet_fallback},
        {"one-word proposals are topics, not parts",
         ScriptedBackend::Reply::say(R"(["stroke", "stroke"])"), "heuristic", facet_fallback},
        {"a single proposal", ScriptedBackend::Reply::say(R"(["Treatment for stroke"])"),
         "heuristic", facet_fallback},
        {"no brackets",
         ScriptedBackend::Reply::say("Treatment for stroke; nearest hospital; cost of care"),
         "heuristic", facet_fallback},
        {"brackets around no JSON",
         ScriptedBackend::Reply::say("[Treatment for stroke, nearest hospital]"), "heuristic",
         facet_fallback},
        {"closing bracket before the opening one",
         ScriptedBackend::Reply::say(R"(] "Treatment for stroke", "Cost of care" [)"), "heuristic",
         facet_fallback},
        {"an object, not an array", ScriptedBackend::Reply::say(R"({"parts": 2})"), "heuristic",
         facet_fallback},
        {"the model fails", ScriptedBackend::Reply::fail("worker gone"), "heuristic",
         facet_fallback},
    };
    // The prompt is wrapped in <|im_start|>/<|im_end|> turn markers and ends with an open
    // assistant turn. The expected stop sequence is the closing marker.
    const std::string expected_prompt =
        "<|im_start|>system\n"
        "You split a user's health or emergency request into its distinct parts so each can be "
        "handled separately. Output ONLY a JSON array of short, SELF-CONTAINED sub-questions, in "
        "the order the user asked, at most 4. Each sub-question MUST repeat the shared subject "
        "(the condition and the place) so it stands on its own. If the request is really only "
        "one question, return a single-element array. Respond with JSON only \u2014 no prose, no "
        "code fences.<|im_end|>\n"
        "<|im_start|>user\n" +
        asks +
        "<|im_end|>\n"
        "<|im_start|>assistant\n";

    for (const Case& c : cases) {
        TemperatureRecorder model;
        model.push(c.reply);
        ::testing::internal::CaptureStderr();
        const Plan plan = decompose(asks, OFFLINE_TOOLS, &model, nullptr);
        const std::string logged = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(plan.source, c.source) << c.label;
        EXPECT_EQ(parts_of(plan), c.parts) << c.label;
        const auto prompts = model.prompts();
        // ASSERT_EQ returns from the whole test, so a wrong prompt count skips the remaining
        // cases.
        ASSERT_EQ(prompts.size(), 1u) << c.label;
        EXPECT_EQ(prompts[0].text, expected_prompt) << c.label;
        EXPECT_EQ(prompts[0].stop, std::vector<std::string>{"<|im_end|>"}) << c.label;
        EXPECT_EQ(prompts[0].max_tokens, 220) << c.label;
        // Exactly one request at temperature 0.1 is expected in every case, including the ones
        // that fall back.
        EXPECT_EQ(model.temperatures, std::vector<double>{0.1}) << c.label;
        EXPECT_EQ(logged, c.reply.fails ? "decompose LLM failed: worker gone\n" : "") << c.label;
    }
}

}  // namespace
}  // namespace calvadi::agent
