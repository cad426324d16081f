#include "agent/result_review.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/tools/record_summary.h"
#include "base/text.h"
#include "emergency/pattern.h"

namespace calvadi::agent {
namespace {

using json::Json;

struct KindWords {
    std::string_view kind;
    std::vector<std::string_view> words;
    std::vector<std::string_view> conflicts;  // record kinds unfit for a request of this kind
};

// In order of precedence: on equal counts the earlier kind wins.
const std::array<KindWords, 3>& kind_table() {
    static const std::array<KindWords, 3> table = {{
        {"veterinary",
         {"vet", "veterinary", "veterinarian", "animal", "animals", "pet", "pets", "dog", "cat",
          "puppy", "kitten", "livestock", "horse", "canine", "feline"},
         {"hospital", "shelter"}},
        {"shelter",
         {"shelter", "fallout", "evacuation center", "evacuation centre", "refuge"},
         {"veterinary", "hospital"}},
        {"hospital",
         {"hospital", "emergency room", "urgent care", "stroke", "surgery", "icu", "trauma",
          "maternity", "cardiac", "heart attack"},
         {"veterinary"}},
    }};
    return table;
}

bool is_word_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) != 0 || byte >= 0x80;  // bytes of other scripts are letters too
}

// Whether `word` occurs in `text` with no letter or digit right before or after it.
bool contains_whole(std::string_view text, std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        const bool starts = at == 0 || !is_word_byte(text[at - 1]);
        const bool ends = end == text.size() || !is_word_byte(text[end]);
        if (starts && ends) return true;
    }
    return false;
}

// A kind word, or its plural, as a whole word of the lower-cased request. Matching inside words
// would read "medication" and "location" as "cat" and turn a request for a hospital into one for
// a vet; "Peter" and "veteran" must not count as "pet" and "vet" either.
bool names_word(std::string_view lowered, std::string_view word) {
    if (contains_whole(lowered, word)) return true;
    if (word.ends_with('y')) {
        return contains_whole(lowered, std::string(word.substr(0, word.size() - 1)) + "ies");
    }
    return contains_whole(lowered, std::string(word) + "s");
}

// Capitalised words of a request that are never places.
bool is_stop_word(std::string_view term) {
    static const std::set<std::string_view> stop = {
        "a",        "i",         "an",        "do",        "hi",      "is",      "me",
        "my",       "or",        "and",       "are",       "can",     "for",     "how",
        "the",      "vet",       "who",       "call",      "cost",    "does",    "find",
        "give",     "help",      "near",      "need",      "vets",    "what",    "costs",
        "could",    "hello",     "local",     "other",     "price",   "where",   "which",
        "would",    "please",    "prices",    "should",    "nearest", "options", "calvadi",
        "hospital", "hospitals", "treatment", "treatments"};
    return stop.contains(term);
}

// Scores this low mean the record matched by accident.
constexpr double CONFIDENCE_FLOOR = 0.05;
// Summaries the model reads after review list at most this many records.
constexpr std::size_t SUMMARY_RECORDS = 5;
// Characters of place terms (plain ASCII) quoted in a note, so a long request cannot flood the
// summary.
constexpr std::size_t NOTE_TERMS_CHARS = 50;

// The kind with most of its words in the request; the earlier kind on equal counts.
const KindWords* requested_kind(std::string_view query) {
    const std::string lowered = to_lower(query);
    const KindWords* best = nullptr;
    std::ptrdiff_t best_count = 0;
    for (const KindWords& entry : kind_table()) {
        const std::ptrdiff_t count =
            std::count_if(entry.words.begin(), entry.words.end(),
                          [&](std::string_view word) { return names_word(lowered, word); });
        if (count > best_count) {
            best_count = count;
            best = &entry;
        }
    }
    return best;
}

// Kind: drops records of a kind that clashes with the one asked for, and prefers
// records of exactly that kind. Never leaves the list empty.
void review_kind(std::string_view query, std::vector<Json>& kept, std::vector<std::string>& notes) {
    const KindWords* requested = requested_kind(query);
    if (requested == nullptr) return;
    const std::string want(requested->kind);
    const std::vector<std::string_view>& conflicts = requested->conflicts;
    std::vector<Json> fitting;
    bool exact = false;
    for (const Json& record : kept) {
        const std::string kind = field(record, "kind");
        if (std::find(conflicts.begin(), conflicts.end(), kind) != conflicts.end()) continue;
        exact = exact || kind == want;
        fitting.push_back(record);
    }
    if (exact) std::erase_if(fitting, [&](const Json& r) { return field(r, "kind") != want; });

    if (fitting.empty()) {
        notes.push_back("WARNING: no '" + want +
                        "' facilities found — the results below are NOT '" + want +
                        "' and may be unsuitable; say so plainly rather than presenting them as "
                        "the answer");
    } else if (fitting.size() < kept.size()) {
        notes.push_back("removed " + std::to_string(kept.size() - fitting.size()) +
                        " result(s) that weren't '" + want + "'");
        kept = std::move(fitting);
    }
}

std::string location_text(const Json& record) {
    return to_lower(field(record, "city") + " " + field(record, "state") + " " +
                    field(record, "country") + " " + field(record, "address"));
}

