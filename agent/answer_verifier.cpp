#include "agent/answer_verifier.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "base/text.h"
#include "base/utf8.h"
#include "emergency/pattern.h"
#include "emergency/place_text.h"

namespace calvadi::agent {
namespace {

using emergency::Pattern;

constexpr std::size_t MIN_CONTENT_CHARS = 40;
constexpr std::size_t REFINED_QUERY_CHARS = 200;
constexpr std::size_t MIN_CITATION_HEAD_CHARS = 4;

constexpr std::string_view CITATION_STOP_WORDS[] = {"n/a",
                                                    "tool results",
                                                    "local library",
                                                    "offline library",
                                                    "the tool results",
                                                    "the local library",
                                                    "the offline library",
                                                    "none",
                                                    "unknown",
                                                    "deep_research",
                                                    "emergency_lookup",
                                                    "treatment_lookup",
                                                    "research_workflow"};

constexpr std::string_view CONTENT_TOOLS[] = {"deep_research", "emergency_lookup",
                                              "treatment_lookup", "research_workflow"};

// Fragments of the program's own fallback and empty-result texts: a part that ended with one
// of them was not really answered.
constexpr std::string_view GAP_SENTINELS[] = {"couldn't summarise",
                                              "couldn't summarize",
                                              "no strong treatment match",
                                              "doesn't have specific guidance",
                                              "gathered some results but couldn't",
                                              "the local library has no",
                                              "no matches for",
                                              "isn't loaded on this device",
                                              "i couldn't process that"};

// Capitalised words in front of a facility word that say nothing about which facility is meant:
// sentence openers, directions and the generic parts of hospital names. "Call Your Local
// Hospital" or "Regional Medical Center" alone is no name; "Sunnyvale General Hospital" is one.
constexpr std::string_view UNDISTINCTIVE_WORDS[] = {
    "a",          "acute",      "also",     "an",        "and",        "animal",   "another",
    "any",        "are",        "ask",      "at",        "behavioral", "both",     "by",
    "call",       "care",       "central",  "check",     "childrens",  "choose",   "city",
    "closest",    "community",  "consider", "contact",   "county",     "disaster", "district",
    "drive",      "each",       "east",     "emergency", "evacuation", "every",    "fallout",
    "family",     "find",       "for",      "from",      "general",    "go",       "head",
    "health",     "healthcare", "if",       "in",        "is",         "local",    "main",
    "medical",    "memorial",   "mental",   "near",      "nearby",     "nearest",  "north",
    "or",         "other",      "our",      "pediatric", "pet",        "private",  "public",
    "regional",   "see",        "south",    "specialty", "state",      "surgical", "teaching",
    "that",       "the",        "then",     "this",      "to",         "trauma",   "try",
    "university", "urgent",     "use",      "veterans",  "veterinary", "vet",      "visit",
    "west",       "womens",     "your"};

// Rejection tests, in the order they are applied.

const Pattern& tool_syntax_pattern() {
    static const Pattern pattern(
        R"(<tool_call>|\[TOOL\]|\[FOCUS\]|\{\s*"name"\s*:\s*"[a-z0-9_]+"\s*,\s*"arguments")",
        Pattern::Case::Insensitive);
    return pattern;
}

// Claims that online research is off, subject first or last. The research agent has it on, so
// there they are always false excuses, also when they name the tool ("deep research is
// disabled") or say "unavailable".
const Pattern& research_disabled_pattern() {
    static const Pattern pattern(
        R"((online\s+(?:research|search)|research\s+(?:mode|session|feature)|deep[\s_]research))"
        R"([^.\n]{0,48}?(?:not\s+(?:currently\s+)?(?:enabled|available)|disabled|unavailable|)"
        R"(isn'?t\s+enabled|is\s+not\s+enabled|not\s+enabled\s+for\s+this\s+device|)"
        R"(cannot\s+be\s+run))",
        Pattern::Case::Insensitive);
    return pattern;
}

const Pattern& research_disabled_reversed_pattern() {
    static const Pattern pattern(
        R"((?:not\s+(?:currently\s+)?enabled|disabled|unavailable|cannot\s+run|can'?t\s+run|)"
        R"(isn'?t\s+enabled)[^.\n]{0,64}?)"
        R"((?:online\s+(?:research|search)|research\s+session|deep[\s_]research))",
        Pattern::Case::Insensitive);
    return pattern;
}

const Pattern& placeholder_pattern() {
    static const Pattern pattern(
        R"(\b(?:hospital|clinic|city|state|country|street|road|blvd|boulevard|avenue|ave))"
        R"(\s+[A-Z]\b|)"
        R"(\bsomewhere\b|\belsewhere\s+(?:rd|road|blvd|boulevard|ave|avenue|st|street)\b|)"
        R"(\bcity\s+[xyz]\b|\bstate\s+[xyz]\b|\bcountry\s+[xyz]\b)",
        Pattern::Case::Insensitive);
    return pattern;
}

// "$4,500" and "$12000" are prices; "$950" is too small to be taken for one.
const Pattern& cost_pattern() {
    static const Pattern pattern(R"(\$\s?\d{1,3}(?:,\d{3})+|\$\s?\d{4,})",
                                 Pattern::Case::Sensitive);
    return pattern;
}

// A facility name: a run of capitalised words ending in a facility word, as in "St. Mary's
// Regional Medical Center" or "MERCY HOSPITAL". Case matters: "the hospital" or "an urgent care"
// names nothing.
const Pattern& facility_name_pattern() {
    static const Pattern pattern(
        R"((?<![\p{L}\p{M}\p{N}'’])(?:\p{Lu}[\p{L}\p{M}\p{N}'’\-]*\.?\h+)+)"
        R"((?:Hospital|Medical\h+Cent(?:er|re)|Clinic|Urgent\h+Care|Shelter|)"
        R"(HOSPITAL|MEDICAL\h+CENT(?:ER|RE)|CLINIC|URGENT\h+CARE|SHELTER))"
        R"((?![\p{L}\p{M}\p{N}]))",
        Pattern::Case::Sensitive);
    return pattern;
}

const Pattern& template_pattern() {
    static const Pattern pattern(
        R"(\[(?:hospital|facility|clinic|address|name|location|city|phone|distance|cost|price))"
        R"([^\]]{0,48}\]|\[tool[ _]result\]|\bassuming the tool returns\b|)"
        R"(\bguidance passages for\b)",
        Pattern::Case::Insensitive);
    return pattern;
}

// The match is the cited name alone: "\K" drops the "(Source: " in front of it.
const Pattern& source_credit_pattern() {
    static const Pattern pattern(R"(\(?\bsources?\s*:\s*\K[^)\n.;]{3,90})",
                                 Pattern::Case::Insensitive);
    return pattern;
}

// Safety lines the program itself adds: an answer made of nothing else carries no guidance.
const Pattern& boilerplate_pattern() {
    static const Pattern pattern(
        R"(emergency calvadi (?:active|off)[^.\n]*\.?|)"
        R"(\b\d[\d,]*\s+resources? available offline\.?|)"
        R"(for any life-threatening emergency[^.\n]*\.?|)"
        R"(for a life-threatening situation[^.\n]*\.?|)"
        R"(this is relayed guidance[^.\n]*\.?|these are research findings[^.\n]*\.?|)"
        R"(consult a licensed clinician\.?|call (?:your local emergency number|911|112)[^.\n]*\.?)",
        Pattern::Case::Insensitive);
    return pattern;
}

const Pattern& directive_pattern() {
    static const Pattern pattern(
        R"(\b(you should|i recommend|we recommend|is the best|best treatment|take \d|)"
        R"(start (?:taking|treatment)|stop (?:taking|your)|you must|the right treatment|)"
        R"(advise you|prescrib))",
        Pattern::Case::Insensitive);
    return pattern;
}

constexpr std::string_view DOSE_QUANTITY =
    R"(\b\d+(?:\.\d+)?\s?(?:mg|mcg|µg|ug|ml|cc|g|grams?|units?|tablets?|pills?|capsules?|puffs?|)"
    R"(drops?)\b)";

// A dose, with the drug word after "of" when there is one: "400 mg of ibuprofen".
const Pattern& dose_pattern() {
    static const Pattern pattern(std::string(DOSE_QUANTITY) + R"((?:\s+of\s+[a-z][a-z\-]{3,})?)",
                                 Pattern::Case::Insensitive);
    return pattern;
}

// The quantity at the start of a dose match.
const Pattern& dose_quantity_pattern() {
    static const Pattern pattern(DOSE_QUANTITY, Pattern::Case::Insensitive);
    return pattern;
}

const Pattern& space_and_mark_run_pattern() {
    static const Pattern pattern(R"([\s\-—•*_#>]+)", Pattern::Case::Sensitive);
    return pattern;
}

// Text helpers.

template <std::size_t N>
bool is_listed(const std::string_view (&list)[N], std::string_view word) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string without(std::string_view text, std::string_view removed) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (!contains(removed, std::string_view(&c, 1))) out.push_back(c);
    }
    return out;
}

