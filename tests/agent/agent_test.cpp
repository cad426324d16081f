#include "agent/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/llama_cpp_backend.h"
#include "agent/result_review.h"
#include "agent/tools/disclaimers.h"
#include "agent/tools/tool_schemas.h"
#include "base/json_reader.h"
#include "support/scripted_backend/scripted_backend.h"
#include "support/test_support.h"

namespace calvadi::agent {
namespace {

using emergency::EmergencyIndex;
using json::Json;
using testing::ScriptedBackend;
namespace fs = std::filesystem;

using Reply = ScriptedBackend::Reply;

std::string call(std::string_view name, const Json& args) {
    return "<tool_call>" + json::write_compact({{"name", name}, {"arguments", args}});
}

// The text after the newest focus note of a prompt: the live instruction of a step.
std::string focus_of(const std::string& prompt) {
    const std::size_t at = prompt.rfind("[FOCUS]");
    return at == std::string::npos ? std::string() : prompt.substr(at);
}

bool is_split_prompt(const ScriptedBackend::Prompt& p) {
    return p.text.find("You split a user's health or emergency request") != std::string::npos;
}
bool is_synthesis_prompt(const ScriptedBackend::Prompt& p) {
    return p.text.find("Combine the findings below") != std::string::npos;
}

// A tracer writing to its own file, read back as the list of event kinds.
class TraceFile {
  public:
    TraceFile() : tracer_(dir_.path() / "trace.jsonl", true) {}
    Tracer& tracer() { return tracer_; }
    std::vector<Json> events() const {
        std::vector<Json> out;
        std::ifstream in(dir_.path() / "trace.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse_lenient(line));
        return out;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const Json& event : events()) out.push_back(event["kind"].get<std::string>());
        return out;
    }

  private:
    testing::TempDir dir_;
    Tracer tracer_;
};

class AgentTurn : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        tools_ = std::make_unique<ToolDispatcher>(testing::default_corpus_index());
    }
    static void TearDownTestSuite() { tools_.reset(); }

    // The summary a tool gives, reviewed as the loop reviews it, for the expected answers.
    static std::string summary(const std::string& query, const std::string& tool,
                               const Json& args) {
        return filter_result(query, tool, tools_->dispatch(tool, args)).result["summary"];
    }

    static std::unique_ptr<ToolDispatcher> tools_;
};
std::unique_ptr<ToolDispatcher> AgentTurn::tools_;

const Json BURN = {{"condition", "burn"}};
const Json HOSPITAL = {{"need", "hospital"}, {"kind", "hospital"}};
const std::string TREAT_BURN = "how do I treat a burn";
const std::string NEAREST_HOSPITAL = "where is the nearest hospital";
const std::string CHAT = "tell me a joke";
const std::string STROKE_AND_HOSPITAL = "treatment for stroke and the nearest hospital";
const std::string NO_PRICES =
    "Note: the offline library lists these facilities' quality indicators but has NO prices and "
    "NO out-of-area comparison \u2014 contact a facility directly for costs.";
const std::string NOTHING_FOUND =
    "I couldn't find anything for that query in the available sources. Rephrasing with English "
    "medical terms often matches the research sources better; or turn research off for offline "
    "guidance.";

struct Misbehaviour {
    std::string name;
    std::string message;
    std::function<void(ScriptedBackend&)> script;
    std::function<std::string()> answer;
    std::string fallback;  // empty: a normal turn
    std::vector<std::string> tools;
    std::vector<std::string> kinds;
    bool research = false;
};

std::function<void(ScriptedBackend&)> replies(std::vector<Reply> script) {
    return [script](ScriptedBackend& model) {
        for (const Reply& reply : script) model.push(reply);
    };
}

