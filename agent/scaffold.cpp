/*
 * Picks one of five scaffolds for a user message and tracks where a turn part stands in that
 * scaffold's phases. route lower-cases the message and counts hits in several keyword families,
 * each keyword compiled once into a word-bounded pattern. It then checks the control keywords,
 * then the life-safety triage, then an ordered chain of keyword rules that yields a candidate and
 * its strength. A candidate backed by a single non-acute hit may be overruled by the tool index's
 * nearest-tool search at the override threshold, and a message with no candidate is settled by
 * that search at the lower minimum threshold. PhaseState starts in "gather" only for a scaffold
 * that needs a tool and names at least one, and leaves it only when one of those tools runs.
 */
#include "agent/scaffold.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/tool_registry.h"
#include "emergency/pattern.h"
#include "encoder/lexical_encoder.h"
#include "triage/life_safety.h"

namespace calvadi::agent {
namespace {

using emergency::Pattern;

const std::map<std::string, Scaffold, std::less<>>& scaffolds() {
    // Entries read name, expected tools, needs_tool, medical. "general" needs no tool, so a part
    // on it starts straight in "answer", and scaffold_named relies on this entry always being
    // present as its fallback.
    static const std::map<std::string, Scaffold, std::less<>> table = {
        {"facility", {"facility", {"emergency_lookup"}, true, true}},
        {"treatment", {"treatment", {"treatment_lookup"}, true, true}},
        {"research", {"research", {"research_workflow", "deep_research"}, true, true}},
        {"control", {"control", {"initiate_calvadi"}, true, false}},
        {"general", {"general", {}, false, false}},
    };
    return table;
}

// Keywords that match the start of a word with any ending ("bleed" in "bleeding"); every other
// keyword must stand as a whole word, so "cut" does not fire inside "haircut".
constexpr std::array<std::string_view, 20> PREFIX_KEYWORDS = {
    "amputat", "anaphyla", "bleed",  "burn",  "chok",     "crush",  "dehydrat",
    "evacuat", "fracture", "poison", "purif", "rehydrat", "scrape", "seizure",
    "sever",   "shock",    "sprain", "sting", "trapped",  "wound"};

// The plain text drives a cheap substring check in count; the compiled pattern then decides
// whether that text sits on word boundaries.
struct Keyword {
    std::string text;
    Pattern pattern;
};

// A family of keywords, each compiled once with its word boundaries.
class KeywordFamily {
  public:
    // A prefix keyword gets only a leading boundary, so "bleed" becomes "\bbleed" and matches
    // "bleeding"; any other keyword gets both, so "cut" becomes "\bcut\b" and misses "haircut".
    // The prefix test compares whole strings, so only an exact entry of PREFIX_KEYWORDS counts.
    // Patterns are case-sensitive because callers pass text already lower-cased.
    explicit KeywordFamily(std::span<const std::string_view> keywords) {
        for (const std::string_view text : keywords) {
            const bool prefix = std::find(PREFIX_KEYWORDS.begin(), PREFIX_KEYWORDS.end(), text) !=
                                PREFIX_KEYWORDS.end();
            // Keywords hold only letters, spaces, apostrophes and hyphens: literal in a pattern.
            const std::string source = "\\b" + std::string(text) + (prefix ? "" : "\\b");
            keywords_.push_back({std::string(text), Pattern(source, Pattern::Case::Sensitive)});
        }
    }

    // How many of the keywords occur in `lowered`, each counted once.
    int count(std::string_view lowered) const {
        // A message that repeats a keyword still adds one for it, while distinct keywords each add
        // one. For example "bleeding from a cut" scores 2 in the symptom family ("bleed" and
        // "cut"). "cuts" adds nothing for that message, because the text "cuts" is not in it.
        int hits = 0;
        for (const Keyword& keyword : keywords_) {
            // Most keywords are absent from a message; a plain search rules them out cheaply.
            if (lowered.find(keyword.text) == std::string_view::npos) continue;
            if (keyword.pattern.found_in(lowered)) ++hits;
        }
        return hits;
    }