bool has_region(const Json& record) {
    return !field(record, "city").empty() || !field(record, "state").empty() ||
           !field(record, "country").empty();
}

// Place: keeps the records inside a place the request names, when some are. Terms match whole
// words of the location text, so a capitalised "Chest pain" keeps no Manchester hospital.
void review_place(std::string_view query, std::vector<Json>& kept,
                  std::vector<std::string>& notes) {
    const std::vector<std::string> terms = location_terms(query);
    if (terms.empty()) return;
    std::vector<Json> inside;
    for (const Json& record : kept) {
        const std::string where = location_text(record);
        const bool named = std::any_of(terms.begin(), terms.end(), [&](const std::string& term) {
            return contains_whole(where, term);
        });
        if (named) inside.push_back(record);
    }
    if (!inside.empty() && inside.size() < kept.size()) {
        const std::set<std::string> distinct(terms.begin(), terms.end());
        const std::string listed = join({distinct.begin(), distinct.end()}, ", ");
        notes.push_back("removed " + std::to_string(kept.size() - inside.size()) +
                        " off-location result(s) (kept: " + listed.substr(0, NOTE_TERMS_CHARS) +
                        ")");
        kept = std::move(inside);
    } else if (inside.empty() && std::all_of(kept.begin(), kept.end(), has_region)) {
        notes.emplace_back("no results in the requested area — showing the closest by relevance");
    }
}

// A record without a score is taken as fully confident; a null or non-numeric one as none.
double confidence(const Json& record) {
    const auto it = record.find("confidence");
    if (it == record.end()) return 1.0;
    return it->is_number() ? it->get<double>() : 0.0;
}

// Noise: drops records whose score is near nil, when some are above it.
void review_noise(std::vector<Json>& kept, std::vector<std::string>& notes) {
    std::vector<Json> scored;
    for (const Json& record : kept) {
        if (confidence(record) >= CONFIDENCE_FLOOR) scored.push_back(record);
    }
    if (!scored.empty() && scored.size() < kept.size()) {
        notes.push_back("removed " + std::to_string(kept.size() - scored.size()) +
                        " very-low-confidence result(s)");
        kept = std::move(scored);
    }
}

std::string reviewed_summary(const std::vector<Json>& kept, const std::vector<std::string>& notes) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < kept.size() && i < SUMMARY_RECORDS; ++i) {
        lines.push_back(summarise(kept[i]));
    }
    std::string summary = "Top results (after review):\n- " + join(lines, "\n- ");
    if (!notes.empty()) summary += "\n(review: " + join(notes, "; ") + ")";
    return summary;
}

}  // namespace

std::string intended_kind(std::string_view query) {
    const KindWords* requested = requested_kind(query);
    return requested == nullptr ? std::string() : std::string(requested->kind);
}

std::vector<std::string> location_terms(std::string_view query) {
    // Runs of capitalised ASCII words; a word running on into other letters or digits ("Zürich",
    // "Route66") is not a capitalised word, so it neither starts nor extends a run.
    static const emergency::Pattern run(R"(\b[A-Z][A-Za-z]+(?:\s+[A-Z][A-Za-z]+)*\b)",
                                        emergency::Pattern::Case::Sensitive);
    static const emergency::Pattern word("[A-Za-z]+", emergency::Pattern::Case::Sensitive);
    std::vector<std::string> terms;
    for (const std::string_view found : run.matches(query)) {
        // Words split by a line break or a double space still name one place, the way the
        // records write it.
        std::string term;
        for (const std::string_view part : word.matches(found)) {
            if (!term.empty()) term += ' ';
            term += to_lower(part);
        }
        if (term.size() < 3 || is_stop_word(term)) continue;
        terms.push_back(std::move(term));
    }
    return terms;
}

Reviewed filter_result(std::string_view query, std::string_view name, const Json& result) {
    if (name != "emergency_lookup" || !result.is_object()) return {result, {}};
    const auto records = result.find("results");
    if (records == result.end() || !records->is_array() || records->empty()) return {result, {}};

    std::vector<Json> kept(records->begin(), records->end());
    std::vector<std::string> notes;
    review_kind(query, kept, notes);
    review_place(query, kept, notes);
    review_noise(kept, notes);

    if (kept.size() == records->size() && notes.empty()) return {result, {}};
    Json copy = result;
    copy["review_notes"] = notes;
    std::optional<std::string> summary;
    if (kept.size() < records->size()) {
        summary = reviewed_summary(kept, notes);
        copy["results"] = kept;
    } else {
        std::vector<std::string> warnings;
        for (const std::string& note : notes) {
            if (note.starts_with("WARNING")) warnings.push_back(note);
        }
        if (!warnings.empty()) summary = join(warnings, "; ") + "\n" + field(result, "summary");
    }
    if (!summary) return {std::move(copy), std::move(notes)};

    copy["summary"] = *summary;
    // The loop hands the model the compact view, so it must read the reviewed text too.
    const auto view = copy.find("llm_view");
    if (view != copy.end() && view->is_object()) {
        (*view)["summary"] = *summary;
        if (kept.size() < records->size()) (*view)["count"] = kept.size();
    }
    return {std::move(copy), std::move(notes)};
}

}  // namespace calvadi::agent