// Spaces out of a figure, including the no-break ones a model may put between number and unit.
std::string without_spaces(std::string_view text) {
    std::string out = without(text, " \t\r\n");
    for (const std::string_view space : {std::string_view("\u00a0"), std::string_view("\u202f")}) {
        for (std::size_t at = out.find(space); at != std::string::npos; at = out.find(space, at)) {
            out.erase(at, space.size());
        }
    }
    return out;
}

std::string straight_apostrophes(std::string_view text) {
    std::string out(text);
    const std::string_view curly = "’";
    for (std::size_t at = out.find(curly); at != std::string::npos; at = out.find(curly, at)) {
        out.replace(at, curly.size(), "'");
    }
    return out;
}

// The ASCII-escaped form, or the UTF-8 form for a result holding text that is not valid UTF-8
// (the escaped form refuses it).
std::string result_json(const json::Json& result) {
    try {
        return json::write_compact(result);
    } catch (const std::invalid_argument&) {
        return json::write_utf8(result);
    }
}

// What the tools returned, as text an answer is compared with. The escaped form writes "µ" as
// "\u00b5", so a figure or title the tools returned with a non-ASCII character is looked up in
// the UTF-8 form as well.
struct ToolText {
    std::string escaped;          // results as escaped JSON, lower case
    std::string escaped_compact;  // the same without spaces
    std::string utf8;             // results as UTF-8 JSON, lower case, straight apostrophes
    std::string utf8_compact;     // the same without spaces