// Two-part requests: each part calls its own lookup, then answers with nothing, so the part's
// answer is the tool summary; the split and synthesis replies are the row's.
std::function<void(ScriptedBackend&)> two_parts(Reply split, Reply synthesis) {
    return [split, synthesis](ScriptedBackend& model) {
        model.on([=](const ScriptedBackend::Prompt& p) -> std::optional<Reply> {
            if (is_split_prompt(p)) return split;
            if (is_synthesis_prompt(p)) return synthesis;
            if (p.phase != "gather") return Reply::say("");
            if (focus_of(p.text).find("emergency_lookup") != std::string::npos) {
                return Reply::say(call("emergency_lookup", HOSPITAL));
            }
            return Reply::say(call("treatment_lookup", {{"condition", "stroke"}}));
        });
    };
}

const std::vector<std::string> ONE_TOOL_ANSWERED = {
    "turn", "plan", "part", "model", "tool_call", "tool_result", "model", "verify", "answer"};
const std::vector<std::string> ONE_TOOL_SUMMARISED = {
    "turn", "plan", "part", "model", "tool_call", "tool_result", "model", "answer"};

TEST_F(AgentTurn, EveryScriptedMisbehaviourEndsGrounded) {
    const auto burn = [] { return summary(TREAT_BURN, "treatment_lookup", BURN); };
    const auto hospital = [] { return summary(NEAREST_HOSPITAL, "emergency_lookup", HOSPITAL); };
    const auto reminded = [](std::string text) { return text + "\n\n" + ANSWER_REMINDER; };
    const auto stroke = [] {
        return summary(STROKE_AND_HOSPITAL, "treatment_lookup", {{"condition", "stroke"}});
    };
    const auto stroke_hospital = [] {
        return summary(STROKE_AND_HOSPITAL, "emergency_lookup", HOSPITAL);
    };
    const std::string cooled = "Cool the burn under cool running water for twenty minutes.";

    const std::vector<Misbehaviour> cases = {
        {"prose in gather is recovered",
         TREAT_BURN,
         replies({Reply::say("Put butter on it"), Reply::say(cooled)}),
         [&] { return cooled + "\n\n" + ANSWER_REMINDER + "\n\n" + CLINICIAN_LINE; },
         "",
         {"treatment_lookup"},
         {"turn", "plan", "part", "model", "tool_call", "tool_result", "recover", "model", "verify",
          "answer"}},
        {"placeholder facility",
         NEAREST_HOSPITAL,
         replies({Reply::say(call("emergency_lookup", HOSPITAL)),
                  Reply::say("Try Hospital C on Somewhere Rd.")}),
         [&] { return reminded(hospital() + "\n\n" + NO_PRICES); },
         "",
         {"emergency_lookup"},
         ONE_TOOL_ANSWERED},
        {"invented price",
         NEAREST_HOSPITAL,
         replies({Reply::say(call("emergency_lookup", HOSPITAL)),
                  Reply::say("A visit there costs about $4,500 before insurance.")}),
         [&] { return reminded(hospital() + "\n\n" + NO_PRICES); },
         "",
         {"emergency_lookup"},
         ONE_TOOL_ANSWERED},
        {"invented real-sounding hospital",
         NEAREST_HOSPITAL,
         replies({Reply::say(call("emergency_lookup", HOSPITAL)),
                  Reply::say("Go to St. Brendan's Regional Medical Center, it is the closest.")}),
         [&] { return reminded(hospital() + "\n\n" + NO_PRICES); },
         "",
         {"emergency_lookup"},
         ONE_TOOL_ANSWERED},
        {"dose not in the tools",
         NEAREST_HOSPITAL,
         replies({Reply::say(call("emergency_lookup", HOSPITAL)),
                  Reply::say("While you wait for the ambulance, chew 325 mg of aspirin.")}),
         [&] { return reminded(hospital()); },
         "",
         {"emergency_lookup"},
         ONE_TOOL_ANSWERED},
        {"directive advice",
         TREAT_BURN,
         replies({Reply::say(call("treatment_lookup", BURN)),
                  Reply::say("You should take a painkiller and keep the burn under cold water.")}),
         burn,
         "",
         {"treatment_lookup"},
         ONE_TOOL_ANSWERED},
        {"template field",
         NEAREST_HOSPITAL,
         replies({Reply::say(call("emergency_lookup", HOSPITAL)),
                  Reply::say("Please head to [Hospital Name] at [Address], which is open now.")}),
         [&] { return reminded(hospital()); },
         "",
         {"emergency_lookup"},
         ONE_TOOL_ANSWERED},
        {"ungrounded citation",
         TREAT_BURN,
         replies({Reply::say(call("treatment_lookup", BURN)),
                  Reply::say("Cool the burn with cool running water for twenty minutes "
                             "(Source: Red Cross Manual).")}),
         burn,
         "",
         {"treatment_lookup"},
         ONE_TOOL_ANSWERED},
        {"tool syntax after a tool",
         TREAT_BURN,
         replies({Reply::say(call("treatment_lookup", BURN)),
                  Reply::say(R"(Let me check: {"name": "treatment_lookup", "arguments": {}})")}),
         burn,
         "",
         {"treatment_lookup"},
         ONE_TOOL_ANSWERED},
        {"tool syntax with no tool",
         CHAT,
         replies({Reply::say("[TOOL] emergency_lookup")}),
         [&] { return NOTHING_FOUND; },
         "",
         {},
         {"turn", "plan", "part", "model", "verify", "answer"}},
        {"only the status line after guidance",
         TREAT_BURN,
         replies({Reply::say(call("treatment_lookup", BURN)),
                  Reply::say("Emergency Calvadi active \u2014 12000 resources available offline. "
                             "Call 911 now.")}),
         burn,
         "",
         {"treatment_lookup"},
         ONE_TOOL_ANSWERED},
        {"same call twice",
         TREAT_BURN,
         replies({Reply::say(call("treatment_lookup", BURN)),
                  Reply::say(call("treatment_lookup", BURN))}),
         burn,
         "",
         {"treatment_lookup"},
         ONE_TOOL_SUMMARISED},
        {"a new call every step",
         TREAT_BURN,
         replies({Reply::say(call("treatment_lookup", {{"condition", "scald"}})),
                  Reply::say(call("treatment_lookup", {{"condition", "sunburn"}})),
                  Reply::say(call("treatment_lookup", {{"condition", "blister"}})),
                  Reply::say(call("treatment_lookup", BURN))}),
         burn,
         "",
         {"treatment_lookup", "treatment_lookup", "treatment_lookup", "treatment_lookup"},
         {"turn", "plan", "part", "model", "tool_call", "tool_result", "model", "tool_call",
          "tool_result", "model", "tool_call", "tool_result", "model", "tool_call", "tool_result",
          "answer"}},
        {"empty text after a tool",
         TREAT_BURN,
         replies({Reply::say(call("treatment_lookup", BURN)), Reply::say("")}),
         burn,
         "",
         {"treatment_lookup"},
         ONE_TOOL_SUMMARISED},
        {"empty text on general with no tool",
         CHAT,
         replies({Reply::say("")}),
         [] {
             return std::string(
                 "I couldn't process that. Try the direct search, or rephrase "
                 "your request.");
         },
         "empty_answer",
         {},
         {"turn", "plan", "part", "model", "answer"}},
        {"generate throws at step one",
         TREAT_BURN,
         replies({Reply::fail("worker crashed")}),
         [&] {
             return summary(TREAT_BURN, "treatment_lookup", {{"condition", TREAT_BURN}});
         },
         "empty_answer",
         {"treatment_lookup"},
         {"turn", "plan", "part", "answer"}},
        {"generate throws after a tool",
         TREAT_BURN,
         replies({Reply::say(call("treatment_lookup", BURN)), Reply::fail("worker crashed")}),
         burn,
         "",
         {"treatment_lookup"},
         {"turn", "plan", "part", "model", "tool_call", "tool_result", "answer"}},
        {"false research-disabled with research on",
         CHAT,
         replies({Reply::say("Online research is not enabled for this device.")}),
         [] {
             return std::string(
                 "Online research IS available this session \u2014 tell me the "
                 "condition in general terms and I'll pull published research "
                 "on it.");
         },
         "",
         {},
         {"turn", "plan", "part", "model", "verify", "answer"},
         true},
        {"research-disabled with research off",
         CHAT,
         replies({Reply::say("Online research is not enabled for this device.")}),
         [] { return std::string("Online research is not enabled for this device."); },
         "",
         {},
         {"turn", "plan", "part", "model", "verify", "answer"}},
        {"screen call tacked on after guidance",
         TREAT_BURN,
         replies({Reply::say(call("treatment_lookup", BURN)),
                  Reply::say(call("initiate_calvadi", {{"state", "on"}})), Reply::say("")}),
         burn,
         "",
         {"treatment_lookup", "initiate_calvadi"},
         {"turn", "plan", "part", "model", "tool_call", "tool_result", "model", "tool_call",
          "tool_result", "model", "answer"}},
        {"unknown tool and a bad k",
         TREAT_BURN,
         replies({Reply::say(call("find_doctor", {{"city", "Boston"}})),
                  Reply::say(call("treatment_lookup", {{"condition", "burn"}, {"k", "lots"}})),
                  Reply::say(call("treatment_lookup", BURN)), Reply::say("")}),
         burn,
         "",
         {"find_doctor", "treatment_lookup", "treatment_lookup"},
         {"turn", "plan", "part", "model", "tool_call", "tool_result", "model", "tool_call",
          "tool_result", "model", "tool_call", "tool_result", "model", "answer"}},
        {"synthesis with an invented dose",
         STROKE_AND_HOSPITAL,
         two_parts(Reply::say(R"(["Treatment for stroke", "Nearest hospital for stroke"])"),
                   Reply::say("For a stroke give 325 mg of aspirin at once, then go to the "
                              "nearest hospital listed above.")),
         [&] {
             return "Here's a combined answer to each part of your request:\n\n### Treatment\n" +
                    stroke() + "\n\n### Facility\n" + stroke_hospital();
         },
         "",
         {"treatment_lookup", "emergency_lookup"},
         {"turn", "plan", "part", "model", "tool_call", "tool_result", "model", "part", "model",
          "tool_call", "tool_result", "model", "synthesis", "answer"}},
        {"split into one-word parts",
         STROKE_AND_HOSPITAL,
         two_parts(Reply::say(R"(["stroke", "stroke"])"), Reply::fail("worker crashed")),
         [&] {
             return "Here's a combined answer to each part of your request:\n\n### Treatment "
                    "options\n" +
                    stroke() + "\n\n### Locations\n" + stroke_hospital();
         },
         "",
         {"treatment_lookup", "emergency_lookup"},
         {"turn", "plan", "part", "model", "tool_call", "tool_result", "model", "part", "model",
          "tool_call", "tool_result", "model", "synthesis", "answer"}},
    };

    for (const Misbehaviour& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend model;
        c.script(model);
        TraceFile trace;
        Agent agent(model, *tools_, c.research ? research_tool_schemas() : offline_tool_schemas(),
                    c.research, {}, &trace.tracer());
        const Json turn = agent.respond(c.message);

        EXPECT_EQ(turn["answer"], c.answer());
        EXPECT_EQ(turn.value("fallback", ""), c.fallback);
        std::vector<std::string> tools;
        for (const Json& entry : turn["tool_calls"]) tools.push_back(entry["name"]);
        EXPECT_EQ(tools, c.tools);
        EXPECT_EQ(trace.kinds(), c.kinds);
        const bool looked_up = std::any_of(tools.begin(), tools.end(), [](const auto& t) {
            return t == "treatment_lookup" || t == "emergency_lookup";
        });
        if (looked_up) {
            EXPECT_NE(turn["answer"].get<std::string>().find("911"), std::string::npos);
        }
    }
}

