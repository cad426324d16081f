/*
 * Builds the evidence summary: ranked JSON records become numbered source entries, the model is
 * asked for a cited body through a ChatML prompt, and body_passes decides whether that reply may
 * stand. When there is no backend, the model fails or its reply fails the check,
 * deterministic_summary groups the same entries by facet into headed paragraphs instead. With no
 * records at all, a fixed notice is the body. synthesize runs these steps in that order, always
 * wraps the chosen body between the header and the disclaimer, and records in `method` which path
 * produced it.
 */
#include "research/synthesis.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <map>
#include <utility>

#include "agent/hermes_format.h"
#include "agent/tools/disclaimers.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "research/evidence_ranking.h"
#include "research/regex.h"

namespace calvadi::research {

namespace {

// A facet key paired with the heading the deterministic summary prints for it.
struct Facet {
    std::string_view key;
    std::string_view heading;
};

// The facets whose headings are fixed; their order here is also the order of theme paragraphs in
// deterministic_summary, ahead of any other facet.
constexpr std::array<Facet, 6> KNOWN_FACETS{{
    {"standard_of_care", "Standard of care & guidelines"},
    {"efficacy", "Efficacy"},
    {"harms", "Harms & safety"},
    {"investigational", "Investigational (clinical trials)"},
    {"off_label", "Off-label & adjunctive"},
    {"evidence_gaps", "Evidence gaps"},
}};

// The trimmed string at `key`, or empty when the key is absent or holds a non-string such as a
// number or null.
std::string field_text(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return std::string(trim(it->get_ref<const std::string&>()));
}

// A year may arrive as a string, a number or null; a number is written by dump (2019 becomes
// "2019"), and null becomes empty, so the prompt shows "()".
std::string year_text(const Json& year) {
    if (year.is_string()) return year.get<std::string>();
    if (year.is_null()) return {};
    return year.dump();
}

// Any other facet: "quality_of_life" -> "Quality Of Life".
std::string facet_heading(std::string_view facet) {
    // Known keys take their fixed heading; any other key is derived below.
    for (const Facet& known : KNOWN_FACETS) {
        if (known.key == facet) return std::string(known.heading);
    }
    std::string heading(facet);
    std::replace(heading.begin(), heading.end(), '_', ' ');
    // Upper-cases the first letter of each word and lower-cases the rest, so "QOL_score" becomes
    // "Qol Score".
    bool word_start = true;
    for (char& c : heading) {
        const auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(word_start ? std::toupper(u) : std::tolower(u));
        word_start = c == ' ';
    }
    return heading;
}

// Orders tiers for comparison; "Very low" and "Investigational" share the lowest real rank, and an
// unknown or empty tier ranks 0, below all of them.
int tier_rank(std::string_view tier) {
    if (tier == "High") return 4;
    if (tier == "Moderate") return 3;
    if (tier == "Low") return 2;
    if (tier == "Very low" || tier == "Investigational") return 1;
    return 0;
}

// The tier of the first source holding the highest rank.
std::string strongest_tier(const std::vector<const SourceEntry*>& sources) {
    // Starts at rank 0 with "Very low", so when no source has a known tier the answer is "Very
    // low"; the strict comparison keeps the first of equally ranked sources.
    int best = 0;
    std::string tier = "Very low";
    for (const SourceEntry* source : sources) {
        const int rank = tier_rank(source->evidence_tier);
        if (rank > best) {
            best = rank;
            tier = source->evidence_tier;
        }
    }
    return tier;
}

// The body used when no record was retrieved; an empty condition is named "this query".
std::string empty_body(std::string_view condition) {
    return "No published research was retrieved for **" +
           std::string(condition.empty() ? "this query" : condition) +
           "**. This does not mean none exists — try more specific clinical terms, or consult a "
           "clinician and current guidelines.";
}

// The model's body, or empty when it is missing, fails, or says nothing.
std::string model_body(std::string_view condition, std::string_view intervention,
                       const std::vector<SourceEntry>& sources, agent::LLMBackend* backend,
                       const std::vector<std::string>& questions) {
    // No backend, or an unavailable one, means no model body, which sends synthesize to the
    // deterministic summary.
    if (backend == nullptr || !backend->available()) return {};
    try {
        // Generation stops at the ChatML end marker and is capped at SYNTHESIS_MAX_TOKENS at a low
        // temperature; a reply of only white space trims to empty and counts as no body.
        const std::string reply =
            backend->generate(synthesis_prompt(condition, intervention, sources, questions),
                              {std::string(agent::IM_END)}, SYNTHESIS_MAX_TOKENS,
                              SYNTHESIS_TEMPERATURE);
        return std::string(trim(reply));
    } catch (const std::exception& e) {
        log_warning(std::string("synthesis LLM failed: ") + e.what());
    } catch (...) {
        log_warning("synthesis LLM failed: unknown error");
    }
    return {};
}

}  // namespace

// Walks the records in rank order and stops at MAX_SYNTHESIS_SOURCES, so with 14 ranked records
// only the first 10 become S1 to S10.
std::vector<SourceEntry> source_entries(const std::vector<Json>& ranked) {
    std::vector<SourceEntry> sources;
    for (const Json& record : ranked) {
        if (sources.size() == MAX_SYNTHESIS_SOURCES) break;
        SourceEntry s;
        // The marker follows the entry's position, so markers run S1, S2, ... without gaps, and
        // body_passes can check citations against the entry count.
        s.marker = "S" + std::to_string(sources.size() + 1);
        s.title = field_text(record, "title");
        // The year is copied as whatever JSON value the record holds, string or number alike.
        if (const auto year = record.find("year"); year != record.end()) s.year = *year;
        s.kind = field_text(record, "kind");
        s.evidence_tier = field_text(record, "evidence_tier");
        s.evidence = field_text(record, "evidence");
        s.regulatory_status = field_text(record, "regulatory_status");
        // Phase and status are read only for trials; papers keep them empty even if the record
        // carries such fields.
        if (s.kind == "clinical_trial") {
            s.phase = field_text(record, "phase");
            s.status = field_text(record, "status");
        }
        s.abstract = field_text(record, "abstract");
        s.url = field_text(record, "url");
        s.pmid = field_text(record, "pmid");
        s.doi = field_text(record, "doi");
        s.nct_id = field_text(record, "nct_id");
        s.facet = field_text(record, "facet");
        sources.push_back(std::move(s));
    }
    return sources;
}

std::string synthesis_prompt(std::string_view condition, std::string_view intervention,
                             const std::vector<SourceEntry>& sources,
                             const std::vector<std::string>& questions) {
    // The system turn holds the fixed synthesis rules followed by the ranking rubric.
    const std::string system = std::string(agent::SYNTHESIS_SYSTEM_RULES) +
                               "\n\nRanking rubric: " +
                               std::string(TREATMENT_EVALUATION_PRINCIPLES);
    std::string user = "Condition: " + std::string(condition);
    if (!intervention.empty()) user += "\nTherapy of interest: " + std::string(intervention);
    // Questions are listed in the given order, at most MAX_SYNTHESIS_QUESTIONS of them; with 11
    // questions the last 3 are left out of the prompt.
    if (!questions.empty()) {
        user += "\n\nThe user's research questions (answer these, in this order, only where the "
                "sources allow):";
        const std::size_t n = std::min(questions.size(), MAX_SYNTHESIS_QUESTIONS);
        for (std::size_t i = 0; i < n; ++i) user += "\n- " + questions[i];
    }
    user += "\n\nSources:";
    // Each source becomes a labelled line of marker, title, year, tier, trial phase and status for
    // trials, and regulatory status, followed by its abstract; sources after the first are
    // separated by a blank line.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const SourceEntry& s = sources[i];
        user += i == 0 ? "\n" : "\n\n";
        user += s.marker + ": \"" + s.title + "\" (" + year_text(s.year) + ") — " +
                s.evidence_tier;
        if (s.kind == "clinical_trial") user += ", trial phase " + s.phase + " (" + s.status + ")";
        user += "; " + s.regulatory_status + ".\n";
        // Abstracts are cut to their first SYNTHESIS_ABSTRACT_CHARS characters to bound the
        // prompt's length, and a missing abstract is stated in words.
        user += s.abstract.empty() ? std::string("(no abstract available)")
                                   : std::string(utf8_first_chars(s.abstract,
                                                                  SYNTHESIS_ABSTRACT_CHARS));
    }
    // The closing instruction repeats the condition and asks for [S#] citations and no
    // recommendation, the same two things body_passes checks afterwards.
    user += "\n\nWrite a cited evidence summary (160-320 words) SPECIFIC to \"" +
            std::string(condition) +
            "\". Start with one bottom-line sentence on what the evidence shows. Then use a short "
            "'### Heading' for each theme you can support from the sources (e.g. Efficacy, Harms "
            "& safety, Investigational, Standard of care), each 1-3 sentences. Give evidence level "
            "and regulatory status, and state harms and uncertainty. Cite every claim with [S#]. "
            "Neutral tone; do NOT recommend anything.";
    return agent::render_chatml({{"system", system}, {"user", user}});
}