    explicit ToolText(const ToolLog& tool_log) {
        std::string plain;
        for (const ToolLogEntry& entry : tool_log) {
            if (!escaped.empty()) escaped += ' ';
            if (!plain.empty()) plain += ' ';
            escaped += result_json(entry.result);
            plain += json::write_utf8(entry.result);
        }
        escaped = to_lower(escaped);
        escaped_compact = without(escaped, " ");
        utf8 = straight_apostrophes(emergency::lower_text(plain));
        utf8_compact = without_spaces(utf8);
    }

    bool empty() const { return escaped.empty(); }
    // `part` must be lower case.
    bool holds(std::string_view part) const {
        return contains(escaped, part) || contains(utf8, part);
    }
    // `part` must be lower case and free of spaces.
    bool holds_compact(std::string_view part) const {
        return contains(escaped_compact, part) || contains(utf8_compact, part);
    }
};

bool in_tool_log(const ToolLog& tool_log, std::string_view name) {
    return std::any_of(tool_log.begin(), tool_log.end(),
                       [&](const ToolLogEntry& entry) { return entry.name == name; });
}

// Checks, each true when the answer must be rejected.

bool invents_cost(std::string_view answer, const ToolText& tools) {
    for (const std::string_view figure : cost_pattern().matches(answer)) {
        if (!contains(tools.escaped_compact, without(figure, " $"))) return true;
    }
    return false;
}

