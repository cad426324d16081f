/*
 * Answers one chat turn. respond takes the conversation's turn mutex. run_turn then splits the
 * message into parts, and each part runs a bounded loop in run_part. In that loop the model either
 * calls tools, which run_tool serves from the session's working set or the dispatcher and then
 * filters by review, or writes prose that is checked against the part's tool log. compose passes a
 * single result straight through and hands several to synthesise, which tries the model and falls
 * back to laying the answers out deterministically. close_gaps reruns uncovered parts, and commit
 * records every part in the session. When the model cannot be used, fallback answers from at most
 * one direct tool call chosen by routing the message.
 */
#include "agent/agent.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "agent/answer_verifier.h"
#include "agent/call_recovery.h"
#include "agent/result_review.h"
#include "agent/tools/disclaimers.h"
#include "agent/tools/offline_tools.h"
#include "agent/tools/record_summary.h"
#include "agent/tools/tool_schemas.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "emergency/pattern.h"

namespace calvadi::agent {

using json::Json;

namespace {

// Sent as an extra system message ahead of the session's memory digest, and only when that digest
// is non-empty.
constexpr std::string_view MEMORY_HEADER =
    "CONVERSATION MEMORY \u2014 information already gathered for the user earlier in this "
    "conversation. Reuse it for follow-ups; don't re-call a tool for it:";
// Used when the step loop ends after tools ran but none of their results carried a summary.
constexpr std::string_view UNSUMMARISED = "I gathered some results but couldn't summarise them.";
// Appended by grounded_fallback when verification reports a fabricated facility, whether or not a
// tool summary was found.
constexpr std::string_view NO_PRICES_NOTE =
    "Note: the offline library lists these facilities' quality indicators but has NO prices and "
    "NO out-of-area comparison \u2014 contact a facility directly for costs.";
// The system prompt for merging several parts; whatever the model writes with it is still verified
// before it is used.
constexpr std::string_view SYNTHESIS_SYSTEM =
    "You are Calvadi. Combine the findings below into ONE coherent, comprehensive answer to the "
    "user's full request. Open with a one-line summary, then address each part clearly (a short "
    "'### ' heading per part is fine). Ground EVERY statement in the findings \u2014 do NOT add "
    "facts, steps, doses, figures, or facility names that are not present. Keep the source "
    "names. Neutral and non-directive; never recommend a specific choice.";
// Opens the deterministic merge, which is used when synthesis fails or its text fails
// verification.
constexpr std::string_view SYNTHESIS_OPENING =
    "Here's a combined answer to each part of your request:";
// Passed to generate together with a temperature of 0.2, so the merge is bounded and close to
// deterministic.
constexpr int SYNTHESIS_MAX_TOKENS = 720;
// Counted in UTF-8 characters, not bytes, because utf8_first_chars does the cutting.
constexpr std::size_t TRACE_SUMMARY_CHARS = 200;

// Tools whose summary only reports a screen state: never the substance of an answer.
bool is_status_only(std::string_view tool) { return tool == "initiate_calvadi"; }

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// What the model reads of a result: its compact view when it has one.
const Json& fed_view(const Json& result) {
    // Only an object that has an "llm_view" key is swapped for that view; arrays, strings and
    // objects without the key are returned as they are.
    if (result.is_object()) {
        if (const auto view = result.find("llm_view"); view != result.end()) return *view;
    }
    return result;
}

std::string without_turn_end(std::string text) {
    // Every occurrence is removed, not only a trailing one. The search restarts after each erase,
    // and the trim then drops any whitespace left at the edges.
    for (std::size_t at; (at = text.find(IM_END)) != std::string::npos;) {
        text.erase(at, IM_END.size());
    }
    return std::string(trim(text));
}

// The newest non-status summary in the log, as the model was shown it (a research workflow's
// summary is in its compact view); a status call tacked on after real guidance must not replace
// it. The newest status summary serves only when nothing else is there.
std::string last_substantive_summary(const ToolLog& log) {
    // Holds the newest status-only summary, which is returned only when no substantive summary
    // exists.
    std::string status;
    // Walks from newest to oldest. For a log of [treatment_lookup with summary A, initiate_calvadi
    // with summary S] it returns A; for a log holding only the initiate_calvadi entry it returns
    // S; with no summaries at all it returns "".
    for (auto entry = log.rbegin(); entry != log.rend(); ++entry) {
        std::string summary = field(fed_view(entry->result), "summary");
        if (summary.empty()) continue;
        if (!is_status_only(entry->name)) return summary;
        if (status.empty()) status = std::move(summary);
    }
    return status;
}

// User and assistant turns, newest kept first, within the character budget; the newest turn is
// always kept whole.
std::vector<ChatMessage> history_window(const std::vector<ChatMessage>& history) {
    // With the 4000-character budget and turns of 3000, 800 and 500 characters, newest first, the
    // running totals are 3000 (kept), 3800 (kept) and 4300 (stop), so two turns survive.
    std::vector<ChatMessage> kept;
    std::size_t total = 0;
    for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
        // System or tool turns and empty turns are skipped and do not count against the budget.
        if ((entry->role != "user" && entry->role != "assistant") || entry->content.empty()) {
            continue;
        }
        total += utf8_length(entry->content);
        // The !kept.empty() test lets a single newest turn longer than the budget through whole.
        // The walk stops at the first overflow, so older, shorter turns are not tried.
        if (total > HISTORY_BUDGET && !kept.empty()) break;
        kept.push_back({entry->role, entry->content});
    }
    // The turns were collected newest first; reversing restores chronological order for the
    // prompt.
    std::reverse(kept.begin(), kept.end());
    return kept;
}

// Logs each call with its full result, not the compact view the model was fed.
Json tool_log_json(const ToolLog& log) {
    Json entries = Json::array();
    for (const ToolLogEntry& entry : log) {
        entries.push_back(
            {{"name", entry.name}, {"arguments", entry.arguments}, {"result", entry.result}});
    }
    return entries;
}

// The fields of every turn result, in the order the route returns them.
Json turn_result(std::string answer, const ToolLog& log, Json calvadi, Json sections,
                 Json research) {
    // Builds the five keys every answer carries; callers may then add "parts" or "fallback".
    return Json{{"answer", std::move(answer)},
                {"tool_calls", tool_log_json(log)},
                {"calvadi", std::move(calvadi)},
                {"calvadi_sections", std::move(sections)},
                {"research", std::move(research)}};
}

std::string first_line(const std::string& text) {
    // With no newline, find returns npos and substr keeps the whole text.
    const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    return std::string(utf8_first_chars(line, TRACE_SUMMARY_CHARS));
}

// "off" when a word of the message is one that closes the emergency screen.
std::string screen_state_asked(std::string_view message) {
    // Compiled once. Each run of word characters is lower-cased and looked up in SCREEN_OFF_WORDS;
    // any hit means "off", and no hit, including an empty message, means "on".
    static const emergency::Pattern word(R"(\w+)", emergency::Pattern::Case::Sensitive);
    for (const std::string_view found : word.matches(message)) {
        if (std::find(SCREEN_OFF_WORDS.begin(), SCREEN_OFF_WORDS.end(), to_lower(found)) !=
            SCREEN_OFF_WORDS.end()) {
            return "off";
        }
    }
    return "on";
}

double now_seconds() {
    using namespace std::chrono;
    // Seconds since the epoch as a double; commit stores it as the session's last activity time.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

const std::vector<PostRule>& post_rules() {
    // Built once and applied in this order. Text appended by an earlier rule is part of the answer
    // that later rules search for their markers.
    static const std::vector<PostRule> rules = {
        {{"emergency_lookup", "treatment_lookup"}, {"911", "112"}, ANSWER_REMINDER},
        {{"treatment_lookup"}, {"clinician", "doctor", "medical professional"}, CLINICIAN_LINE},
        {{"deep_research", "research_workflow"},
         {"investigational", "research literature", "not approved"},
         RESEARCH_DISCLAIMER},
    };
    return rules;
}

std::string apply_post_rules(std::string answer, const ToolLog& tool_log) {
    // For each rule that applies, appends its text once. With treatment_lookup in the log and an
    // answer lacking "911", "112" and any clinician word, both ANSWER_REMINDER and CLINICIAN_LINE
    // are appended.
    for (const PostRule& rule : post_rules()) {
        const bool tool_ran = std::any_of(tool_log.begin(), tool_log.end(), [&](const auto& e) {
            return std::find(rule.tools.begin(), rule.tools.end(), e.name) != rule.tools.end();
        });
        if (!tool_ran) continue;
        // Lower-cased again for every rule so that earlier appends are seen. The markers are
        // written in lower case, which makes the match case-insensitive.
        const std::string lowered = to_lower(answer);
        const bool marked = std::any_of(rule.markers.begin(), rule.markers.end(),
                                        [&](const std::string& m) { return contains(lowered, m); });
        if (!marked) answer += "\n\n" + rule.text;
    }
    return answer;
}

AgentLimits agent_limits(const config::AgentSettings& settings) {
    AgentLimits limits;
    // Zero or a negative value means the default of 4; otherwise the value is capped at MAX_STEPS,
    // so 10 becomes 6. max_parts has no upper cap.
    limits.steps = settings.steps <= 0 ? 4 : std::min(settings.steps, MAX_STEPS);
    limits.max_parts = settings.max_parts <= 0 ? 4 : settings.max_parts;
    // A negative value becomes 0, which disables gap closing; session_max_steps is kept at 1 or
    // more.
    limits.gap_close = std::max<std::int64_t>(settings.gap_close, 0);
    limits.session_max_steps = std::max<std::int64_t>(settings.session_max_steps, 1);
    return limits;
}

// What one part accumulates while it runs.
struct Agent::PartRun {
    // Holds a reference to the session state, so it must not outlive the turn; it exists only
    // inside one run_part call.
    PartRun(std::string part_label, std::string part_query, SessionState& conversation)
        : label(std::move(part_label)), query(std::move(part_query)), state(conversation) {}

    std::string label;
    std::string query;
    SessionState& state;
    ToolLog log;
    // Query echoes from tool results, kept in first-seen order without duplicates; they become the
    // part's calvadi and calvadi_sections.
    std::vector<Json> lookup_queries;
    std::vector<std::string> lookup_keys;  // canonical forms of lookup_queries
    // The newest non-empty "results" array from an error-free deep_research call; a later such
    // call replaces it.
    Json research = nullptr;
    // Call keys already made in this part; a repeat is skipped, and a step made only of repeats
    // ends the loop.
    SeenCalls seen;

    void record(std::string name, Json arguments, Json result) {
        // absorb runs first because the name and result are moved into the log afterwards.
        absorb(name, result);
        log.push_back({std::move(name), std::move(arguments), std::move(result)});
    }

    void absorb(const std::string& name, const Json& result) {
        if (!result.is_object()) return;
        const auto query_echo = result.find("query");
        // The echo is skipped when it is null or empty, whether an empty string, array or object;
        // two echoes with the same canonical form count once.
        if (query_echo != result.end() && !query_echo->is_null() && !query_echo->empty()) {
            std::string key = canon(*query_echo);
            if (std::find(lookup_keys.begin(), lookup_keys.end(), key) == lookup_keys.end()) {
                lookup_keys.push_back(std::move(key));
                lookup_queries.push_back(*query_echo);
            }
        }
        if (name != "deep_research" || result.contains("error")) return;
        const auto records = result.find("results");
        if (records != result.end() && records->is_array() && !records->empty()) {
            research = *records;
        }
    }

    PartResult result(std::string answer) const {
        PartResult out;
        out.answer = std::move(answer);
        out.tool_calls = log;
        // The first echoed query stands for the part; every unique echo becomes its own section.
        if (!lookup_queries.empty()) out.calvadi = lookup_queries.front();
        for (const Json& query : lookup_queries) out.calvadi_sections.push_back({{"query", query}});
        out.research = research;
        return out;
    }
};

// schemas_ is declared before system_message_ and registry_, so both are built from the chosen
// schemas. The registry gets the emergency encoder only when the dispatcher has an emergency
// component.
Agent::Agent(LLMBackend& backend, const ToolDispatcher& dispatcher,
             std::optional<std::vector<json::Json>> schemas, bool research_enabled,
             AgentLimits limits, Tracer* tracer)
    : backend_(backend),
      dispatcher_(dispatcher),
      schemas_(schemas ? std::move(*schemas) : offline_tool_schemas()),
      research_enabled_(research_enabled),
      limits_(limits),
      tracer_(tracer ? *tracer : get_tracer()),
      system_message_(system_message(schemas_, research_enabled_)),
      registry_(schemas_, dispatcher.emergency() ? &dispatcher.emergency()->encoder() : nullptr) {
    // Only schemas whose "name" is a string add a tool; the others are ignored when routing and
    // decomposing.
    for (const Json& schema : schemas_) {
        if (schema.contains("name") && schema["name"].is_string()) {
            available_tools_.insert(schema["name"].get<std::string>());
        }
    }
}

json::Json Agent::respond(std::string_view message, const std::vector<ChatMessage>& history,
                          std::shared_ptr<SessionState> session) {
    trace_turn(message);
    // Checked before any lock is taken, so a missing model never waits on the session.
    if (!backend_.available()) return fallback(message, "model_unavailable");
    // A fresh session for each call, so nothing carries over between calls made without one.
    if (!session) session = std::make_shared<SessionState>("_ephemeral");
    // Held through planning, gap closing and commit, so a second turn of the same conversation
    // waits for the whole first one.
    std::lock_guard turn(session->turn_mutex);
    return run_turn(message, history, *session);
}

json::Json Agent::run_turn(std::string_view message, const std::vector<ChatMessage>& history,
                           SessionState& state) {
    Plan plan = decompose(message, available_tools_, &backend_, &registry_);
    Json planned = Json::array();
    for (const Part& part : plan.parts) {
        planned.push_back({{"intent", part.intent}, {"scaffold", part.scaffold.name}});
    }
    tracer_.emit("plan", {{"source", plan.source}, {"parts", planned}});

    std::vector<Part> parts;
    std::vector<PartResult> results;
    // Never fewer than one part. Parts past the limit are dropped, and a part that yields nothing
    // is dropped from parts and results together so both stay index-aligned.
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(limits_.max_parts, 1));
    for (std::size_t i = 0; i < plan.parts.size() && i < limit; ++i) {
        const Part& part = plan.parts[i];
        if (auto result = run_part(part.query, part.scaffold, history, state, part.intent)) {
            parts.push_back(part);
            results.push_back(std::move(*result));
        }
    }
    if (results.empty()) return fallback(message, "empty_answer");

    // Compose comes first because close_gaps rebuilds the answer only when a rerun improves it;
    // commit comes after so memory stores the improved results.
    Json composed = compose(message, parts, results);
    close_gaps(message, history, state, parts, results, composed);
    commit(state, parts, results);
    trace_answer(composed);
    return composed;
}

std::optional<PartResult> Agent::run_part(const std::string& query, const Scaffold& scaffold,
                                          const std::vector<ChatMessage>& history,
                                          SessionState& state, const std::string& label) {
    tracer_.emit("part", {{"intent", label}, {"scaffold", scaffold.name}, {"query", query}});
    PhaseState phase(scaffold);

    // The fixed prefix: system prompt, memory digest, history window, then the part's query. It is
    // built once and copied at every step.
    std::vector<ChatMessage> base = {{"system", system_message_}};
    if (const std::string digest = state.memory_block(); !digest.empty()) {
        base.push_back({"system", std::string(MEMORY_HEADER) + "\n" + digest});
    }
    for (ChatMessage& turn : history_window(history)) base.push_back(std::move(turn));
    base.push_back({"user", query});

    PartRun run(label, query, state);
    // The location is pulled from the query and history once; recovery uses it for every step of
    // the part.
    const RecoveryContext context{extract_location(query, history)};
    // Recovered calls go through run_tool as well, so they share the session cache, the review
    // filter and the tracing.
    const DispatchFn dispatch = [&](const std::string& name, const Json& args) {
        return run_tool(run, name, args);
    };
    std::vector<ChatMessage> steps;

    for (std::int64_t step = 0; step < limits_.steps; ++step) {
        std::string instruction = focus_note(query, phase.phase(), scaffold.expected_tools);
        // The tool card for the first expected tool is added only in the gather phase.
        if (phase.phase() == "gather" && !scaffold.expected_tools.empty()) {
            if (const std::string card = registry_.card(scaffold.expected_tools.front());
                !card.empty()) {
                instruction += "\n\n" + card;
            }
        }
        // Earlier assistant turns and tool responses accumulate in steps; the instruction is added
        // only to this step's copy, so each step sees just the current focus note.
        std::vector<ChatMessage> messages = base;
        messages.insert(messages.end(), steps.begin(), steps.end());
        messages.push_back({"system", std::move(instruction)});

        std::string text;
        // A failed generation ends the loop, and the part is then answered from whatever tools
        // already returned.
        try {
            text = backend_.generate(render_chatml(messages), STOPS);
        } catch (const std::exception& error) {
            log_warning(std::string("backend.generate failed: ") + error.what());
            break;
        }
        tracer_.emit("model", {{"part", label}, {"phase", phase.phase()}, {"text", text}});
        const std::vector<ToolCall> calls = parse_tool_calls(text);

        if (calls.empty()) {
            // With no tool calls, recovery may still run the call the phase expects; only when it
            // declines is the prose taken as an answer.
            if (auto recovered = maybe_recover(phase, query, dispatch, run.seen, context)) {
                tracer_.emit(
                    "recover",
                    {{"part", label}, {"name", recovered->name}, {"args", recovered->arguments}});
                steps.push_back({"assistant", text});
                // Marking the recovered call as seen means the model repeating it later is
                // skipped.
                run.seen.insert(recovered->key);
                phase.advance_on_tool(recovered->name);
                steps.push_back(
                    tool_response_message(recovered->name, fed_view(recovered->result)));
                run.record(recovered->name, recovered->arguments, recovered->result);
                continue;
            }
            std::string answer = without_turn_end(std::move(text));
            // Empty prose falls back to the newest tool summary; with none, the part yields
            // nothing and is dropped.
            if (answer.empty()) {
                std::string last = last_substantive_summary(run.log);
                if (last.empty()) return std::nullopt;
                return run.result(std::move(last));
            }
            // Prose is verified against this part's tool log and scaffold; on failure it is
            // replaced by a reply built from the tool results.
            const Verdict verdict = check(answer, run.log, scaffold, research_enabled_);
            tracer_.emit("verify",
                         {{"part", label}, {"ok", verdict.ok}, {"reason", verdict.reason}});
            if (!verdict.ok) {
                log_warning("answer failed verification (" + verdict.reason +
                            ") \u2014 grounded fallback");
                answer = grounded_fallback(verdict.reason, run.log);
            }
            return run.result(std::move(answer));
        }

        // Prose beside tool calls is never an answer. A call already made in this part means the
        // model is going round in circles: stop and answer from what the tools returned.
        steps.push_back({"assistant", text});
        // Becomes true only if at least one call in this step was new; a step made entirely of
        // repeats breaks the loop.
        bool ran_any = false;
        for (const ToolCall& call : calls) {
            CallKey key{call.name, canon(call.arguments)};
            // Duplicates are detected by name plus canonical arguments, so the same arguments
            // written differently still match.
            if (!run.seen.insert(key).second) continue;
            ran_any = true;
            Json result = run_tool(run, call.name, call.arguments);
            phase.advance_on_tool(call.name);
            steps.push_back(tool_response_message(call.name, fed_view(result)));
            run.record(call.name, call.arguments, std::move(result));
        }
        if (!ran_any) break;
    }

    // Reached when the steps run out or the loop broke. The part yields nothing only if no tool
    // ran at all, and gets UNSUMMARISED when tools ran without any summary.
    std::string last = last_substantive_summary(run.log);
    if (last.empty() && run.log.empty()) return std::nullopt;
    return run.result(last.empty() ? std::string(UNSUMMARISED) : std::move(last));
}

json::Json Agent::run_tool(PartRun& run, const std::string& name, const json::Json& args) {
    tracer_.emit("tool_call", {{"part", run.label}, {"name", name}, {"args", args}});
    const CallKey key{name, canon(args)};
    Json dispatched;
    // The working set lives on the session, so a call repeated in another part or a later turn
    // reuses the stored dispatcher result. That stored result is unfiltered; review runs again for
    // each part's query.
    if (const auto cached = run.state.working_set.find(key);
        cached != run.state.working_set.end()) {
        dispatched = cached->second;
        tracer_.emit("reuse", {{"part", run.label}, {"name", name}});
    } else {
        dispatched = dispatcher_.dispatch(name, args);
        run.state.working_set[key] = dispatched;
    }

    // Review may drop content that does not fit this part's query; the notes only reach the trace.
    Reviewed reviewed = filter_result(run.query, name, dispatched);
    if (!reviewed.notes.empty()) {
        tracer_.emit("review", {{"part", run.label}, {"name", name}, {"dropped", reviewed.notes}});
    }
    const Json& result = reviewed.result;
    // The count traced is the size of a "results" array, and 0 for any result without one.
    std::size_t count = 0;
    if (result.is_object() && result.contains("results") && result["results"].is_array()) {
        count = result["results"].size();
    }
    tracer_.emit("tool_result", {{"part", run.label},
                                 {"name", name},
                                 {"n", count},
                                 {"text", first_line(field(result, "summary"))}});
    return std::move(reviewed.result);
}

std::string Agent::grounded_fallback(std::string_view reason, const ToolLog& log) const {
    const std::string last = last_substantive_summary(log);
    // Each reason has its own reply. false_research_disabled and fabricated_facility are handled
    // even when a tool summary exists, while the tool_syntax text and the final clinician text are
    // used only when no summary was found.
    if (reason == "false_research_disabled") {
        return !last.empty() ? last
                             : "Online research IS available this session \u2014 tell me the "
                               "condition in general terms and I'll pull published research on "
                               "it.";
    }
    if (reason == "fabricated_facility") {
        return (!last.empty() ? last : "Here are the facilities from the local index.") + "\n\n" +
               std::string(NO_PRICES_NOTE);
    }
    if (!last.empty()) return last;
    if (reason == "tool_syntax") {
        return "I couldn't find anything for that query in the available sources. Rephrasing "
               "with English medical terms often matches the research sources better; or turn "
               "research off for offline guidance.";
    }
    return "The local first-aid library doesn't have specific guidance I can safely relay for "
           "that. Please consult a licensed clinician, and call 911 / 112 for any "
           "life-threatening emergency.";
}

json::Json Agent::compose(std::string_view message, const std::vector<Part>& parts,
                          const std::vector<PartResult>& results) {
    // Several results are merged by synthesise. A single one passes through with its sections
    // tagged by the part's intent and the post rules applied against its own log.
    if (results.size() > 1) return synthesise(message, parts, results);
    const Part& part = parts.front();
    const PartResult& result = results.front();
    Json sections = Json::array();
    for (const Json& section : result.calvadi_sections) {
        sections.push_back({{"intent", part.intent}, {"query", section["query"]}});
    }
    Json turn = turn_result(apply_post_rules(result.answer, result.tool_calls), result.tool_calls,
                            result.calvadi, std::move(sections), result.research);
    turn["parts"] = Json::array({part.intent});
    return turn;
}

json::Json Agent::synthesise(std::string_view message, const std::vector<Part>& parts,
                             const std::vector<PartResult>& results) {
    ToolLog log;
    Json calvadi = nullptr;
    Json research = nullptr;
    Json sections = Json::array();
    std::vector<std::string> section_keys;
    bool medical = false;
    Json intents = Json::array();
    std::string findings;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const PartResult& result = results[i];
        // All parts' logs are joined, so post rules and verification see every tool that ran in
        // the turn.
        log.insert(log.end(), result.tool_calls.begin(), result.tool_calls.end());
        // The first part with a non-null lookup query or research array supplies it for the whole
        // turn.
        if (calvadi.is_null()) calvadi = result.calvadi;
        if (research.is_null()) research = result.research;
        for (const Json& section : result.calvadi_sections) {
            // Sections with the same canonical query are kept once, under the intent of the first
            // part that produced them.
            std::string key = canon(section["query"]);
            if (std::find(section_keys.begin(), section_keys.end(), key) != section_keys.end()) {
                continue;
            }
            section_keys.push_back(std::move(key));
            sections.push_back({{"intent", parts[i].intent}, {"query", section["query"]}});
        }
        medical = medical || parts[i].scaffold.medical;
        intents.push_back(parts[i].intent);
        if (i > 0) findings += "\n\n";
        // Each finding is labelled with its part's intent, as in "[treatment]\n<answer>", and
        // findings are separated by blank lines.
        findings += "[" + parts[i].intent + "]\n" + result.answer;
    }