std::string deterministic_summary(std::string_view condition, std::string_view intervention,
                                  const std::vector<SourceEntry>& sources) {
    // Themes: the known facets in their fixed order, then others by first appearance.
    std::vector<std::pair<std::string, std::vector<const SourceEntry*>>> themes;
    // Every known facet gets a slot first so its paragraph keeps the fixed order; slots left empty
    // are removed once the sources are sorted in.
    for (const Facet& known : KNOWN_FACETS) themes.push_back({std::string(known.key), {}});
    for (const SourceEntry& s : sources) {
        // A source without a facet is counted under efficacy.
        const std::string facet = s.facet.empty() ? "efficacy" : s.facet;
        auto theme = std::find_if(themes.begin(), themes.end(),
                                  [&](const auto& t) { return t.first == facet; });
        // An unknown facet opens a new theme at the end, so extra themes follow the known ones in
        // order of first appearance; facets "harms", "", "quality_of_life" give Efficacy, Harms &
        // safety, then Quality Of Life.
        if (theme == themes.end()) theme = themes.insert(themes.end(), {facet, {}});
        // Themes hold pointers into `sources`, which is not modified while they are used.
        theme->second.push_back(&s);
    }
    std::erase_if(themes, [](const auto& t) { return t.second.empty(); });

    // All entries together give the overall strongest tier for the lead sentence.
    std::vector<const SourceEntry*> all;
    for (const SourceEntry& s : sources) all.push_back(&s);
    std::vector<std::string> paragraphs;
    std::string lead = "For **" + std::string(condition) + "**";
    if (!intervention.empty()) lead += " with a focus on " + std::string(intervention);
    // Counts agree in number with their noun: 1 study across 1 evidence theme, 3 studies across 2
    // evidence themes.
    lead += ", this workflow retrieved " + std::to_string(sources.size()) +
            (sources.size() == 1 ? " study" : " studies") + " across " +
            std::to_string(themes.size()) + " evidence theme" + (themes.size() == 1 ? "" : "s") +
            ". Strongest evidence retrieved: **" + strongest_tier(all) +
            "**. This is a map of the current literature, not a recommendation — details and "
            "citations below.";
    paragraphs.push_back(std::move(lead));

    // One paragraph per remaining theme gives its source count, its markers in rank order and its
    // strongest tier, so each statement here points at real entries.
    for (const auto& [facet, members] : themes) {
        std::vector<std::string> markers;
        for (const SourceEntry* s : members) markers.push_back("[" + s->marker + "]");
        std::string p = "### " + facet_heading(facet) + "\n" + std::to_string(members.size()) +
                        (members.size() == 1 ? " source" : " sources") + " (" +
                        join(markers, ", ") + "); strongest here: " + strongest_tier(members) + ".";
        // Trial and harms themes get a fixed extra sentence; other themes get none.
        if (facet == "investigational") {
            p += " These are registered trials — investigational, i.e. not approved therapy.";
        } else if (facet == "harms") {
            p += " Weigh these against any reported benefits.";
        }
        paragraphs.push_back(std::move(p));
    }
    // The caveats paragraph always closes the deterministic body.
    paragraphs.push_back(
        "### Caveats\nEvidence levels, harms, contraindications and applicability vary by study "
        "and may be incompletely captured here — read each cited source and consult a licensed "
        "clinician before drawing conclusions.");
    return join(paragraphs, "\n\n");
}

