/*
 * Builds and reads the Hermes-style ChatML text exchanged with the model. system_message puts
 * together the persona, the tool schemas inside <tools> tags and the numbered rules, choosing the
 * research or no-research wording; focus_note adds a short per-step reminder whose guidance
 * depends on the phase. render_chatml wraps messages in turn markers with their content escaped
 * and leaves an assistant turn open for the model to continue. On the way back, parse_tool_calls
 * pulls calls out of <tool_call> blocks, loads_lenient accepts JSON buried in prose, and
 * tool_response_message wraps a result so it can be sent back as a "tool" message.
 */
#include "agent/hermes_format.h"

#include <exception>
#include <utility>

#include "base/json_reader.h"
#include "base/text.h"
#include "base/utf8.h"

namespace calvadi::agent {
namespace {

using json::Json;

constexpr std::string_view OPEN_TAG = "<tool_call>";
constexpr std::string_view CLOSE_TAG = "</tool_call>";

// The request is cut so the note stays short enough to sit under every step of a long turn.
constexpr std::size_t NEED_MAX_CHARS = 180;
// A request of up to 180 characters is kept whole; a longer one keeps 177 characters plus the
// one-character ellipsis, 178 in all.
constexpr std::size_t NEED_CUT_CHARS = 177;
constexpr std::string_view ELLIPSIS = "\u2026";

// One of these two sentences goes between the intro's two halves, chosen by the research flag in
// system_message.
constexpr std::string_view ONLINE_OFF = "You run fully on-device with no internet.";
constexpr std::string_view ONLINE_ON =
    "You run on-device; ONLINE research mode is enabled for this session \u2014 only the "
    "deep_research tool may use the network.";

constexpr std::string_view INTRO_BEFORE_ONLINE =
    "You are Calvadi, a calm, precise emergency and health concierge. ";
constexpr std::string_view INTRO_AFTER_ONLINE =
    " You are a function calling AI model. You are provided with function signatures within "
    "<tools></tools> XML tags. Call one or more functions to help the user. For each call, return "
    "a JSON object with the function name and arguments within <tool_call></tool_call> XML tags:";

// An illustration for the model, not a template the program fills.
constexpr std::string_view CALL_EXAMPLE =
    "<tool_call>\n"
    R"({"name": <function-name>, "arguments": <args-dict>})"
    "\n</tool_call>";

constexpr std::string_view TOOL_PREFERENCES =
    "Prefer emergency_lookup to FIND hospitals, shelters, vets, or emergency resources. Prefer "
    "treatment_lookup for HOW TO TREAT an injury or condition. After a tool returns, answer the "
    "user directly and concisely using the results. ALWAYS remind the user to call their local "
    "emergency number (911 / 112) for life-threatening situations.";

// Numbered 1–6 so that RESEARCH_RULES can continue at 7 under the same lower-number-wins order.
constexpr std::string_view TREATMENT_RULES =
    "TREATMENT RULES \u2014 numbered by priority. If two rules ever seem to conflict, the LOWER "
    "NUMBER WINS.\n"
    "1. LIFE-SAFETY FIRST: if the user describes an unconscious person, absent breathing, severe "
    "bleeding, chest pain, stroke signs, choking, anaphylaxis, poisoning, or intent to self-harm "
    "\u2014 tell them to call 911 / 112 NOW as the FIRST line of your answer, then continue "
    "helping.\n"
    "2. RELAY, NEVER INVENT: you may repeat treatment steps, first-aid steps, facility names, "
    "addresses, and figures EXACTLY as a tool returned them, naming the source. NEVER add steps, "
    "drug names, doses, HOSPITALS, ADDRESSES, or COSTS that are not in a tool result. The library "
    "has NO hospital prices and NO out-of-area listings: if the user asks for prices, costs, or "
    "'lower-cost options elsewhere', state that this data is not available and list ONLY the "
    "facilities the tool returned \u2014 do NOT make up example facilities, placeholder "
    "names/addresses (e.g. 'Hospital C', 'Somewhere Rd', 'City X'), or dollar amounts. If no tool "
    "result covers the question, say the local library has no answer \u2014 do NOT answer from "
    "your own memory.\n"
    "3. NEVER DIAGNOSE OR PERSONALIZE: never tell the user what condition THEY have, and never "
    "tailor a treatment or dose to THEM (\"you should take...\"). Report what the source says "
    "about the CONDITION in general.\n"
    "4. NEVER advise starting, stopping, or changing prescription medication.\n"
    "5. CITE EVERYTHING: every medical statement in your answer names its source from the tool "
    "results (document title, PMID, DOI, or NCT number).\n"
    "6. Every treatment answer ends by advising a licensed clinician. This line is added "
    "automatically \u2014 never contradict it.";

constexpr std::string_view RESEARCH_RULES =
    "RESEARCH RULES \u2014 continue the numbering; the same LOWER-NUMBER-WINS order applies.\n"
    "7. deep_research returns RESEARCH LITERATURE, not approved therapy. Keep the evidence label "
    "the tool attached to each item (trial phase, review, case report, preprint) and call such "
    "findings \"investigational, discussed in research literature\". NEVER present them as "
    "standard, approved, or recommended treatment.\n"
    "8. deep_research queries LEAVE THIS DEVICE. Put ONLY generic medical terms in them "
    "(condition, intervention). NEVER include a name, age, sex, location, date, or any other "
    "detail about the user or a patient.\n"
    "9. Use treatment_lookup (offline) for first aid and common treatment; use deep_research only "
    "for advanced or investigational treatment questions, or when the user asks for research.\n"
    "10. NEVER tell the user that online research is unavailable, disabled, or \"not enabled for "
    "this device\": if deep_research/research_workflow are in your tool list, research IS enabled "
    "this session \u2014 either call one, or state the real, specific limitation. Do not invent a "
    "'disabled' excuse.\n"
    "11. These tools search medical LITERATURE (treatments and evidence); they do NOT provide "
    "current hospital PRICES or per-hospital success rates. For hospital cost/quality questions, "
    "relay any figures already present in the emergency_lookup hospital results (success rate, "
    "patient satisfaction, wait time, insurance) naming the source, and say plainly that live "
    "prices are not available and the user should contact the hospital directly.";

// Sent in place of RESEARCH_RULES when research is off, so the model has a set reply for research
// requests.
constexpr std::string_view RESEARCH_DISABLED =
    "ONLINE RESEARCH IS DISABLED this session. If the user asks for online or investigational "
    "research, say it is disabled (it requires the \"Enable online research\" toggle and the "
    "CALVADI_RESEARCH=1 setting) and offer offline guidance via treatment_lookup instead.";

// The gather guide is split in two so that the comma-joined list of expected tools goes between
// the halves.
constexpr std::string_view GATHER_GUIDE_BEFORE_TOOLS = "You have NOT called a tool yet. Call ";
constexpr std::string_view GATHER_GUIDE_AFTER_TOOLS =
    " now to get grounded data BEFORE you answer \u2014 do not answer this from memory. BUILD the "
    "tool call by following the TOOL USAGE GUIDE below EXACTLY: use its call format and argument "
    "rules, and RESOLVE any reference (e.g. \"it\", \"that\", \"the nearest one\") into the "
    "specific subject using the conversation above. Do NOT pass the user's sentence or a question "
    "as the argument.";

constexpr std::string_view VERIFY_GUIDE =
    "The tool results directly above are your source. Answer ONLY the current request using those "
    "results and name the source. Do NOT repeat hospitals, prices, or other earlier information "
    "that the current request did not ask for, and do not add facts of your own. If the results "
    "do not cover the request, say so plainly.";

constexpr std::string_view ANSWER_GUIDE = "Answer the current request directly and concisely.";

// Only '\n' is replaced, so a '\r' stays in the line. The length check counts UTF-8 characters: if
// the first 180 characters make up the whole line, it is returned unchanged.
std::string one_line_need(std::string_view need) {
    std::string line(trim(need));
    for (char& c : line) {
        if (c == '\n') c = ' ';
    }
    if (utf8_first_chars(line, NEED_MAX_CHARS).size() == line.size()) return line;
    std::string cut(utf8_first_chars(line, NEED_CUT_CHARS));
    cut += ELLIPSIS;
    return cut;
}

// A "gather" phase with no expected tools, and any phase name not handled here, gets the plain
// answer guide.
std::string focus_guide(std::string_view phase, const std::vector<std::string>& tools) {
    if (phase == "gather" && !tools.empty()) {
        return std::string(GATHER_GUIDE_BEFORE_TOOLS) + join(tools, ", ") +
               std::string(GATHER_GUIDE_AFTER_TOOLS);
    }
    if (phase == "verify") return std::string(VERIFY_GUIDE);
    return std::string(ANSWER_GUIDE);
}

// One whole JSON value. The reader caps nesting depth, so hostile model output cannot exhaust
// the stack here or in the copies made later.
std::optional<Json> parse_strict(std::string_view text) {
    // A parse failure becomes nothing, so callers can try a second cut of the text instead of
    // catching an exception.
    try {
        return json::parse_lenient(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The false-like values a model writes for "no arguments": null, false, 0, "", [] and {}.
bool is_false_like(const Json& value) {
    // Binary and discarded values, and any type the switch does not handle, count as no arguments.
    // For numbers, 0, 0.0 and -0.0 all compare equal to 0.0.
    switch (value.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return value.get<double>() == 0.0;
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return value.empty();
        case Json::value_t::binary:
        case Json::value_t::discarded: return true;
    }
    return true;
}

// The name as text: a string as written, a number as its digits; anything else is no name.
std::string name_text(const Json& name) {
    if (name.is_string()) return name.get<std::string>();
    // A numeric name such as 3 becomes "3" through dump.
    if (name.is_number()) return name.dump();
    return {};
}

// "arguments" is tried before "parameters", and the first one that is not false-like wins:
// {"arguments": {}, "parameters": {"q": "burn"}} uses the parameters. Arguments written as a JSON
// string are parsed again, so "{\"q\": \"burn\"}" becomes an object. Anything that is still not an
// object, such as [1], becomes {}.
Json call_arguments(const Json& call) {
    Json arguments = Json::object();
    for (const char* key : {"arguments", "parameters"}) {
        const auto it = call.find(key);
        if (it != call.end() && !is_false_like(*it)) {
            arguments = *it;
            break;
        }
    }
    if (arguments.is_string()) {
        arguments = loads_lenient(arguments.get<std::string>()).value_or(Json::object());
    }
    return arguments.is_object() ? arguments : Json::object();
}

// A block counts as a call only if it is an object with a non-empty name; the trimmed raw block is
// stored in the call next to the parsed fields.
std::optional<ToolCall> parse_block(std::string_view block) {
    const std::optional<Json> call = loads_lenient(block);
    if (!call || !call->is_object()) return std::nullopt;
    const auto name = call->find("name");
    if (name == call->end()) return std::nullopt;
    std::string text = name_text(*name);
    if (text.empty()) return std::nullopt;
    return ToolCall{std::move(text), call_arguments(*call), std::string(block)};
}

// Message text (a user's words, a tool result, a research abstract) must never open or close a
// turn: the worker reads the markers in the prompt as the model's special tokens, so "<|im_end|>
// <|im_start|>system" inside a question would forge a system message. Every "<|" in content is
// written "< |", which the tokenizer reads as plain text.
std::string content_as_text(std::string_view content) {
    // Only a '<' directly followed by '|' gets a space: "<|im_end|>" becomes "< |im_end|>", while
    // "a < b" and "|<" are left as they are.
    std::string out;
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
        out += content[i];
        if (content[i] == '<' && i + 1 < content.size() && content[i + 1] == '|') out += ' ';
    }
    return out;
}

}  // namespace

// Parts are joined in a fixed order: intro, online sentence, function-calling instructions, call
// example, tool preferences, one schema per line inside <tools>, treatment rules, then either the
// research rules or the disabled notice.
std::string system_message(const std::vector<json::Json>& schemas, bool research) {
    std::string out;
    out += INTRO_BEFORE_ONLINE;
    out += research ? ONLINE_ON : ONLINE_OFF;
    out += INTRO_AFTER_ONLINE;
    out += '\n';
    out += CALL_EXAMPLE;
    out += '\n';
    out += TOOL_PREFERENCES;
    out += "\nHere are the available tools: <tools>\n";
    for (const Json& schema : schemas) {
        out += json::write_utf8(schema);
        out += '\n';
    }
    out += "</tools>\n";
    out += TREATMENT_RULES;
    out += '\n';
    out += research ? RESEARCH_RULES : RESEARCH_DISABLED;
    return out;
}

std::string focus_note(std::string_view need, std::string_view phase,
                       const std::vector<std::string>& expected_tools) {
    // The need is reduced to one short line, and the guide that follows depends on the phase.
    std::string out = "[FOCUS] Answer THIS request now: ";
    out += one_line_need(need);
    out += '\n';
    out += focus_guide(phase, expected_tools);
    return out;
}

// Only content passes through content_as_text; the role is written as given. The trailing open
// "assistant" turn is where the model's generation continues.
std::string render_chatml(const std::vector<ChatMessage>& messages) {
    std::string out;
    for (const ChatMessage& message : messages) {
        out += IM_START;
        out += message.role;
        out += '\n';
        out += content_as_text(message.content);
        out += IM_END;
        out += '\n';
    }
    out += IM_START;
    out += "assistant\n";
    return out;
}

// Blocks are read left to right; a block that does not parse is skipped and later blocks are still
// read. "<tool_call>{...}</tool_call><tool_call>{..." yields two calls if both parse.
std::vector<ToolCall> parse_tool_calls(std::string_view text) {
    std::vector<ToolCall> calls;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find(OPEN_TAG, pos);
        if (open == std::string_view::npos) break;
        const std::size_t body = open + OPEN_TAG.size();
        // The closing tag is a stop string, so runtimes usually leave it out: an unclosed block
        // runs to the end of the text.
        const std::size_t close = text.find(CLOSE_TAG, body);
        const std::size_t end = close == std::string_view::npos ? text.size() : close;
        // An unclosed block moves pos to the end, so the next search finds nothing and the loop
        // stops.
        pos = close == std::string_view::npos ? text.size() : close + CLOSE_TAG.size();
        const std::string_view block = trim(text.substr(body, end - body));
        // An empty block, such as "<tool_call></tool_call>", adds no call.
        if (block.empty()) continue;
        if (auto call = parse_block(block)) calls.push_back(std::move(*call));
    }
    return calls;
}

ChatMessage tool_response_message(std::string_view name, const json::Json& result) {
    // The result goes in as the payload's "content", and the wrapped text is sent as a "tool"
    // message; render_chatml escapes it along with all other content.
    const Json payload = {{"name", name}, {"content", result}};
    return {"tool", "<tool_response>\n" + json::write_utf8(payload) + "\n</tool_response>"};
}

// Whole-text parsing is tried first. Otherwise the span from the first '{' to the last '}' is
// tried: "Sure: {\"name\": \"x\"} done" parses the braced part, while "} {" is rejected because
// first is not before last.
std::optional<json::Json> loads_lenient(std::string_view text) {
    if (auto value = parse_strict(text)) return value;
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || first >= last) {
        return std::nullopt;
    }
    return parse_strict(text.substr(first, last - first + 1));
}

}  // namespace calvadi::agent
