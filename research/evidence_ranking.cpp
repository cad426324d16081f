/*
 * Scores and ranks literature and clinical-trial records held as JSON objects. Each record's base
 * weight comes from its evidence label for papers, or from trial phase times a status multiplier
 * for trials. A recency bonus, measured against the newest year among the records ranked together,
 * a preprint penalty and an identifier bonus are then applied. rank finds that newest year first,
 * then annotates every record and sorts by score, highest first. merge_and_rank removes duplicates
 * across several source lists before ranking.
 */
#include "research/evidence_ranking.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/text.h"

namespace calvadi::research {
namespace {

// regulatory_label picks this text for records whose kind is "clinical_trial" and the paper text
// for every other record.
constexpr std::string_view TRIAL_REGULATORY =
    "investigational (registered clinical trial \u2014 not approved therapy)";
constexpr std::string_view PAPER_REGULATORY =
    "regulatory status not verified \u2014 confirm against FDA labeling";

struct LabelRule {
    std::string_view label;
    double weight;
    std::string_view tier;
};

// Matched exactly against the trimmed, lower-cased label; any other or missing label falls to
// UNKNOWN_LABEL, scored like "article" but tiered "Very low".
constexpr std::array<LabelRule, 11> LABELS = {{
    {"meta-analysis", 100, "High"},
    {"systematic-review", 95, "High"},
    {"randomized-controlled-trial", 80, "Moderate"},
    {"cohort", 55, "Low"},
    {"case-control", 45, "Low"},
    {"review", 40, "Low"},
    {"article", 30, "Low"},
    {"case-series", 25, "Very low"},
    {"case-report", 20, "Very low"},
    {"preprint", 12, "Very low"},
    {"preclinical", 8, "Very low"},
}};
constexpr LabelRule UNKNOWN_LABEL = {"", 30, "Very low"};

// Matched exactly against the text phase_score prepares: for example "Phase2, Phase3" becomes
// "phase2,_phase3", is cut at the comma to "phase2", and weighs 40.
constexpr std::array<std::pair<std::string_view, double>, 7> PHASE_WEIGHTS = {{
    {"phase4", 70},
    {"phase3", 60},
    {"phase2", 40},
    {"phase1", 25},
    {"early_phase1", 18},
    {"na", 15},
    {"n/a", 15},
}};
constexpr double DEFAULT_PHASE_WEIGHT = 15;

// Matched by substring in this order: "not yet recruiting" must be tried before "recruiting",
// and "active" catches the registry's "active, not recruiting" before "recruiting" can.
constexpr std::array<std::pair<std::string_view, double>, 9> STATUS_MULTIPLIERS = {{
    {"completed", 1.0},
    {"active", 0.9},
    {"not yet recruiting", 0.6},
    {"recruiting", 0.85},
    {"enrolling", 0.85},
    {"terminated", 0.3},
    {"withdrawn", 0.2},
    {"suspended", 0.3},
    {"unknown", 0.5},
}};

// Identifiers that make a record citable, and that tell duplicates apart, strongest first.
constexpr std::array<const char*, 3> IDENTIFIERS = {"pmid", "doi", "nct_id"};

// A record from the newest year gains 12 points, losing 1.5 per year older, so from 8 years back
// it gains nothing; a 2020 record against a newest year of 2024 gains 6.
constexpr double RECENCY_BONUS = 12;
constexpr double RECENCY_LOSS_PER_YEAR = 1.5;
constexpr double PREPRINT_PENALTY = 8;
constexpr double IDENTIFIER_BONUS = 3;

// A field as text: strings as they are, whole numbers in decimal (a PMID or year may arrive as
// a number), anything else empty.
std::string field_text(const Json& record, const char* key) {
    // Only integer numbers are turned into text; a year given as a float or a boolean reads as
    // empty.
    const auto it = record.find(key);
    if (it == record.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return it->dump();
    return {};
}

bool is_trial(const Json& record) { return field_text(record, "kind") == "clinical_trial"; }

const LabelRule& label_rule(std::string_view label) {
    const std::string key = to_lower(trim(label));
    for (const LabelRule& rule : LABELS) {
        if (rule.label == key) return rule;
    }
    return UNKNOWN_LABEL;
}

std::optional<int> record_year(const Json& record) {
    const std::string text = field_text(record, "year");
    // Only the first four characters are parsed, so "2021-03-15" gives 2021; an empty or
    // non-numeric field gives no year and so no recency bonus.
    const std::optional<std::int64_t> year = parse_whole_number(text.substr(0, 4));
    // Four characters cannot exceed int; a sign makes no year either.
    if (!year || *year <= 0) return std::nullopt;
    return static_cast<int>(*year);
}

double phase_weight(std::string_view phase) {
    for (const auto& [name, weight] : PHASE_WEIGHTS) {
        if (name == phase) return weight;
    }
    return DEFAULT_PHASE_WEIGHT;
}

double status_multiplier(std::string status) {
    // Registry statuses such as "ACTIVE_NOT_RECRUITING" become "active not recruiting" here, so
    // the spaced entries of the table can match.
    std::replace(status.begin(), status.end(), '_', ' ');
    status = to_lower(status);
    for (const auto& [word, multiplier] : STATUS_MULTIPLIERS) {
        if (status.find(word) != std::string::npos) return multiplier;
    }
    // A missing or unrecognised status leaves the phase weight unchanged.
    return 1.0;
}

// A combined phase ("phase2, phase3" or "phase2/phase3") counts as its first listed phase.
int phase_score(std::string phase, const std::string& status) {
    phase = to_lower(phase);
    std::replace(phase.begin(), phase.end(), ' ', '_');
    phase = phase.substr(0, phase.find(','));
    phase = phase.substr(0, phase.find('/'));
    // The product is truncated, not rounded: phase1 while recruiting gives 25 × 0.85 = 21.25,
    // scored as 21.
    return static_cast<int>(phase_weight(trim(phase)) * status_multiplier(status));
}

bool is_preprint(const Json& record) {
    return field_text(record, "source") == "preprint" ||
           field_text(record, "evidence") == "preprint";
}

bool has_identifier(const Json& record) {
    for (const char* id : IDENTIFIERS) {
        // A numeric PMID also counts, since field_text writes whole numbers as text.
        if (!field_text(record, id).empty()) return true;
    }
    return false;
}

// Funding may be written as text, a list of grants or an object.
bool non_empty(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return false;
    // The library counts every string as one value, never empty, so text is asked directly.
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    if (it->is_array() || it->is_object()) return !it->empty();
    return false;
}

std::string merge_key(const Json& record) {
    // The first identifier present is the key, so two records sharing a PMID merge even when their
    // titles differ; a record with only a DOI and one with only a PMID stay separate.
    for (const char* id : IDENTIFIERS) {
        std::string value = field_text(record, id);
        if (!value.empty()) return value;
    }
    // Without identifiers, titles that differ only in case or surrounding spaces merge; a record
    // with no title either yields an empty key.
    return to_lower(trim(field_text(record, "title")));
}

}  // namespace

std::string_view evidence_tier(std::string_view label) { return label_rule(label).tier; }

std::string_view regulatory_label(const Json& record) {
    return is_trial(record) ? TRIAL_REGULATORY : PAPER_REGULATORY;
}

double score_record(const Json& record, std::optional<int> newest_year) {
    double score = is_trial(record)
                       ? phase_score(field_text(record, "phase"), field_text(record, "status"))
                       : label_rule(field_text(record, "evidence")).weight;
    const std::optional<int> year = record_year(record);
    if (year && newest_year) {
        // A record newer than newest_year gets the full bonus, never more.
        const int age = std::max(0, *newest_year - *year);
        score += std::max(0.0, RECENCY_BONUS - RECENCY_LOSS_PER_YEAR * age);
    }
    if (is_preprint(record)) score -= PREPRINT_PENALTY;
    if (has_identifier(record)) score += IDENTIFIER_BONUS;
    return round_decimal(score, 2);
}

Json annotate(const Json& record, std::optional<int> newest_year) {
    Json annotated = record;
    // Trials are tiered "Investigational" whatever their evidence label says.
    annotated["evidence_tier"] =
        is_trial(record) ? "Investigational" : evidence_tier(field_text(record, "evidence"));
    annotated["regulatory_status"] = regulatory_label(record);
    annotated["evidence_score"] = score_record(record, newest_year);
    // Funding counts as disclosed when either field holds non-empty text, a non-empty list or a
    // non-empty object.
    annotated["funding_disclosed"] = non_empty(record, "funding") || non_empty(record, "grants");
    annotated["peer_reviewed"] = !is_preprint(record);
    return annotated;
}

std::vector<Json> rank(const std::vector<Json>& records) {
    std::optional<int> newest_year;
    for (const Json& record : records) {
        const std::optional<int> year = record_year(record);
        // The newest year must be known before any record is scored, since each recency bonus
        // depends on it.
        if (year && (!newest_year || *year > *newest_year)) newest_year = year;
    }
    std::vector<std::pair<double, Json>> scored;
    scored.reserve(records.size());
    for (const Json& record : records) {
        Json annotated = annotate(record, newest_year);
        // The score is read back from the annotation rather than computed a second time.
        const double score = annotated["evidence_score"].get<double>();
        scored.emplace_back(score, std::move(annotated));
    }
    // The sort is stable, so records with equal scores keep their merged order, and earlier source
    // lists stay ahead on ties.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Json> ranked;
    ranked.reserve(scored.size());
    for (auto& entry : scored) ranked.push_back(std::move(entry.second));
    return ranked;
}

std::vector<Json> merge_and_rank(const std::vector<std::optional<std::vector<Json>>>& lists) {
    std::unordered_set<std::string> seen;
    std::vector<Json> merged;
    for (const std::optional<std::vector<Json>>& list : lists) {
        // A list that is absent is skipped, and the remaining lists are still merged.
        if (!list) continue;
        for (const Json& record : *list) {
            std::string key = merge_key(record);
            // The first record seen for a key is kept and later duplicates are dropped, so earlier
            // lists win; records with an empty key are always dropped.
            if (key.empty() || !seen.insert(std::move(key)).second) continue;
            merged.push_back(record);
        }
    }
    return rank(merged);
}

}  // namespace calvadi::research