bool body_passes(std::string_view body, std::size_t n_sources) {
    // A marker in brackets, or "S" and digits standing alone: "S1P" and "S100B" are words.
    static const Regex citation(R"(\[S(\d+)\]|(?<!\w)S(\d+)(?!\w))");
    // Phrases of advice or instruction, matched without regard to case; any one of them rejects
    // the whole body.
    static const Regex directive(
        R"(\b(you should|i recommend|we recommend|is the best|best treatment|take \d|)"
        R"(start (?:taking|treatment)|stop (?:taking|your)|you must|the right treatment|)"
        R"(advise you|prescrib))",
        Regex::Case::Insensitive);
    // A blank body, or one with no citation at all, is rejected before any number is checked.
    if (trim(body).empty()) return false;
    const auto citations = citation.find_all_groups(body);
    if (citations.empty()) return false;
    for (const auto& groups : citations) {
        const TextSpan digits = groups.size() > 2 ? groups[2] : groups[1];  // which alternative
        const std::string_view number = body.substr(digits.begin, digits.end - digits.begin);
        // More digits than any source count can have is no source either.
        if (number.size() > 3) return false;
        const std::size_t n = std::stoul(std::string(number));
        // The parsed value must lie in 1..n_sources: with 4 sources, "[S4]" passes, while "[S5]"
        // or "S0" rejects the whole body.
        if (n < 1 || n > n_sources) return false;
    }
    // Only after every citation checks out is the body searched for directive language, and a
    // single match rejects it.
    return directive.find_all(body).empty();
}