    std::string body;
    try {
        const std::string prompt = render_chatml(
            {{"system", std::string(SYNTHESIS_SYSTEM)},
             {"user", "User request: " + std::string(message) + "\n\nFindings by part:\n" +
                          findings + "\n\nWrite the combined answer."}});
        body = without_turn_end(
            backend_.generate(prompt, {std::string(IM_END)}, SYNTHESIS_MAX_TOKENS, 0.2));
    } catch (const std::exception& error) {
        log_warning(std::string("multi-part synthesis LLM failed: ") + error.what());
        body.clear();
    }
    std::string method = "llm";
    if (!body.empty()) {
        // The merged text is checked with the treatment scaffold if any part was medical,
        // otherwise with the general one.
        const Verdict verdict =
            check(body, log, scaffold_named(medical ? "treatment" : "general"), research_enabled_);
        if (!verdict.ok) {
            log_warning("multi-part synthesis failed verification (" + verdict.reason +
                        ") \u2014 deterministic");
            body.clear();
        }
    }
    if (body.empty()) {
        // Re-lays answers that were already grounded, so it cannot invent anything.
        method = "deterministic";
        body = SYNTHESIS_OPENING;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            std::string heading = parts[i].intent;
            // Only the first character is upper-cased, so "treatment" becomes "Treatment".
            if (!heading.empty()) heading[0] = static_cast<char>(std::toupper(heading[0]));
            body += "\n\n### " + heading + "\n" + results[i].answer;
        }
    }
    tracer_.emit("synthesis", {{"method", method}, {"intents", intents}});
    Json turn = turn_result(apply_post_rules(std::move(body), log), log, std::move(calvadi),
                            std::move(sections), std::move(research));
    turn["parts"] = std::move(intents);
    return turn;
}