TEST_F(AgentTurn, WithoutAModelTheLookupScaffoldsStillAnswer) {
    struct Case {
        std::string message;
        std::string hint;
        std::string tool;  // empty: no tool runs
        Json args;
        std::string intent;  // of the one section, empty for none
        std::string answer;  // empty: the tool's summary
    };
    const std::string unavailable =
        "The local assistant model isn't available, so I can't chat right now \u2014 but the "
        "direct search still works fully offline.";
    const std::vector<Case> cases = {
        {TREAT_BURN, "ready", "treatment_lookup", {{"condition", TREAT_BURN}}, "treatment", ""},
        {NEAREST_HOSPITAL,
         "ready",
         "emergency_lookup",
         {{"need", NEAREST_HOSPITAL}},
         "nearby options",
         ""},
        {"Initiate Calvadi", "ready", "initiate_calvadi", {{"state", "on"}}, "", ""},
        {"close the emergency screen",
         "ready",
         "initiate_calvadi",
         {{"state", "off"}},
         "",
         "Calvadi closed."},
        {CHAT, "no Hermes model file found \u2014 run: calvadi --fetch-model", "", nullptr, "",
         unavailable + " To enable the assistant: no Hermes model file found \u2014 run: "
                       "calvadi --fetch-model"},
        {CHAT, "ready", "", nullptr, "", unavailable},
        {CHAT, "", "", nullptr, "", unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " / " + c.hint);
        ScriptedBackend model;
        model.set_available(false);
        model.set_status_hint(c.hint);
        TraceFile trace;
        Agent agent(model, *tools_, std::nullopt, false, {}, &trace.tracer());
        const Json turn = agent.respond(c.message);

        EXPECT_EQ(turn["fallback"], "model_unavailable");
        EXPECT_EQ(model.calls(), 0u);
        EXPECT_EQ(trace.kinds(), (std::vector<std::string>{"turn", "answer"}));
        if (c.tool.empty()) {
            EXPECT_EQ(turn["answer"], c.answer);
            EXPECT_EQ(turn["tool_calls"], Json::array());
            EXPECT_EQ(turn["calvadi_sections"], Json::array());
            continue;
        }
        const Json result = tools_->dispatch(c.tool, c.args);
        ASSERT_EQ(turn["tool_calls"].size(), 1u);
        EXPECT_EQ(turn["tool_calls"][0]["name"], c.tool);
        EXPECT_EQ(turn["tool_calls"][0]["arguments"], c.args);
        EXPECT_EQ(turn["tool_calls"][0]["result"], result);
        EXPECT_EQ(turn["answer"], c.answer.empty() ? result["summary"] : Json(c.answer));
        if (c.intent.empty()) {
            EXPECT_EQ(turn["calvadi_sections"], Json::array());
        } else {
            EXPECT_EQ(turn["calvadi"], result["query"]);
            EXPECT_EQ(turn["calvadi_sections"],
                      Json::array({{{"intent", c.intent}, {"query", result["query"]}}}));
        }
    }
}