  private:
    std::vector<Keyword> keywords_;
};

// The keyword families, matched against the lower-cased message. Packed as rows by hand: the
// formatter would put most of them one keyword to a line.
// clang-format off
constexpr std::array<std::string_view, 6> CONTROL_KEYWORDS = {
    "initiate calvadi", "emergency mode", "emergency screen", "open calvadi", "calvadi on",
    "start calvadi"};
// Short entries such as "er", "pet" and "cat" rely on the whole-word boundaries, so "other" or
// "carpet" add nothing. "evacuat" is in PREFIX_KEYWORDS and so also matches "evacuation".
constexpr std::array<std::string_view, 31> FACILITY_KEYWORDS = {
    "hospital", "emergency room", "er", "shelter", "clinic", "vet", "veterinary", "animal", "pet",
    "nearest", "where can i", "where do i", "find a", "find me", "closest", "evacuat", "fema",
    "rescue", "fallout", "poison control", "urgent care", "pharmacy", "dog", "cat", "puppy",
    "kitten", "rabbit", "hamster", "bird", "trauma center", "shooting victim"};
constexpr std::array<std::string_view, 16> TREAT_KEYWORDS = {
    "treat", "treatment", "first aid", "first-aid", "how to stop", "how do i stop", "how do i help",
    "how to help", "care for", "what should i do for", "what do i do for", "manage", "remedy",
    "dress the", "bandage", "splint"};
// Counted only when the treatment lookup is offered, and it picks a route only together with a
// symptom hit.
constexpr std::array<std::string_view, 20> HELP_QUESTION_KEYWORDS = {
    "what should i do", "what do i do", "what can i do", "is it safe", "do i need to",
    "how do i clean", "how should i", "am i supposed to", "what should we do", "what do we do",
    "what can we do", "do we need to", "how do we", "how should we", "what should they do",
    "how do you treat", "how do we treat", "what now", "how do i", "how to"};
// Counted whatever tools are offered. A non-zero count blocks both the life-safety shortcut and
// any semantic overrule.
constexpr std::array<std::string_view, 12> ACUTE_KEYWORDS = {
    "gunshot", "got shot", "been shot", "was shot", "shot in the", "stabbed", "stab wound",
    "bleeding out", "hit by a car", "car accident", "car crash", "shooting"};
constexpr std::array<std::string_view, 62> SYMPTOM_KEYWORDS = {
    "bleed", "stroke", "burn", "cpr", "chok", "fracture", "wound", "heat exhaustion", "heat stroke",
    "seizure", "poison", "shock", "sprain", "hypothermia", "allergic", "anaphyla", "broken bone",
    "cut", "cuts", "scrape", "sting", "concussion", "chest pain", "chest pains", "chest hurts",
    "heart attack", "can't breathe", "cannot breathe", "difficulty breathing", "overdose",
    "unconscious", "crush", "crushed", "pinned", "trapped", "entrapment", "rhabdomyolysis",
    "compartment syndrome", "amputat", "sever", "degloving", "dehydrat", "diarrhea", "diarrhoea",
    "cholera", "rehydrat", "unsafe water", "drinking water", "purif", "waterborne", "safe to drink",
    "water safe", "boil water", "contaminated water", "smoke inhalation", "carbon monoxide",
    "frostbite", "snake bite", "snakebite", "drowning", "hypoxia", "crush injury"};
constexpr std::array<std::string_view, 15> RESEARCH_KEYWORDS = {
    "research", "study", "studies", "clinical trial", "trials", "investigational", "experimental",
    "latest treatment", "new treatment", "newest treatment", "evidence", "peer-reviewed",
    "peer reviewed", "pubmed", "literature"};
// clang-format on

const KeywordFamily& control_family() {
    // Function-local statics are built once, on first use and without races, so each family's
    // patterns compile only once per process.
    static const KeywordFamily family(CONTROL_KEYWORDS);
    return family;
}

const KeywordFamily& facility_family() {
    static const KeywordFamily family(FACILITY_KEYWORDS);
    return family;
}

const KeywordFamily& treat_family() {
    static const KeywordFamily family(TREAT_KEYWORDS);
    return family;
}

const KeywordFamily& help_question_family() {
    static const KeywordFamily family(HELP_QUESTION_KEYWORDS);
    return family;
}

const KeywordFamily& acute_family() {
    static const KeywordFamily family(ACUTE_KEYWORDS);
    return family;
}

const KeywordFamily& symptom_family() {
    static const KeywordFamily family(SYMPTOM_KEYWORDS);
    return family;
}

const KeywordFamily& research_family() {
    static const KeywordFamily family(RESEARCH_KEYWORDS);
    return family;
}

// Only A to Z change; bytes of other scripts pass through untouched. This is enough because every
// keyword is lower-case ASCII.
std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// A part on such a scaffold must ground its answer in a tool before the model may answer.
bool expects_tools(const Scaffold& scaffold) {
    // A scaffold flagged needs_tool but with an empty tool list never enters "gather", since no
    // run could ever move it on.
    return scaffold.needs_tool && !scaffold.expected_tools.empty();
}

// The scaffold a keyword rule picked, with how many keyword hits back it.
struct Pick {
    // A null scaffold means no keyword rule fired, which sends route on to the pure semantic
    // fallback.
    const Scaffold* scaffold = nullptr;
    int strength = 0;
};

}  // namespace

// The transparent std::less<> lets a string_view key be looked up without building a string. The
// returned reference points into the static table, so it stays valid for the life of the program.
const Scaffold& scaffold_named(std::string_view name) {
    const auto& table = scaffolds();
    const auto found = table.find(name);
    return found != table.end() ? found->second : table.find("general")->second;
}

// Both research tools map to the same scaffold. Any unlisted tool gives null, which route treats
// as no semantic opinion when overruling a pick, and as "general" when it must classify a message
// on its own.
const Scaffold* scaffold_for_tool(std::string_view tool) {
    if (tool == "emergency_lookup") return &scaffold_named("facility");
    if (tool == "treatment_lookup") return &scaffold_named("treatment");
    if (tool == "deep_research" || tool == "research_workflow") return &scaffold_named("research");
    if (tool == "initiate_calvadi") return &scaffold_named("control");
    return nullptr;
}

// Any backend other than "onnx", including "lexical" or an empty name, gets the lexical encoder's
// thresholds.
RoutingThresholds routing_thresholds(std::string_view encoder_backend) {
    if (encoder_backend == "onnx") return {SEMANTIC_OVERRIDE, SEMANTIC_MIN};
    return {encoder::LEXICAL_SEMANTIC_OVERRIDE, encoder::LEXICAL_SEMANTIC_MIN};
}

Scaffold route(std::string_view message, const std::set<std::string>& available_tools,
               const ToolIndex* tool_index) {
    // Each call builds a temporary std::string from the literal in order to search the set.
    const auto offers = [&](const char* tool) { return available_tools.count(tool) > 0; };
    const bool emergency = offers("emergency_lookup");
    const bool treatment = offers("treatment_lookup");
    const bool research_offered = offers("research_workflow") || offers("deep_research");
    const std::string lowered = lower_ascii(message);

    if (offers("initiate_calvadi") && control_family().count(lowered) > 0) {
        return scaffold_named("control");
    }

    // A family whose tool is not offered counts zero, so it can never pick a route to a tool the
    // agent lacks.
    const int treat = treatment ? treat_family().count(lowered) : 0;
    const int facility = emergency ? facility_family().count(lowered) : 0;
    const int acute = acute_family().count(lowered);
    const int symptom = symptom_family().count(lowered);
    const int help = treatment ? help_question_family().count(lowered) : 0;
    const int research = research_offered ? research_family().count(lowered) : 0;

    // A life-threatening situation goes to the treatment lookup, which leads with its urgent guide
    // and the emergency number, whatever the keywords or the nearest tool say; only a request
    // that asks for a place, or for research, keeps its own route.
    const bool research_first = research > 0 && research >= treat;
    // The research test comes first so that a research request is not diverted. For "research
    // treatment for epilepsy", research is 1 ("research") and treat is 1 ("treatment"; "treat"
    // needs a whole word), so research_first holds. The triage shortcut fires only when assess
    // reports anything at all and no acute or facility keyword is present.
    if (!research_first && treatment && acute == 0 && facility == 0 &&
        !triage::LifeSafetyTriage::builtin().assess(message).empty()) {
        return scaffold_named("treatment");
    }

    Pick pick;
    // Rules are tried in this order, and the first match wins. For "how to treat a burn", treat is
    // 1 and facility is 0, so it picks treatment with strength 1. For "burn, what should i do",
    // treat is 0, symptom is 1 and help is 1, so it picks treatment with strength 2.
    if (research_first) {
        pick = {&scaffold_named("research"), research};
    } else if (treat > 0 && facility == 0 && treatment) {
        pick = {&scaffold_named("treatment"), treat};
    } else if ((acute > 0 || facility > 0) && emergency) {
        pick = {&scaffold_named("facility"), acute + facility};
    } else if (symptom > 0 && help > 0 && treatment) {
        pick = {&scaffold_named("treatment"), symptom + help};
    } else if (symptom > 0 && emergency) {
        pick = {&scaffold_named("facility"), symptom};
    }

    // Restricting the search to the offered medical tools keeps initiate_calvadi and any other
    // tool from being named nearest.
    std::set<std::string> medical;
    for (const char* tool :
         {"emergency_lookup", "treatment_lookup", "research_workflow", "deep_research"}) {
        if (offers(tool)) medical.insert(tool);
    }

    if (pick.scaffold != nullptr) {
        // Only a lone weak keyword may be overruled; an acute event or two hits never are.
        if (pick.strength != 1 || acute != 0 || tool_index == nullptr || !tool_index->ready()) {
            return *pick.scaffold;
        }
        const NearestTool nearest = tool_index->nearest(message, &medical);
        if (!nearest.name) return *pick.scaffold;
        const Scaffold* semantic = scaffold_for_tool(*nearest.name);
        // The search must name a tool of a different scaffold and reach the higher override
        // threshold. A research pick is never overruled by the other research tool.
        if (semantic != nullptr && semantic->name != pick.scaffold->name &&
            nearest.confidence >= tool_index->thresholds().semantic_override) {
            return *semantic;
        }
        return *pick.scaffold;
    }

    // With no keyword pick, a search below semantic_min, or one that returns no name (for example
    // from an unready index), ends in "general".
    if (tool_index != nullptr) {
        const NearestTool nearest = tool_index->nearest(message, &medical);
        if (nearest.name && nearest.confidence >= tool_index->thresholds().semantic_min) {
            const Scaffold* semantic = scaffold_for_tool(*nearest.name);
            return semantic != nullptr ? *semantic : scaffold_named("general");
        }
    }
    return scaffold_named("general");
}

// The initial phase follows expects_tools: "gather" when a grounding tool is expected, else
// "answer".
PhaseState::PhaseState(Scaffold scaffold) : scaffold_(std::move(scaffold)) {
    phase_ = expects_tools(scaffold_) ? "gather" : "answer";
}

// "verify" is reached only from "gather", and only by a tool in the scaffold's expected list. No
// method here moves the phase on from "verify".
void PhaseState::advance_on_tool(std::string_view tool) {
    if (phase_ != "gather") return;
    const auto& expected = scaffold_.expected_tools;
    if (std::find(expected.begin(), expected.end(), tool) != expected.end()) phase_ = "verify";
}

bool PhaseState::expects_tool_before_answer() const {
    return phase_ == "gather" && expects_tools(scaffold_);
}

}  // namespace calvadi::agent
