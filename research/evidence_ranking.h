// The rubric that orders research findings and labels them: study design in the evidence
// hierarchy, a certainty tier, a conservative regulatory label and a deterministic score. Every
// function is a pure function of the records (no clock, no I/O), so the same results always rank
// the same way and each decision can be audited; the model only phrases what the ranking says,
// with TREATMENT_EVALUATION_PRINCIPLES as its brief.
//
//   std::vector<Json> ranked = merge_and_rank({pubmed_records, std::nullopt, trial_records});
//   ranked.front()["evidence_score"];   // 115.0 for this year's meta-analysis with a PMID
//
// Records are the JSON objects the source adapters make (papers and trials); a field that is
// missing or not text counts as empty.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace calvadi::research {

using calvadi::json::Json;

inline constexpr std::string_view TREATMENT_EVALUATION_PRINCIPLES =
    "Rank and describe evidence by: (1) study design in the EBM hierarchy "
    "(meta-analysis/systematic review > RCT > cohort > case-control > case series/report > "
    "preprint/preclinical/opinion); (2) regulatory status (FDA-approved / off-label / "
    "investigational / unproven \u2014 label, never assume); (3) GRADE certainty "
    "(High/Moderate/Low/Very low); (4) benefits reported together with harms, contraindications, "
    "and effect size; (5) applicability of the studied population (and whether human vs "
    "preclinical); (6) recency and concordance with clinical guidelines; (7) funding source / "
    "conflict of interest; (8) consistency across independent studies. Present decision support "
    "only \u2014 never a recommendation to start or stop treatment.";

// Certainty tier of a paper's evidence label ("High", "Moderate", "Low", "Very low"), looked up
// trimmed and in lower case; an unknown label is "Very low".
std::string_view evidence_tier(std::string_view label);

// Literature metadata cannot confirm an approval, so a registered trial is always investigational
// and a paper is always "not verified", pointing the reader to the regulator's labelling.
std::string_view regulatory_label(const Json& record);

// Design weight (or a trial's phase and status), plus recency against `newest_year`, minus a
// preprint penalty, plus a bonus for a citable identifier; rounded to 2 decimals.
double score_record(const Json& record, std::optional<int> newest_year);

// A copy of `record` with "evidence_tier", "regulatory_status", "evidence_score",
// "funding_disclosed" and "peer_reviewed" added. `record` must be a JSON object.
Json annotate(const Json& record, std::optional<int> newest_year);

// Annotated copies, highest score first; equal scores keep their input order. Recency is measured
// against the newest year among the records themselves, never the clock.
std::vector<Json> rank(const std::vector<Json>& records);

// The lists of one research run merged in order (a missing list is a task that failed and is
// skipped), duplicates dropped with the first occurrence kept, then ranked. A record is known by
// its PMID, else DOI, else trial id, else its title trimmed and in lower case; one without any
// of these is dropped.
std::vector<Json> merge_and_rank(const std::vector<std::optional<std::vector<Json>>>& lists);

}  // namespace calvadi::research