TEST(PostRules, SafetyLinesAreAppendedOnlyWhenMissing) {
    const ToolLog treatment = {{"treatment_lookup", Json::object(), Json::object()}};
    const ToolLog facility = {{"emergency_lookup", Json::object(), Json::object()}};
    const ToolLog research = {{"deep_research", Json::object(), Json::object()}};
    const ToolLog screen = {{"initiate_calvadi", Json::object(), Json::object()}};
    const std::string reminder = std::string("\n\n") + ANSWER_REMINDER;
    const std::string clinician = std::string("\n\n") + CLINICIAN_LINE;
    struct Case {
        std::string answer;
        ToolLog log;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Call 911 and ask a clinician.", treatment, "Call 911 and ask a clinician."},
        {"Cool it.", treatment, "Cool it." + reminder + clinician},
        {"Dial 112; see a DOCTOR.", treatment, "Dial 112; see a DOCTOR."},
        {"Two hospitals nearby.", facility, "Two hospitals nearby." + reminder},
        {"Studies found X.", research, std::string("Studies found X.\n\n") + RESEARCH_DISCLAIMER},
        {"This is investigational.", research, "This is investigational."},
        {"Screen opened.", screen, "Screen opened."},
        {"Hello.", {}, "Hello."},
    };
    for (const Case& c : cases) EXPECT_EQ(apply_post_rules(c.answer, c.log), c.expected);
}

