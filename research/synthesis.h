// The evidence summary of a research run: a neutral, cited body built from the ranked records
// only, always between the evidence-summary header and the research disclaimer. The local model
// may phrase the body, but its text is used only when it cites real sources (and only those) and
// holds no directive or advice language; otherwise a deterministic themed summary of the records
// is the body, which can neither invent nor advise. Nothing here fails for content reasons.
//
//   SynthesisResult s = synthesize("asthma", "montelukast", ranked, &backend, plan.questions);
//   s.summary;   // header, blank line, body, blank line, disclaimer
//   s.method;    // "llm", "deterministic" or "empty"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm_backend.h"
#include "base/json_writer.h"

namespace calvadi::research {

using calvadi::json::Json;

inline constexpr std::size_t MAX_SYNTHESIS_SOURCES = 10;
inline constexpr std::size_t SYNTHESIS_ABSTRACT_CHARS = 600;
inline constexpr int SYNTHESIS_MAX_TOKENS = 560;
inline constexpr double SYNTHESIS_TEMPERATURE = 0.2;
inline constexpr std::size_t MAX_SYNTHESIS_QUESTIONS = 8;

// One ranked record as the summary cites it.
struct SourceEntry {
    std::string marker;  // "S1", "S2", ... in rank order
    std::string title;
    Json year;           // as the record holds it
    std::string kind;    // "research_paper" or "clinical_trial"
    std::string evidence_tier;
    std::string evidence;
    std::string regulatory_status;
    std::string phase, status;  // empty for papers
    std::string abstract;
    std::string url, pmid, doi, nct_id;
    std::string facet;  // the facet of the question that found it, or empty
};

struct SynthesisResult {
    std::string summary;  // header + blank line + body + blank line + disclaimer
    std::string header;
    std::string body;
    std::string disclaimer;
    std::vector<SourceEntry> sources;
    std::string method;     // "llm", "deterministic" or "empty"
    bool grounded = true;   // every result is built from the sources
};

// Source entries for the first MAX_SYNTHESIS_SOURCES ranked records (annotated by `rank`).
std::vector<SourceEntry> source_entries(const std::vector<Json>& ranked);

// The model prompt (ChatML) that asks for a cited body over `sources`.
std::string synthesis_prompt(std::string_view condition, std::string_view intervention,
                             const std::vector<SourceEntry>& sources,
                             const std::vector<std::string>& questions);

// The themed summary assembled from `sources` alone (non-empty).
std::string deterministic_summary(std::string_view condition, std::string_view intervention,
                                  const std::vector<SourceEntry>& sources);

// Whether a model's body may be used: non-empty, cites at least one source, cites only sources
// 1..`n_sources` (as "[S#]" or a standalone "S#"), and holds no directive language.
bool body_passes(std::string_view body, std::size_t n_sources);

// `backend` may be null or unavailable; `questions` may be empty. Never throws for content.
SynthesisResult synthesize(std::string_view condition, std::string_view intervention,
                           const std::vector<Json>& ranked, agent::LLMBackend* backend,
                           const std::vector<std::string>& questions = {});

Json to_json(const SourceEntry& source);
Json to_json(const SynthesisResult& result);

}  // namespace calvadi::research
