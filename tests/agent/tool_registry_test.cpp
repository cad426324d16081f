/*
 * Tests ToolRegistry, which keeps the tool schemas, renders a usage card per tool and, given a
 * text encoder, answers nearest-tool queries with a confidence and the encoder's routing
 * thresholds. Without an encoder it is not ready and finds nothing, yet it still lists names and
 * renders cards. A schema without a built-in usage card gets a plain card from its description,
 * and schemas without a usable name are dropped. The encoder tests share one lexical encoder. The
 * last test checks that racing first reads build one index and agree exactly with a registry read
 * from a single thread.
 */
#include "agent/tool_registry.h"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/tool_schemas.h"
#include "encoder/text_encoder.h"

namespace calvadi::agent {
namespace {

using json::Json;

// The search resumes one character past each match, so overlapping hits count: "aaa" holds "aa"
// twice. The tests use it to count bullet lines.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(ToolRegistry, WithoutAnEncoderIsNotReadyButRendersCards) {
    const ToolRegistry registry(offline_tool_schemas(), nullptr);
    EXPECT_FALSE(registry.ready());
    // With no encoder, nearest answers no name and a confidence of 0 instead of failing.
    const NearestTool nearest = registry.nearest("my arm is bleeding badly");
    EXPECT_FALSE(nearest.name.has_value());
    EXPECT_EQ(nearest.confidence, 0.0);
    // Without an encoder the registry falls back to the global default thresholds.
    EXPECT_EQ(registry.thresholds().semantic_override, SEMANTIC_OVERRIDE);
    EXPECT_EQ(registry.thresholds().semantic_min, SEMANTIC_MIN);

    // Names come back in schema order, not sorted.
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"emergency_lookup", "initiate_calvadi",
                                                          "treatment_lookup"}));
    const std::string treatment = registry.card("treatment_lookup");
    // The registry's card is exactly render_card applied to the built-in usage card, so the
    // registry adds nothing of its own.
    EXPECT_EQ(treatment, render_card("treatment_lookup", usage_cards().at("treatment_lookup")));
    EXPECT_EQ(treatment.rfind("TOOL USAGE GUIDE — treatment_lookup\n  purpose: ", 0), 0U);
    // Each rule and each example is one line that starts with a newline, four spaces and a dash.
    EXPECT_EQ(count_of(treatment, "\n    - "), 6U);  // three rules, three examples
    EXPECT_NE(treatment.find(R"({"condition":"stroke"}   (you resolved "it" = stroke)"),
              std::string::npos);
    EXPECT_NE(treatment.find(R"(for it?"}   (never pass the question))"), std::string::npos);

    // Only the tools the registry holds have a card.
    EXPECT_EQ(registry.card("deep_research"), "");
    // Asking for a tool the registry does not hold returns an empty string rather than throwing.
    EXPECT_EQ(registry.card("no_such_tool"), "");
}

// The expected text fixes the layout: a header line, fields indented two spaces, bullets indented
// four, and no trailing newline.
TEST(ToolRegistry, RenderedCards) {
    EXPECT_EQ(render_card("initiate_calvadi", usage_cards().at("initiate_calvadi")),
              "TOOL USAGE GUIDE — initiate_calvadi\n"
              "  purpose: Open or close the full-screen offline emergency screen.\n"
              "  call: {\"name\":\"initiate_calvadi\",\"arguments\":{\"state\":\"on|off\"}}\n"
              "  argument rules:\n"
              "    - state = 'on' to open, 'off' to close.\n"
              "  examples:\n"
              "    - User: \"Initiate Calvadi\" -> {\"state\":\"on\"}\n"
              "  returns: The new screen state.");

    const std::string emergency =
        render_card("emergency_lookup", usage_cards().at("emergency_lookup"));
    EXPECT_NE(emergency.find("\n  argument rules:\n    - need = the specific thing sought"),
              std::string::npos);
    EXPECT_NE(emergency.find("\n    - location = a city name or 'lat,lon'; carry it over"),
              std::string::npos);
    EXPECT_NE(emergency.find("\n  examples:\n    - User: \"nearest hospital for a stroke in SF\""),
              std::string::npos);
    EXPECT_NE(emergency.find("\n    - User: \"emergency vet for my dog\" -> "), std::string::npos);
    EXPECT_EQ(count_of(emergency, "\n    - "), 6U);  // four rules, two examples
    EXPECT_NE(emergency.find("\n  returns: Ranked facilities"), std::string::npos);

    // Only call and five examples are set: the empty purpose, rules and returns produce no lines,
    // and the examples are cut to the first three.
    UsageCard many;
    many.call = "{}";
    many.examples = {"one", "two", "three", "four", "five"};
    EXPECT_EQ(render_card("t", many),
              "TOOL USAGE GUIDE — t\n  call: {}\n  examples:\n    - one\n    - two\n    - three");
}