TEST(AgentLimits, SettingsAreClampedToTheLoopsBounds) {
    struct Case {
        std::int64_t steps, parts, gaps;
        std::int64_t want_steps, want_parts, want_gaps;
    };
    for (const Case& c : std::vector<Case>{
             {0, 0, 1, 4, 4, 1}, {9, 2, 0, 6, 2, 0}, {-3, -1, -2, 4, 4, 0}, {1, 1, 3, 1, 1, 3}}) {
        config::AgentSettings settings;
        settings.steps = c.steps;
        settings.max_parts = c.parts;
        settings.gap_close = c.gaps;
        const AgentLimits limits = agent_limits(settings);
        EXPECT_EQ(limits.steps, c.want_steps);
        EXPECT_EQ(limits.max_parts, c.want_parts);
        EXPECT_EQ(limits.gap_close, c.want_gaps);
    }
}

TEST_F(AgentTurn, ThePromptCarriesFocusCardHistoryWindowAndMemory) {
    ScriptedBackend model({call("treatment_lookup", BURN), "", call("treatment_lookup", BURN), ""});
    TraceFile trace;
    Agent agent(model, *tools_, std::nullopt, false, {}, &trace.tracer());
    SessionStore store;
    const std::string old_turn = "an older question that must not be fed";
    const std::string long_turn(5000, 'x');
    agent.respond(
        TREAT_BURN,
        {{"user", old_turn}, {"system", "not chat"}, {"assistant", ""}, {"assistant", long_turn}},
        store.get("tab"));

    const auto prompts = model.prompts();
    ASSERT_EQ(prompts.size(), 2u);
    const std::string& first = prompts[0].text;
    EXPECT_NE(first.find(long_turn), std::string::npos);
    EXPECT_EQ(first.find(old_turn), std::string::npos);
    EXPECT_EQ(first.find("not chat"), std::string::npos);
    EXPECT_EQ(first.find("CONVERSATION MEMORY"), std::string::npos);
    EXPECT_EQ(prompts[0].user_message, TREAT_BURN);
    EXPECT_EQ(prompts[0].phase, "gather");
    EXPECT_NE(focus_of(first).find("TOOL USAGE GUIDE \u2014 treatment_lookup"), std::string::npos);
    EXPECT_EQ(prompts[1].phase, "verify");
    EXPECT_EQ(focus_of(prompts[1].text).find("TOOL USAGE GUIDE"), std::string::npos);
    EXPECT_EQ(prompts[0].stop, STOPS);

    // A short history within the budget is fed whole, oldest first.
    agent.respond(TREAT_BURN, {{"user", "first"}, {"assistant", "second"}}, store.get("tab"));
    const std::string next = model.prompts()[2].text;
    EXPECT_LT(next.find("first"), next.find("second"));
    EXPECT_NE(next.find("CONVERSATION MEMORY \u2014 information already gathered"),
              std::string::npos);
    EXPECT_NE(next.find("- [treatment] From the offline first-aid library:"), std::string::npos);
}