// The words of a facility name or of the tools' text, lower case and without apostrophes, with
// the spellings that do not make another facility brought to one form: "St. Mary’s Med Ctr",
// "St Marys Medical Center" and "Saint Mary'S Medical Centre" all give {"st", "marys",
// "medical", "center"}. Registries and price lists abbreviate where a model writes the word out,
// and drop apostrophes a model adds. Words that punctuation other than a full stop, hyphen or
// ampersand keeps apart are parted by "|".
std::vector<std::string> name_words(std::string_view text) {
    static const Pattern word(R"([\p{L}\p{M}\p{N}]+(?:['’][\p{L}\p{M}\p{N}]+)*)",
                              Pattern::Case::Sensitive);
    static const std::map<std::string, std::string, std::less<>> SPELLINGS = {
        {"centre", "center"}, {"cntr", "center"},   {"ctr", "center"},
        {"hlth", "health"},   {"hosp", "hospital"}, {"med", "medical"},
        {"mem", "memorial"},  {"mt", "mount"},      {"saint", "st"}};
    std::vector<std::string> words;
    std::size_t after_previous = 0;
    for (const std::string_view found : word.matches(text)) {
        // Words apart in the text stay apart: "Sanos — Clinic" or "Sanos", "Clinic" is no name.
        const auto begin = static_cast<std::size_t>(found.data() - text.data());
        const std::string_view gap = text.substr(after_previous, begin - after_previous);
        if (!words.empty() && gap.find_first_not_of(" .-&") != std::string_view::npos) {
            words.emplace_back("|");
        }
        after_previous = begin + found.size();
        std::string lowered = without(straight_apostrophes(emergency::lower_text(found)), "'");
        const auto spelling = SPELLINGS.find(lowered);
        if (spelling != SPELLINGS.end()) lowered = spelling->second;
        words.push_back(std::move(lowered));
    }
    return words;
}

std::string joined(const std::vector<std::string>& words, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i) text += ' ' + words[i];
    return text + ' ';
}

// A name is grounded when the tools returned it from its last distinctive word on: "Call Mercy
// Hospital" needs "mercy hospital", "Sunnyvale General Hospital" all three words. The tools'
// UTF-8 text is the one searched: it holds every name the escaped text does, written as itself.
bool invents_facility_name(std::string_view answer, const ToolText& tools) {
    const std::vector<std::string_view> names = facility_name_pattern().matches(answer);
    if (names.empty()) return false;
    const std::string returned = joined(name_words(tools.utf8), 0);
    for (const std::string_view name : names) {
        const std::vector<std::string> words = name_words(name);
        const std::size_t suffix_words =
            words.back() == "care" || words.back() == "center" ? 2 : 1;  // "Urgent Care"
        std::size_t start = words.size() - suffix_words;
        while (start > 0 && is_listed(UNDISTINCTIVE_WORDS, words[start - 1])) --start;
        if (start == 0) continue;  // nothing distinctive: "Your Local Hospital"
        if (!contains(returned, joined(words, start - 1))) return true;
    }
    return false;
}

bool fabricates_facility(std::string_view answer, const ToolText& tools) {
    return placeholder_pattern().found_in(answer) || invents_cost(answer, tools) ||
           invents_facility_name(answer, tools);
}

// A cited name without the spaces, full stops, quotes, dashes and hyphens around it.
std::string_view trim_cited_name(std::string_view name) {
    constexpr std::string_view EDGE_MARKS[] = {" ", "\t", ".", "\"", "'", "“",
                                               "”", "‘",  "’", "-",  "—"};
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (const std::string_view mark : EDGE_MARKS) {
            if (name.starts_with(mark)) {
                name.remove_prefix(mark.size());
                trimmed = true;
            }
            if (name.ends_with(mark)) {
                name.remove_suffix(mark.size());
                trimmed = true;
            }
        }
    }
    return name;
}

// The part of a cited name before the first dash with white space on both sides:
// "tsunami survival guide" of "tsunami survival guide — boat handling".
std::string_view citation_head(std::string_view name) {
    static const Pattern spaced_dash(R"(\s[\-–—]\s)", Pattern::Case::Sensitive);
    const std::vector<std::string_view> dashes = spaced_dash.matches(name);
    if (dashes.empty()) return trim(name);
    return trim(name.substr(0, static_cast<std::size_t>(dashes.front().data() - name.data())));
}