void Agent::close_gaps(std::string_view message, const std::vector<ChatMessage>& history,
                       SessionState& state, std::vector<Part>& parts,
                       std::vector<PartResult>& results, json::Json& composed) {
    // Runs at most gap_close passes. Each pass reruns every uncovered part with a refined query
    // and "(gap)" in its label, and stops early once nothing is open or no rerun helped.
    for (std::int64_t pass = 0; pass < limits_.gap_close; ++pass) {
        const std::vector<std::size_t> open = uncovered(parts, results);
        if (open.empty()) return;
        bool changed = false;
        for (const std::size_t i : open) {
            const Part& part = parts[i];
            auto result =
                run_part(refine_query(part), part.scaffold, history, state, part.intent + " (gap)");
            // A rerun replaces the old result only if its answer is non-empty and not weak; parts
            // itself is never changed.
            if (!result || trim(result->answer).empty() || is_weak(*result, part.scaffold)) {
                continue;
            }
            results[i] = std::move(*result);
            changed = true;
            tracer_.emit("gap", {{"intent", part.intent}, {"fixed", true}});
        }
        if (!changed) return;
        // Recomposed after each pass that changed a result, so the next uncovered check and the
        // caller see the new answer.
        composed = compose(message, parts, results);
    }
}

void Agent::commit(SessionState& state, const std::vector<Part>& parts,
                   const std::vector<PartResult>& results) const {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const PartResult& result = results[i];
        // Uses the same test close_gaps uses to accept a rerun: a non-empty answer that is not
        // weak counts as done.
        const bool done = !trim(result.answer).empty() && !is_weak(result, parts[i].scaffold);
        // session_max_steps is passed as the cap on stored steps for record_step to apply.
        state.record_step({parts[i].intent, parts[i].query, parts[i].scaffold.name,
                           done ? "done" : "failed", result.answer, result.tool_calls},
                          static_cast<std::size_t>(limits_.session_max_steps));
    }
    state.turns += 1;
    state.last = now_seconds();
}