TEST_F(AgentTurn, TheModelReadsAFacilityLookupsCompactView) {
    ScriptedBackend model({call("emergency_lookup", HOSPITAL), ""});
    Tracer quiet({}, false);
    Agent agent(model, *tools_, std::nullopt, false, {}, &quiet);
    const Json turn = agent.respond(NEAREST_HOSPITAL);

    const Json& result = turn["tool_calls"][0]["result"];
    ASSERT_TRUE(result.contains("llm_view"));
    const std::string fed = model.prompts().at(1).text;
    const std::string response = fed.substr(fed.rfind("<tool_response>"));
    EXPECT_NE(response.find(json::write_utf8(
                  {{"name", "emergency_lookup"}, {"content", result["llm_view"]}})),
              std::string::npos);
    EXPECT_EQ(response.find("\"results\""), std::string::npos);
}

TEST_F(AgentTurn, ALaterTurnReusesTheWorkingSetUntilReset) {
    ScriptedBackend model;
    model.on([](const ScriptedBackend::Prompt& p) -> std::optional<Reply> {
        return Reply::say(p.phase == "gather" ? call("treatment_lookup", BURN) : "");
    });
    SessionStore store;
    const auto reused = [&](const std::string& session) {
        TraceFile trace;
        Agent agent(model, *tools_, std::nullopt, false, {}, &trace.tracer());
        agent.respond(TREAT_BURN, {}, store.get(session));
        const auto kinds = trace.kinds();
        return std::count(kinds.begin(), kinds.end(), "reuse");
    };
    EXPECT_EQ(reused("a"), 0);
    EXPECT_EQ(reused("a"), 1);
    EXPECT_EQ(store.get("a")->turns.load(), 2);
    EXPECT_EQ(reused("b"), 0);  // conversations do not share results
    EXPECT_EQ(store.reset("a"), 2);
    EXPECT_EQ(reused("a"), 0);
}

