// Steps, in order: e-mail runs, phone and id runs, bare numbers (each replaced by a space outside
// the protected terms), the word split, then one walk over the words with the lists below.
#include "research/keyword_reducer.h"

#include <algorithm>
#include <array>

#include "research/regex.h"

namespace calvadi::research {
namespace {

// Personal-context words, compared in lower case.
constexpr std::array<std::string_view, 95> PERSONAL_CONTEXT = {
    "aged",      "apr",         "april",    "aug",      "august",    "aunt",       "baby",
    "boyfriend", "brother",     "called",   "child",    "colleague", "cousin",     "coworker",
    "dad",       "daughter",    "dec",      "december", "dr",        "father",     "feb",
    "february",  "fiance",      "fiancee",  "friday",   "friend",    "girlfriend", "grandfather",
    "grandma",   "grandmother", "grandpa",  "granny",   "husband",   "i",          "i'm",
    "im",        "infant",      "jan",      "january",  "jul",       "july",       "jun",
    "june",      "kid",         "mar",      "march",    "may",       "me",         "mine",
    "mom",       "monday",      "mother",   "mr",       "mrs",       "ms",         "mum",
    "my",        "myself",      "name",     "named",    "neighbor",  "neighbour",  "nephew",
    "niece",     "nov",         "november", "oct",      "october",   "old",        "our",
    "parent",    "partner",     "patient",  "roommate", "saturday",  "sep",        "sept",
    "september", "sibling",     "sister",   "son",      "spouse",    "sunday",     "thursday",
    "toddler",   "tuesday",     "uncle",    "us",       "we",        "wednesday",  "wife",
    "year",      "year-old",    "years",    "yo"};

// US state names of a single word.
constexpr std::array<std::string_view, 40> US_STATES = {
    "alabama",     "alaska",       "arizona",       "arkansas", "california", "colorado",
    "connecticut", "delaware",     "florida",       "georgia",  "hawaii",     "idaho",
    "illinois",    "indiana",      "iowa",          "kansas",   "kentucky",   "louisiana",
    "maine",       "maryland",     "massachusetts", "michigan", "minnesota",  "mississippi",
    "missouri",    "montana",      "nebraska",      "nevada",   "ohio",       "oklahoma",
    "oregon",      "pennsylvania", "tennessee",     "texas",    "utah",       "vermont",
    "virginia",    "washington",   "wisconsin",     "wyoming"};

// Titles and naming verbs: the word right after one of these is dropped even when it is protected
// or unlisted, and the trigger itself is never kept. For "named Rex, asthma", "named" arms the
// drop, "Rex" goes and "asthma" stays.
constexpr std::array<std::string_view, 7> NAMING_TRIGGERS = {"dr",   "mr",    "ms",    "mrs",
                                                             "name", "named", "called"};

// Exact byte comparison over the whole list, so callers pass the word already lower-cased and
// trimmed.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// ASCII lower case: every listed word is ASCII, so other letters can never match anyway.
std::string lower_trimmed(std::string_view word) {
    // Only the ASCII hyphen and straight apostrophe are stripped from the ends, so "-Ohio'"
    // becomes "ohio"; a curly apostrophe stays on the word.
    const auto outer = [](char c) { return c == '-' || c == '\''; };
    while (!word.empty() && outer(word.front())) word.remove_prefix(1);
    while (!word.empty() && outer(word.back())) word.remove_suffix(1);
    std::string lower(word);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The order matters: e-mail runs go first so their digits are not split by the number steps, and
// the phone-or-id pattern runs before bare numbers so "555-123-4567" goes as one run instead of
// leaving hyphens between three numbers. The phone pattern needs at least 8 characters, for
// example "555-1234". Each run becomes one space, so the words on either side stay apart.
std::string remove_listed_runs(std::string_view text) {
    static const Regex email(R"(\S+@\S+)");
    static const Regex phone_or_id(R"(\+?\d[\d\s().-]{6,}\d)");
    static const Regex bare_number(R"(\b\d+\b)");
    std::string out = email.replace(text, " ");
    out = phone_or_id.replace(out, " ");
    return bare_number.replace(out, " ");
}

}  // namespace

bool is_naming_trigger(std::string_view lower) { return listed(NAMING_TRIGGERS, lower); }

std::string reduce_keywords(std::string_view text, const std::vector<TextSpan>& protected_terms,
                            std::size_t max_words) {
    // The gaps between protected terms are cleaned one by one; the terms are copied as written
    // and their new places remembered, so their words escape the lists below.
    std::string cleaned;
    std::vector<TextSpan> kept_terms;
    std::size_t cursor = 0;
    // Precondition: the spans are sorted and disjoint, so term.begin is never below cursor;
    // otherwise the gap length would wrap around.
    for (const TextSpan& term : protected_terms) {
        cleaned += remove_listed_runs(text.substr(cursor, term.begin - cursor));
        const std::size_t at = cleaned.size();
        cleaned.append(text.substr(term.begin, term.end - term.begin));
        // Offsets are recorded in `cleaned`, not in `text`, because each removed run shrank to one
        // space and shifted everything after it.
        kept_terms.push_back({at, cleaned.size()});
        cursor = term.end;
    }
    // The min keeps substr from throwing when the last term ends at or past the end of the text.
    cleaned += remove_listed_runs(text.substr(std::min(cursor, text.size())));

    static const Regex word_run(R"([\w'’-]+)");
    std::vector<std::string_view> kept;
    bool drop_next = false;
    for (const TextSpan& w : word_run.find_all(cleaned)) {
        const std::string_view word(cleaned.data() + w.begin, w.end - w.begin);
        if (word == "-" || word == "'" || word == "’") continue;
        // A word counts as protected when its first byte lies inside a kept term.
        const bool is_protected =
            std::any_of(kept_terms.begin(), kept_terms.end(),
                        [&](TextSpan t) { return w.begin >= t.begin && w.begin < t.end; });
        const std::string lower = lower_trimmed(word);
        // The word after a trigger is consumed before any other test, so even a protected word or
        // a second trigger in that slot is dropped.
        if (drop_next) {
            drop_next = false;
        } else if (is_naming_trigger(lower)) {
            drop_next = true;
        } else if (is_protected || !(listed(PERSONAL_CONTEXT, lower) || listed(US_STATES, lower))) {
            kept.push_back(word);
        }
        // The check runs after every word, kept or not, so max_words of 0 stops at the first word
        // and returns an empty query.
        if (kept.size() == max_words) break;
    }
    std::string query;
    // The views point into `cleaned`, which lives until the join is done; words are joined with
    // single spaces.
    for (std::string_view word : kept) {
        if (!query.empty()) query += ' ';
        query.append(word);
    }
    return query;
}

}  // namespace calvadi::research