SynthesisResult synthesize(std::string_view condition, std::string_view intervention,
                           const std::vector<Json>& ranked, agent::LLMBackend* backend,
                           const std::vector<std::string>& questions) {
    // Header and disclaimer are set first, so every path, including the empty one, is wrapped the
    // same way.
    SynthesisResult result;
    result.header = agent::RESEARCH_SYNTHESIS_HEADER;
    result.disclaimer = agent::RESEARCH_DISCLAIMER;
    result.sources = source_entries(ranked);
    // With no usable records the fixed notice is the body and the model is not called.
    if (result.sources.empty()) {
        result.body = empty_body(condition);
        result.method = "empty";
    } else {
        std::string body = model_body(condition, intervention, result.sources, backend, questions);
        // The model's body is used only when it is non-empty and passes the citation and directive
        // checks.
        if (!body.empty() && body_passes(body, result.sources.size())) {
            result.body = std::move(body);
            result.method = "llm";
        } else {
            // Only a rejected reply is logged here; a missing one (no backend, a failure, a blank
            // reply) falls back without a message, model_body having already logged any failure.
            if (!body.empty()) {
                log_info("synthesis LLM output failed verification — using deterministic themed "
                         "summary");
            }
            result.body = deterministic_summary(condition, intervention, result.sources);
            result.method = "deterministic";
        }
    }
    // The summary is always header, blank line, body, blank line, disclaimer, whichever method
    // chose the body.
    result.summary = result.header + "\n\n" + result.body + "\n\n" + result.disclaimer;
    return result;
}

// Writes every field, including the empty phase and status of papers, so each source object has
// the same keys.
Json to_json(const SourceEntry& s) {
    return Json{{"marker", s.marker},
                {"title", s.title},
                {"year", s.year},
                {"kind", s.kind},
                {"evidence_tier", s.evidence_tier},
                {"evidence", s.evidence},
                {"regulatory_status", s.regulatory_status},
                {"phase", s.phase},
                {"status", s.status},
                {"abstract", s.abstract},
                {"url", s.url},
                {"pmid", s.pmid},
                {"doi", s.doi},
                {"nct_id", s.nct_id},
                {"facet", s.facet}};
}

// Sources keep their rank order in the array; `grounded` is copied as it stands on the result.
Json to_json(const SynthesisResult& r) {
    Json sources = Json::array();
    for (const SourceEntry& s : r.sources) sources.push_back(to_json(s));
    return Json{{"summary", r.summary},       {"header", r.header}, {"body", r.body},
                {"disclaimer", r.disclaimer}, {"sources", sources}, {"method", r.method},
                {"grounded", r.grounded}};
}

}  // namespace calvadi::research