TEST_F(AgentTurn, TurnsOfOneConversationQueueAndOthersOverlap) {
    // Each generation waits briefly for another to begin: if two turns can run at once, the
    // highest number of generations in flight shows it.
    const auto most_in_flight = [&](const std::string& first, const std::string& second) {
        std::mutex mutex;
        std::condition_variable changed;
        int inside = 0;
        int most = 0;
        ScriptedBackend model;
        model.on([&](const ScriptedBackend::Prompt&) -> std::optional<Reply> {
            std::unique_lock lock(mutex);
            most = std::max(most, ++inside);
            changed.notify_all();
            changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return inside > 1; });
            --inside;
            return Reply::say("Hello there, how can I help you with anything today at all?");
        });
        SessionStore store;
        Agent agent(model, *tools_);
        std::thread a([&] { agent.respond(CHAT, {}, store.get(first)); });
        std::thread b([&] { agent.respond(CHAT, {}, store.get(second)); });
        a.join();
        b.join();
        EXPECT_EQ(store.get(first)->turns.load() +
                      (first == second ? 0 : store.get(second)->turns.load()),
                  2);
        return most;
    };
    EXPECT_EQ(most_in_flight("same", "same"), 1);
    EXPECT_EQ(most_in_flight("one", "two"), 2);
}

TEST(AgentGap, AnEmptyLookupIsRetriedOnceWithTheRefinedQuery) {
    const Json hospital = {{"memory_id", "mercy"},
                           {"kind", "hospital"},
                           {"name", "Mercy Hospital"},
                           {"text", "hospital emergency room"},
                           {"city", "Duluth"}};
    const std::shared_ptr<const EmergencyIndex> index = testing::index_of({hospital});
    const ToolDispatcher tools(index);
    const std::string question = "where is the nearest shelter";
    for (const std::int64_t passes : {1, 0}) {
        SCOPED_TRACE(passes);
        ScriptedBackend model;
        model.on([](const ScriptedBackend::Prompt& p) -> std::optional<Reply> {
            if (p.phase != "gather") return Reply::say("");
            if (p.user_message.starts_with("facility: ")) {
                return Reply::say(call("emergency_lookup", HOSPITAL));
            }
            return Reply::say(call("emergency_lookup", {{"need", "shelter"}, {"kind", "shelter"}}));
        });
        TraceFile trace;
        AgentLimits limits;
        limits.gap_close = passes;
        Agent agent(model, tools, std::nullopt, false, limits, &trace.tracer());
        const Json turn = agent.respond(question);

        const auto kinds = trace.kinds();
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "part"), 1 + passes);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "gap"), passes);
        const std::string answer = turn["answer"];
        if (passes == 1) {
            EXPECT_NE(answer.find("Mercy Hospital"), std::string::npos) << answer;
            EXPECT_EQ(model.prompts().back().user_message, "facility: " + question);
        } else {
            EXPECT_TRUE(answer.starts_with("No matches for 'shelter'.")) << answer;
        }
        EXPECT_NE(answer.find("911"), std::string::npos);
    }
}