// The schema without a name and the one with an empty name are dropped, while weather_lookup and
// bare_tool follow the built-in tools in input order. Their cards show purpose only when a
// description exists, and the call line uses {...} for the arguments.
TEST(ToolRegistry, SchemaWithoutACardGetsAPlainCard) {
    std::vector<Json> schemas = offline_tool_schemas();
    schemas.push_back({{"type", "function"},
                       {"name", "weather_lookup"},
                       {"description", "Look up the weather."}});
    schemas.push_back({{"type", "function"}, {"description", "a schema with no name"}});
    schemas.push_back({{"type", "function"}, {"name", ""}});
    schemas.push_back({{"type", "function"}, {"name", "bare_tool"}});
    const ToolRegistry registry(schemas, nullptr);

    EXPECT_EQ(registry.names(),
              (std::vector<std::string>{"emergency_lookup", "initiate_calvadi", "treatment_lookup",
                                        "weather_lookup", "bare_tool"}));
    EXPECT_EQ(registry.card("weather_lookup"),
              "TOOL USAGE GUIDE — weather_lookup\n"
              "  purpose: Look up the weather.\n"
              "  call: {\"name\":\"weather_lookup\",\"arguments\":{...}}");
    EXPECT_EQ(registry.card("bare_tool"),
              "TOOL USAGE GUIDE — bare_tool\n  call: {\"name\":\"bare_tool\",\"arguments\":{...}}");
}

// The built-in lexical encoder: the default on a machine without the sentence model.
class ToolRegistryWithEncoder : public ::testing::Test {
  protected:
    // The function-local static is built once on first use and shared by every test in this
    // fixture; the first test asserts its backend is lexical before relying on it.
    static const encoder::TextEncoder& lexical() {
        static const encoder::TextEncoder encoder(std::nullopt);
        return encoder;
    }
};

TEST_F(ToolRegistryWithEncoder, NearestAmongChosenTools) {
    ASSERT_EQ(lexical().backend(), "lexical");
    // With an encoder, the thresholds are the ones routing_thresholds gives for that encoder's
    // backend.
    const ToolRegistry registry(research_tool_schemas(), &lexical());
    ASSERT_TRUE(registry.ready());
    EXPECT_EQ(registry.thresholds().semantic_override,
              routing_thresholds("lexical").semantic_override);
    EXPECT_EQ(registry.thresholds().semantic_min, routing_thresholds("lexical").semantic_min);

    const std::string text = "where is the nearest hospital emergency room";
    const NearestTool closest = registry.nearest(text);
    ASSERT_EQ(closest.name, "emergency_lookup");
    EXPECT_GT(closest.confidence, 0.0);
    EXPECT_LE(closest.confidence, 1.0);

    const std::set<std::string> treatment_only = {"treatment_lookup"};
    // Limiting the candidates to treatment_lookup returns that tool even though it scores below
    // the unrestricted best.
    const NearestTool restricted = registry.nearest(text, &treatment_only);
    EXPECT_EQ(restricted.name, "treatment_lookup");
    EXPECT_LT(restricted.confidence, closest.confidence);

    const std::set<std::string> absent = {"weather_lookup"};
    // A candidate set naming only tools the registry lacks yields no name at all.
    EXPECT_FALSE(registry.nearest(text, &absent).name.has_value());
    EXPECT_EQ(registry.nearest("initiate calvadi, open the emergency screen").name,
              "initiate_calvadi");
    EXPECT_EQ(registry.nearest("clinical trials and studies on investigational therapy").name,
              "deep_research");
}

TEST_F(ToolRegistryWithEncoder, AnEmptyRegistryIsNotReady) {
    // An empty schema list leaves nothing to index, so the registry is not ready even with an
    // encoder.
    const ToolRegistry registry({}, &lexical());
    EXPECT_FALSE(registry.ready());
    EXPECT_FALSE(registry.nearest("bleeding").name.has_value());
}

// Every request thread may be the first to read the registry: the index is built once and all
// of them see it whole.
TEST_F(ToolRegistryWithEncoder, ConcurrentFirstReadsShareOneBuild) {
    const std::vector<std::string> texts = {"my arm is bleeding badly", "nearest vet for my cat",
                                            "open the emergency screen", "how to treat a burn"};
    // The reference registry is read from one thread only, and its answers are the expected values
    // for every racing thread.
    const ToolRegistry reference(offline_tool_schemas(), &lexical());
    std::vector<NearestTool> expected;
    for (const std::string& text : texts) expected.push_back(reference.nearest(text));

    // Each round builds a fresh registry so that every round has a new race for the first read.
    for (int round = 0; round < 10; ++round) {
        const ToolRegistry registry(offline_tool_schemas(), &lexical());
        constexpr int THREADS = 8;
        // Every thread calls arrive_and_wait, so none queries until all eight have arrived, which
        // makes their first reads overlap.
        std::latch start(THREADS);
        std::vector<std::vector<NearestTool>> seen(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // t is captured by value, so each thread appends only to its own slot of seen and no
            // vector is shared between writers.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (const std::string& text : texts) seen[t].push_back(registry.nearest(text));
            });
        }
        // Threads are joined before seen is read, so all results are complete and visible.
        for (std::thread& thread : threads) thread.join();
        ASSERT_TRUE(registry.ready());
        for (int t = 0; t < THREADS; ++t) {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                EXPECT_EQ(seen[t][i].name, expected[i].name) << texts[i];
                // Exact double equality holds only if every thread used the same single build as
                // the reference.
                EXPECT_EQ(seen[t][i].confidence, expected[i].confidence) << texts[i];
            }
        }
    }
}

}  // namespace
}  // namespace calvadi::agent