json::Json Agent::respond_offline(std::string_view message, std::string_view reason) {
    trace_turn(message);
    return fallback(message, reason);
}

// Runs without the model. The message is routed to a scaffold, and the treatment and facility
// scaffolds run their one lookup with the whole message as the argument, provided that tool is
// available.
json::Json Agent::fallback(std::string_view message, std::string_view reason) {
    const Scaffold scaffold = route(message, available_tools_, &registry_);
    // The one lookup the scaffold stands for, run on the whole message.
    struct Lookup {
        const char* tool;
        const char* argument;
        const char* intent;
    };
    std::optional<Lookup> lookup;
    if (scaffold.name == "treatment" && available_tools_.count("treatment_lookup")) {
        lookup = Lookup{"treatment_lookup", "condition", "treatment"};
    } else if (scaffold.name == "facility" && available_tools_.count("emergency_lookup")) {
        lookup = Lookup{"emergency_lookup", "need", "nearby options"};
    }

    Json result;
    if (lookup) {
        const Json args{{lookup->argument, message}};
        Json found = dispatcher_.dispatch(lookup->tool, args);
        const ToolLog log{{lookup->tool, args, found}};
        // The lookup's query echo becomes calvadi and the one section only when the result is an
        // object with "query".
        Json echo = found.is_object() && found.contains("query") ? found["query"] : Json(nullptr);
        Json sections = Json::array();
        if (!echo.is_null()) sections.push_back({{"intent", lookup->intent}, {"query", echo}});
        result = turn_result(apply_post_rules(field(found, "summary"), log), log, std::move(echo),
                             std::move(sections), nullptr);
    } else if (scaffold.name == "control" && available_tools_.count("initiate_calvadi")) {
        // "Initiate Calvadi" must open the emergency screen even with no model.
        const Json args{{"state", screen_state_asked(message)}};
        // The screen state comes from the message's own words, so "Initiate Calvadi" without an
        // off word opens the screen.
        Json screen = dispatcher_.dispatch("initiate_calvadi", args);
        const ToolLog log{{"initiate_calvadi", args, screen}};
        result = turn_result(field(screen, "summary"), log, nullptr, Json::array(), nullptr);
    } else {
        std::string answer;
        if (reason == "model_unavailable") {
            answer =
                "The local assistant model isn't available, so I can't chat right now \u2014 but "
                "the direct search still works fully offline.";
            const std::string hint = backend_.status_hint();
            // The backend's hint is added only when it says something other than "ready".
            if (!hint.empty() && hint != "ready") answer += " To enable the assistant: " + hint;
        } else if (reason == "model_busy") {
            answer =
                "The local assistant is busy with other questions right now \u2014 try again in a "
                "moment, or use the direct search, which works fully offline.";
        } else {
            answer = "I couldn't process that. Try the direct search, or rephrase your request.";
        }
        result = turn_result(std::move(answer), {}, nullptr, Json::array(), nullptr);
    }
    // Every fallback answer carries the reason, whichever branch built it.
    result["fallback"] = reason;
    trace_answer(result);
    return result;
}

void Agent::trace_turn(std::string_view message) {
    // Records the mode and the raw message at the start of every turn, including offline ones.
    tracer_.emit("turn",
                 {{"agent", research_enabled_ ? "research" : "offline"}, {"text", message}});
}

void Agent::trace_answer(const json::Json& result) {
    Json names = Json::array();
    // Only tool names are traced. Fallback results have no "parts" key, so an empty array stands
    // in for them.
    for (const Json& call : result["tool_calls"]) names.push_back(call["name"]);
    tracer_.emit("answer", {{"text", result["answer"]},
                            {"tools", names},
                            {"parts", result.contains("parts") ? result["parts"] : Json::array()}});
}

}  // namespace calvadi::agent