// The real backend and worker protocol, with a worker that follows a script instead of a model.
TEST_F(AgentTurn, ThroughTheModelWorkerAndWhenItDies) {
    const testing::ScopedEnv worker("CALVADI_MODEL_WORKER", SCRIPTED_WORKER);
    testing::TempDir dir;
    LlamaCppSettings settings;
    settings.context = 512;
    settings.accept_timeout_s = 10;
    settings.load_timeout_s = 10;
    settings.gen_timeout_s = 30;

    const Json found = filter_result(NEAREST_HOSPITAL, "emergency_lookup",
                                     tools_->dispatch("emergency_lookup", HOSPITAL))
                           .result;
    const std::string name = found["results"][0]["name"];
    const std::string relayed = "The closest hospital the local index lists is " + name + ".";
    const std::string lookup =
        json::write_compact({{"match", ""}, {"reply", call("emergency_lookup", HOSPITAL)}});
    const std::string at_verify = "The tool results directly above are your source";

    const std::vector<std::pair<std::string, std::string>> runs = {
        {json::write_compact({{"match", at_verify}, {"reply", relayed}}),
         relayed + "\n\n" + ANSWER_REMINDER},
        {json::write_compact({{"match", at_verify}, {"action", "abort"}}),
         found["summary"].get<std::string>() + "\n\n" + ANSWER_REMINDER},
    };
    for (const auto& [verify_rule, answer] : runs) {
        SCOPED_TRACE(verify_rule);
        LlamaCppBackend backend(dir.write("model.gguf", verify_rule + "\n" + lookup), settings);
        TraceFile trace;
        Agent agent(backend, *tools_, std::nullopt, false, {}, &trace.tracer());
        const Json turn = agent.respond(NEAREST_HOSPITAL);
        EXPECT_EQ(turn["answer"], answer);
        EXPECT_FALSE(turn.contains("fallback"));
        ASSERT_EQ(turn["tool_calls"].size(), 1u);
        EXPECT_EQ(turn["tool_calls"][0]["arguments"], HOSPITAL);
    }
}

// The offline benchmark's questions: every one is answered with no model, by the lookup of the
// scaffold it routes to wherever that scaffold has one.
TEST_F(AgentTurn, EveryOfflineBenchmarkQuestionIsAnsweredByItsLookup) {
    LlamaCppBackend no_model(std::nullopt);
    Tracer quiet({}, false);
    Agent agent(no_model, *tools_, std::nullopt, false, {}, &quiet);
    const std::set<std::string> offered = {"emergency_lookup", "initiate_calvadi",
                                           "treatment_lookup"};
    std::ifstream in(fs::path(CALVADI_SOURCE_DIR) / "tests/fixtures/agent/turn_questions.jsonl");
    std::size_t asked = 0;
    std::size_t looked_up = 0;
    for (std::string line; std::getline(in, line); ++asked) {
        const std::string question = json::parse_lenient(line)["question"];
        SCOPED_TRACE(question);
        const Json turn = agent.respond(question);
        EXPECT_FALSE(turn["answer"].get<std::string>().empty());
        const std::string scaffold = route(question, offered, &agent.registry()).name;
        const std::string lookup = scaffold == "treatment"  ? "treatment_lookup"
                                   : scaffold == "facility" ? "emergency_lookup"
                                                            : "";
        if (lookup.empty()) {
            EXPECT_EQ(turn["tool_calls"], Json::array());
            continue;
        }
        ASSERT_EQ(turn["tool_calls"].size(), 1u);
        EXPECT_EQ(turn["tool_calls"][0]["name"], lookup);
        EXPECT_NE(turn["answer"].get<std::string>().find("911"), std::string::npos);
        ++looked_up;
    }
    EXPECT_GE(looked_up, 40u);  // the set's treatment and facility questions
    EXPECT_EQ(asked, 60u);
}

}  // namespace
}  // namespace calvadi::agent
