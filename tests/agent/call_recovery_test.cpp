/*
 * Exercises call recovery, which runs the tool a phase still expects when the model answered in
 * prose instead of calling it. canon turns tool arguments into a string key that ignores key
 * order. extract_location takes decimal coordinates from the message or from the newest user entry
 * that has them. maybe_recover takes the phase, the message, a dispatch function, the calls
 * already made and a RecoveryContext, builds arguments, dispatches once and returns the call with
 * its result and key. RecordingDispatch captures dispatched calls, and the last test uses the real
 * ToolDispatcher on the default corpus.
 */
#include "agent/call_recovery.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/tool_dispatcher.h"
#include "emergency/emergency_index.h"
#include "support/test_support.h"

namespace calvadi::agent {
namespace {

using json::Json;

TEST(CallRecoveryCanon, SortsKeysAtEveryLevelAndEscapesNonAscii) {
    struct Case {
        const char* label;
        Json args;
        std::string expected;
    };
    const Case cases[] = {
        {"nested keys out of order", Json::parse(R"({"b": 1, "a": {"d": 2, "c": 3}})"),
         R"({"a": {"c": 3, "d": 2}, "b": 1})"},
        {"objects inside an array", Json::parse(R"({"z": [{"y": true, "x": null}], "k": 5.0})"),
         R"({"k": 5.0, "z": [{"x": null, "y": true}]})"},
        {"non-ASCII text", Json{{"need", "caf\u00e9 \u2014 \U0001F691"}},
         R"({"need": "caf\u00e9 \u2014 \ud83d\ude91"})"},
        {"absent arguments", Json(nullptr), "{}"},
        {"empty object", Json::object(), "{}"},
    };
    for (const Case& c : cases) EXPECT_EQ(canon(c.args), c.expected) << c.label;

    // Differently ordered inputs give one key, which is what lets a repeated call be recognised.
    // Letter case still counts.
    EXPECT_EQ(canon(Json::parse(R"({"b": 1, "a": {"d": 2, "c": 3}})")),
              canon(Json::parse(R"({"a": {"c": 3, "d": 2}, "b": 1})")));
    EXPECT_NE(canon({{"need", "vet"}}), canon({{"need", "Vet"}}));
}

TEST(CallRecoveryCanon, TextThatIsNotUtf8StillGivesAStableKey) {
    // Four bytes, the last a lone 0xE9 that is not valid UTF-8. The key must not throw, must
    // repeat exactly and must keep that byte distinct from the text without it.
    const Json broken = {{"need", std::string("caf\xe9", 4)}};
    std::string key;
    ASSERT_NO_THROW(key = canon(broken));
    EXPECT_EQ(key, canon(broken));
    EXPECT_NE(key, canon({{"need", "caf"}}));
}

// Coordinates in the message win. Otherwise the newest user entry that has coordinates is used,
// skipping newer entries without any and every assistant entry. Any white space, including tab and
// no-break space, is removed around the comma, only the first pair counts, and numbers without a
// decimal point do not qualify.
TEST(CallRecoveryLocation, MessageFirstThenNewestUserEntry) {
    const std::vector<ChatMessage> history = {
        {"user", "I am at 40.71,-74.00"},
        {"assistant", "Stay where you are. 51.50, -0.12 is not where you are."},
        {"user", "we moved to 37.77, -122.41 an hour ago"},
        {"user", "my friend is hurt"},
    };
    struct Case {
        const char* label;
        std::string message;
        std::vector<ChatMessage> history;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"message wins over history", "hospital near 34.05 , -118.24 please", history,
         "34.05,-118.24"},
        {"newest user entry that has coordinates", "nearest hospital", history, "37.77,-122.41"},
        {"assistant entries are not the user's position",
         "nearest hospital",
         {{"user", "hi"}, {"assistant", "51.50, -0.12"}},
         ""},
        {"white space of any kind is removed",
         "at -33.8688,\t\u00a0151.2093",
         {},
         "-33.8688,151.2093"},
        {"first of several in one message", "12.5,45.25 or 13.5,46.25", {}, "12.5,45.25"},
        {"whole numbers are not coordinates", "37, -122", {}, ""},
        {"a place name is left to the tools", "nearest hospital in San Francisco", {}, ""},
        {"nothing anywhere", "", {}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extract_location(c.message, c.history), c.expected) << c.label;
    }
}

// A dispatch function that records every call and answers with a fixed result.
struct RecordingDispatch {
    // The calls are stored in dispatch order, so a test can check how many tool runs happened and
    // with what arguments.
    std::vector<std::pair<std::string, Json>> calls;
    // The returned function captures this, so the RecordingDispatch must outlive every call made
    // through it.
    DispatchFn fn() {
        return [this](const std::string& name, const Json& args) {
            calls.emplace_back(name, args);
            return Json{{"summary", "ran " + name}};
        };
    }
};

// Builds the phase for a named scaffold and, if ran is given, advances it as if that tool had just
// run.
PhaseState phase_for(std::string_view scaffold, std::optional<std::string_view> ran = {}) {
    PhaseState phase(scaffold_named(scaffold));
    if (ran) phase.advance_on_tool(*ran);
    return phase;
}

// When the context holds coordinates, the whole message becomes the need and the coordinates
// become the location, even when they came from history. Otherwise a pet or injury frame rewrites
// the need and adds a kind, and "in <place>" is split off into the location. A treatment request
// is passed whole as the condition, and a control request opens the screen.
TEST(CallRecovery, RunsTheExpectedToolWithArgumentsFromTheRequest) {
    const std::string at_coordinates = "I think I need a hospital, we are at 37.77, -122.41";
    struct Case {
        const char* label;
        std::string scaffold;
        std::string message;
        std::vector<ChatMessage> history;
        std::string tool;
        Json arguments;
    };
    const std::vector<Case> cases = {
        {"facility: coordinates in the query, no extraction tried",
         "facility",
         "emergency vet for my dog near 37.77, -122.41",
         {},
         "emergency_lookup",
         {{"need", "emergency vet for my dog near 37.77, -122.41"}, {"location", "37.77,-122.41"}}},
        {"facility: coordinates from an earlier user message",
         "facility",
         "emergency vet for my dog in Austin",
         {{"user", at_coordinates}},
         "emergency_lookup",
         {{"need", "emergency vet for my dog in Austin"}, {"location", "37.77,-122.41"}}},
        {"facility: pet and place extracted",
         "facility",
         "emergency vet for my dog in Austin",
         {},
         "emergency_lookup",
         {{"need", "emergency vet for my dog \u2014 emergency veterinary animal hospital"},
          {"kind", "veterinary"},
          {"location", "Austin"}}},
        {"facility: injury frame extracted",
         "facility",
         "I got shot near Fresno",
         {},
         "emergency_lookup",
         {{"need", "gunshot wound trauma emergency hospital"},
          {"kind", "hospital"},
          {"location", "Fresno"}}},
        {"facility: the place is split off the need",
         "facility",
         "where is the closest hospital in Dayton",
         {},
         "emergency_lookup",
         {{"need", "where is the closest hospital"}, {"location", "Dayton"}}},
        {"facility: nothing to extract",
         "facility",
         "where is the nearest hospital",
         {},
         "emergency_lookup",
         {{"need", "where is the nearest hospital"}}},
        {"treatment: the whole request is the condition",
         "treatment",
         "how do I treat a burn on my arm",
         {},
         "treatment_lookup",
         {{"condition", "how do I treat a burn on my arm"}}},
        {"control: opens the screen",
         "control",
         "open the emergency screen",
         {},
         "initiate_calvadi",
         {{"state", "on"}}},
    };
    for (const Case& c : cases) {
        RecordingDispatch dispatch;
        // Building the context from extract_location is what makes coordinates take precedence
        // over text extraction in the first two rows.
        const RecoveryContext context{extract_location(c.message, c.history)};
        const std::optional<RecoveredCall> call =
            maybe_recover(phase_for(c.scaffold), c.message, dispatch.fn(), {}, context);
        ASSERT_TRUE(call) << c.label;
        EXPECT_EQ(call->name, c.tool) << c.label;
        EXPECT_EQ(call->arguments, c.arguments) << c.label;
        EXPECT_EQ(call->result, Json({{"summary", "ran " + c.tool}})) << c.label;
        EXPECT_EQ(call->key, CallKey(c.tool, canon(c.arguments))) << c.label;
        ASSERT_EQ(dispatch.calls.size(), 1u) << c.label;
        EXPECT_EQ(dispatch.calls[0], std::make_pair(c.tool, c.arguments)) << c.label;
    }
}

// Recovery happens only while the phase still expects its tool. A phase whose expected lookup has
// run, a research or general part, or an identical call already in seen all give nothing and
// dispatch nothing. A different tool, or the same tool with other arguments, still recovers.
TEST(CallRecovery, LeavesLegitimateProseAndRepeatedCallsAlone) {
    const std::string query = "where is the nearest hospital";
    // SeenCalls holds a tool name and canon key pair, the same key recovery would build for this
    // query.
    const SeenCalls already_ran = {{"emergency_lookup", canon({{"need", query}})}};
    struct Case {
        const char* label;
        PhaseState phase;
        SeenCalls seen;
        bool recovers;
    };
    const std::vector<Case> cases = {
        {"facility after its lookup ran (verify)",
         phase_for("facility", "emergency_lookup"),
         {},
         false},
        {"facility after an unexpected tool (still gather)",
         phase_for("facility", "treatment_lookup"),
         {},
         true},
        {"research part: its tools are never recovered", phase_for("research"), {}, false},
        {"general part: no tool expected", phase_for("general"), {}, false},
        {"the same call already made", phase_for("facility"), already_ran, false},
        {"the same tool with other arguments",
         phase_for("facility"),
         {{"emergency_lookup", canon({{"need", "hospital"}})}},
         true},
    };
    for (const Case& c : cases) {
        RecordingDispatch dispatch;
        const auto call = maybe_recover(c.phase, query, dispatch.fn(), c.seen, {});
        EXPECT_EQ(call.has_value(), c.recovers) << c.label;
        EXPECT_EQ(dispatch.calls.size(), c.recovers ? 1u : 0u) << c.label;
    }
}

// Recovery through the real dispatcher on the default corpus: the lookup it runs is the one the
// model should have asked for.
TEST(CallRecovery, RecoveredLookupSearchesTheDefaultCorpus) {
    // Calls go through the real dispatcher, so the result is the lookup's actual output on the
    // default corpus index.
    const ToolDispatcher tools(testing::default_corpus_index());
    const DispatchFn dispatch = [&](const std::string& name, const Json& args) {
        return tools.dispatch(name, args);
    };

    const std::string query = "I got shot near Fresno";
    PhaseState phase(scaffold_named("facility"));
    // The query has no coordinates, so the context location is empty and the injury frame supplies
    // need, kind and location.
    const auto call = maybe_recover(phase, query, dispatch, {}, {extract_location(query, {})});
    ASSERT_TRUE(call);
    EXPECT_EQ(call->result["query"], Json({{"need", "gunshot wound trauma emergency hospital"},
                                           {"kind", "hospital"},
                                           {"location", "Fresno"}}));
    // The first hit must be a hospital in Fresno, which depends on what the default corpus
    // contains.
    ASSERT_FALSE(call->result["results"].empty());
    EXPECT_EQ(call->result["results"][0]["kind"], "hospital");
    EXPECT_EQ(call->result["results"][0]["city"], "Fresno");

    // Once the loop has recorded the call and moved on, the same prose is the answer.
    phase.advance_on_tool(call->name);
    // With the phase advanced and the call's key recorded as seen, the same prose no longer
    // triggers recovery.
    EXPECT_FALSE(maybe_recover(phase, query, dispatch, {call->key}, {}));
}

}  // namespace
}  // namespace calvadi::agent