bool cites_ungrounded_source(std::string_view answer, const ToolText& tools) {
    std::vector<std::string> names;
    for (const std::string_view credit : source_credit_pattern().matches(answer)) {
        const std::string_view name = trim_cited_name(credit);
        if (!name.empty()) names.push_back(straight_apostrophes(emergency::lower_text(name)));
    }
    if (names.empty()) return false;
    if (tools.empty()) return true;  // a source credited although no tool returned anything
    for (const std::string& name : names) {
        if (is_listed(CITATION_STOP_WORDS, name) || tools.holds(name)) continue;
        const std::string_view head = citation_head(name);
        if (utf8_length(head) < MIN_CITATION_HEAD_CHARS || !tools.holds(head)) return true;
    }
    return false;
}

// Whether anything is left once the safety lines, bullets and rules are taken out.
bool is_content_free(std::string_view answer) {
    const std::string stripped = boilerplate_pattern().replace(answer, " ");
    const std::string collapsed = space_and_mark_run_pattern().replace(stripped, " ");
    return utf8_length(trim(collapsed)) < MIN_CONTENT_CHARS;
}

bool guidance_retrieved(const ToolLog& tool_log) {
    for (const ToolLogEntry& entry : tool_log) {
        if (!is_listed(CONTENT_TOOLS, entry.name)) continue;
        const auto summary = entry.result.find("summary");
        if (entry.result.is_object() && summary != entry.result.end() && summary->is_string() &&
            !summary->get_ref<const std::string&>().empty()) {
            return true;
        }
    }
    return false;
}

bool invents_dose(std::string_view answer, const ToolText& tools) {
    for (const std::string_view dose : dose_pattern().matches(answer)) {
        const std::string_view quantity = dose_quantity_pattern().matches(dose).front();
        if (!tools.holds_compact(without_spaces(emergency::lower_text(quantity)))) return true;
        std::string_view rest = trim(dose.substr(quantity.size()));
        if (rest.empty()) continue;
        rest = trim(rest.substr(2));  // past "of"
        if (!tools.holds(emergency::lower_text(rest))) return true;
    }
    return false;
}

Verdict reject(std::string reason) { return Verdict{false, std::move(reason)}; }

}  // namespace

Verdict check(std::string_view answer, const ToolLog& tool_log, const Scaffold& scaffold,
              bool research_enabled) {
    if (tool_syntax_pattern().found_in(answer)) return reject("tool_syntax");
    if (research_enabled && (research_disabled_pattern().found_in(answer) ||
                             research_disabled_reversed_pattern().found_in(answer))) {
        return reject("false_research_disabled");
    }
    const ToolText tools(tool_log);
    if (in_tool_log(tool_log, "emergency_lookup") && fabricates_facility(answer, tools)) {
        return reject("fabricated_facility");
    }
    if (template_pattern().found_in(answer)) return reject("template_placeholder");
    if (cites_ungrounded_source(answer, tools)) return reject("ungrounded_citation");
    if (!scaffold.medical) return {};
    if (is_content_free(answer) && guidance_retrieved(tool_log)) return reject("no_guidance");
    if (scaffold.name == "treatment" && directive_pattern().found_in(answer)) {
        return reject("directive_language");
    }
    if (invents_dose(answer, tools)) return reject("invented_dose");
    return {};
}

bool is_weak(const PartResult& result, const Scaffold& scaffold) {
    if (trim(result.answer).empty()) return true;
    const std::string lowered = to_lower(result.answer);
    for (const std::string_view sentinel : GAP_SENTINELS) {
        if (contains(lowered, sentinel)) return true;
    }
    return scaffold.needs_tool && result.tool_calls.empty();
}

std::vector<std::size_t> uncovered(const std::vector<Part>& parts,
                                   const std::vector<PartResult>& results) {
    std::vector<std::size_t> weak;
    const std::size_t count = std::min(parts.size(), results.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (is_weak(results[i], parts[i].scaffold)) weak.push_back(i);
    }
    return weak;
}

std::string refine_query(const Part& part) {
    const std::string_view subject = trim(part.query);
    const std::string intent = part.intent.empty() ? part.scaffold.name : part.intent;
    const std::string refined = subject.empty() ? intent : intent + ": " + std::string(subject);
    return std::string(utf8_first_chars(refined, REFINED_QUERY_CHARS));
}

}  // namespace calvadi::agent
