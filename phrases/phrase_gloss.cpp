/*
 * Replaces known phrases in a text with their seeded targets, or swaps in a whole-passage target.
 * gloss takes the pairs in scope from the lexicon and keeps the first passage pair that has a
 * target. It reduces the phrase pairs to one per source with reviewed_first, orders them longest
 * first and hands them to replace_in_order, which runs one matcher scan and rewrites the text.
 * PhraseGloss builds its matcher once over every lexicon pair, so gloss maps lexicon positions to
 * ranks and drops hits on pairs out of scope; replace_phrases builds a matcher over only the pairs
 * it is given.
 */
#include "phrases/phrase_gloss.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/text.h"
#include "base/utf8.h"
#include "phrases/phrase_matcher.h"

namespace calvadi::phrases {
namespace {

using json::Json;

// Marks a phrase may end with: pattern_of strips them from a source, and replace_in_order swallows
// one that directly follows a match.
constexpr std::array<std::string_view, 6> TRAILING_MARKS = {".",      "!",      "?",
                                                            "\u3002", "\uFF01", "\uFF1F"};
// A source shorter than this, counted by utf8_length, gets an empty pattern.
constexpr std::size_t MIN_SOURCE_CHARS = 3;

// Only ASCII letters and digits count, so a phrase may still match next to an underscore, a hyphen
// or any non-ASCII character.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view strip_trailing_marks(std::string_view text) {
    // Passes repeat until one strips nothing, so stacked marks all go: "Stop!?" loses the question
    // mark in the first pass and the exclamation mark in the second, leaving "Stop".
    bool stripped = true;
    while (stripped) {
        stripped = false;
        for (const std::string_view mark : TRAILING_MARKS) {
            if (text.ends_with(mark)) {
                text.remove_suffix(mark.size());
                stripped = true;
            }
        }
    }
    return text;
}

// Byte length of the mark starting at `at`, or 0; `at` may equal the text size, which finds none.
std::size_t mark_length_at(std::string_view text, std::size_t at) {
    for (const std::string_view mark : TRAILING_MARKS) {
        if (text.substr(at).starts_with(mark)) return mark.size();
    }
    return 0;
}

// A byte range of the text hit by one pair; replace_in_order may widen end over a following mark.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t pair = 0;  // rank of the pair in longest-first order
};

// One group per source: a reviewed pair wins over a draft, a pair with a target over one
// without; otherwise the first seen stays.
std::vector<const PhrasePair*> reviewed_first(const std::vector<const PhrasePair*>& pairs) {
    std::vector<const PhrasePair*> kept;
    std::vector<std::string> unhashed_keys;  // owns the keys of pairs that have no hash
    // Reserving the full count keeps this vector from reallocating: group_of holds views into its
    // strings, and moving a short string would leave such a view dangling.
    unhashed_keys.reserve(pairs.size());
    std::unordered_map<std::string_view, std::size_t> group_of;
    group_of.reserve(pairs.size());
    for (const PhrasePair* pair : pairs) {
        std::string_view key = pair->source_hash;
        if (key.empty())
            key = unhashed_keys.emplace_back(to_lower(normalise_text(pair->source_text)));
        // A pair whose source normalises to nothing has no key and is dropped from the result.
        if (key.empty()) continue;
        // A new key records the slot its pair takes in kept; a repeated key competes for that
        // slot, so each group sits where its first member was seen.
        const auto [found, fresh] = group_of.emplace(key, kept.size());
        if (fresh) {
            kept.push_back(pair);
            continue;
        }
        const PhrasePair*& current = kept[found->second];
        // The newcomer takes the slot when it is reviewed and the holder is not, or when it has a
        // target and the holder has none; in every other case the holder stays.
        if ((pair->reviewed() && !current->reviewed()) ||
            (!pair->target_text.empty() && current->target_text.empty())) {
            current = pair;
        }
    }
    return kept;
}

// ASCII letters over characters counted by utf8_length, with a floor of 1 so empty text gives 0:
// five characters of which three are ASCII letters give 0.6.
double ascii_letter_share(std::string_view text) {
    std::size_t letters = 0;
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++letters;
    }
    const std::size_t characters = std::max<std::size_t>(1, utf8_length(text));
    return static_cast<double>(letters) / static_cast<double>(characters);
}

// Rank given to a lexicon pair that is out of scope for the current gloss; matcher hits on it are
// ignored.
constexpr std::size_t NOT_USED = static_cast<std::size_t>(-1);

// The text a pair is found by: its source without trailing marks; empty (never found) for a
// pair that is never applied.
std::string pattern_of(const PhrasePair& pair) {
    // A source of "Stop." gives the pattern "Stop"; "!!!" passes the length check but strips to an
    // empty pattern.
    if (utf8_length(pair.source_text) < MIN_SOURCE_CHARS || pair.target_text.empty()) return "";
    return std::string(strip_trailing_marks(pair.source_text));
}

// Longest source first; pairs of equal length keep their order.
std::vector<const PhrasePair*> longest_first(const std::vector<const PhrasePair*>& pairs) {
    std::vector<std::pair<std::size_t, const PhrasePair*>> keyed;
    keyed.reserve(pairs.size());
    // Lengths are of the full source, marks included, not of the pattern.
    for (const PhrasePair* pair : pairs) keyed.emplace_back(utf8_length(pair->source_text), pair);
    // A stable sort keeps pairs of equal length in input order, and that order decides which of
    // them claims shared text first.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const PhrasePair*> order;
    order.reserve(keyed.size());
    for (const auto& entry : keyed) order.push_back(entry.second);
    return order;
}

// `order` holds the pairs longest first; the matcher's phrase i belongs to the pair at
// `rank_of[i]` in it, or to none (NOT_USED).
std::string replace_in_order(std::string_view text, const std::vector<const PhrasePair*>& order,
                             const PhraseMatcher& matcher, const std::vector<std::size_t>& rank_of,
                             std::vector<AppliedPair>& applied) {
    // Every occurrence that does not start or end inside an English word, by pair, in order.
    // The match ignores ASCII case only, so the text's own ends stand for the phrase's.
    std::vector<Span> occurrences;
    matcher.scan(text, [&](std::size_t phrase, std::size_t begin, std::size_t end) {
        const std::size_t rank = rank_of[phrase];
        if (rank == NOT_USED) return;
        // A hit is refused only when a word character on its edge touches another outside it:
        // "cat" inside "concatenate" is dropped, while a phrase that starts with a space or mark
        // gets no start check.
        if (is_word_char(text[begin]) && begin > 0 && is_word_char(text[begin - 1])) return;
        if (is_word_char(text[end - 1]) && end < text.size() && is_word_char(text[end])) return;
        occurrences.push_back({begin, end, rank});
    });
    // Sorting by rank, then start, groups each pair's hits, so a longer pair claims text before
    // any shorter one, and of two overlapping hits of one pair the leftmost wins.
    std::sort(occurrences.begin(), occurrences.end(), [](const Span& a, const Span& b) {
        return a.pair != b.pair ? a.pair < b.pair : a.begin < b.begin;
    });

    // Longer pairs claim text first; claimed text, and so every target put in, is never matched
    // again by a later pair.
    std::vector<bool> claimed(text.size(), false);
    const auto unclaimed = [&claimed](std::size_t begin, std::size_t end) {
        return std::none_of(claimed.begin() + static_cast<std::ptrdiff_t>(begin),
                            claimed.begin() + static_cast<std::ptrdiff_t>(end),
                            [](bool taken) { return taken; });
    };
    std::vector<Span> chosen;
    std::size_t next = 0;
    // Each outer pass takes the run of hits with one rank and counts how many of them it keeps.
    while (next < occurrences.size()) {
        const std::size_t rank = occurrences[next].pair;
        std::size_t count = 0;
        for (; next < occurrences.size() && occurrences[next].pair == rank; ++next) {
            Span span = occurrences[next];
            // A hit touching any claimed byte is skipped, including one that overlaps an earlier
            // hit of the same pair.
            if (!unclaimed(span.begin, span.end)) continue;
            const std::size_t mark = mark_length_at(text, span.end);
            // A mark right after the hit is claimed too, so the target replaces it: in "Press
            // Stop. Now" a hit on bytes 6 to 10 widens to 11 and takes the period.
            if (mark > 0 && unclaimed(span.end, span.end + mark)) span.end += mark;
            std::fill(claimed.begin() + static_cast<std::ptrdiff_t>(span.begin),
                      claimed.begin() + static_cast<std::ptrdiff_t>(span.end), true);
            chosen.push_back(span);
            ++count;
        }
        // Only pairs that kept at least one hit reach applied, in rank order, with their hit
        // count.
        if (count > 0) {
            const PhrasePair& pair = *order[rank];
            applied.push_back(
                {pair.phrase_id, pair.source_text, pair.target_text, pair.status, count});
        }
    }

    // Claimed spans never overlap, so sorted by start they are stitched in one pass that copies
    // the text between them unchanged.
    std::sort(chosen.begin(), chosen.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const Span& span : chosen) {
        out.append(text.substr(at, span.begin - at));
        out.append(order[span.pair]->target_text);
        at = span.end;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace

std::string replace_phrases(std::string_view text, const std::vector<const PhrasePair*>& pairs,
                            std::vector<AppliedPair>& applied) {
    // Empty text or no pairs gives the text back as is, with applied untouched.
    if (text.empty() || pairs.empty()) return std::string(text);
    const std::vector<const PhrasePair*> order = longest_first(pairs);
    std::vector<std::string> patterns;
    std::vector<std::size_t> rank_of;
    for (const PhrasePair* pair : order) {
        // The matcher is built from exactly these patterns, so phrase i is rank i and no entry is
        // NOT_USED.
        rank_of.push_back(patterns.size());
        patterns.push_back(pattern_of(*pair));
    }
    return replace_in_order(text, order, PhraseMatcher(patterns), rank_of, applied);
}

namespace {

// Pattern i belongs to lexicon pair i, which lets gloss map a matcher hit back to a lexicon
// position.
std::vector<std::string> lexicon_patterns(const PhraseLexicon& lexicon) {
    std::vector<std::string> patterns;
    patterns.reserve(lexicon.pairs().size());
    for (const PhrasePair& pair : lexicon.pairs()) patterns.push_back(pattern_of(pair));
    return patterns;
}

}  // namespace

// The matcher is built here so each gloss only scans; lexicon_ is a reference, so the lexicon must
// outlive this object.
PhraseGloss::PhraseGloss(const PhraseLexicon& lexicon)
    : lexicon_(lexicon), matcher_(lexicon_patterns(lexicon)) {}

GlossResult PhraseGloss::gloss(std::string_view text, std::string_view parent_id,
                               std::string_view parent_doc, std::string_view target_lang,
                               bool allow_draft) const {
    const PhraseLexicon& lexicon = lexicon_;
    GlossResult result;
    result.text = std::string(text);
    result.source_text = std::string(text);
    // With no pairs loaded the result is the text unchanged, with available false and mode "none".
    if (!lexicon.available()) return result;

    const std::vector<PhrasePair>& all = lexicon.pairs();
    // This first call has no global fallback, so a passage pair only ever comes from pairs linked
    // to the parent id or document.
    const std::vector<std::size_t> scoped =
        lexicon.pairs_for(parent_id, parent_doc, target_lang, allow_draft, false);
    const PhrasePair* passage = nullptr;
    std::vector<const PhrasePair*> phrase_pairs;
    for (const std::size_t i : scoped) {
        if (all[i].scope == "passage") {
            // Only the first passage pair with a target, in ascending lexicon order, is kept.
            if (passage == nullptr && !all[i].target_text.empty()) passage = &all[i];
        } else {
            phrase_pairs.push_back(&all[i]);
        }
    }
    // The second call reaches every pair only when nothing is linked to the parent; if linked
    // pairs exist but none is a usable phrase, it returns the same filtered set and phrase_pairs
    // stays empty.
    if (phrase_pairs.empty()) {
        for (const std::size_t i :
             lexicon.pairs_for(parent_id, parent_doc, target_lang, allow_draft, true)) {
            if (all[i].scope != "passage") phrase_pairs.push_back(&all[i]);
        }
    }
    phrase_pairs = reviewed_first(phrase_pairs);

    if (!text.empty() && !phrase_pairs.empty()) {
        const std::vector<const PhrasePair*> order = longest_first(phrase_pairs);
        // Sized over the whole lexicon because matcher_ reports lexicon positions; a pointer's
        // offset from all.data() is that position.
        std::vector<std::size_t> rank_of(all.size(), NOT_USED);
        for (std::size_t rank = 0; rank < order.size(); ++rank) {
            rank_of[static_cast<std::size_t>(order[rank] - all.data())] = rank;
        }
        result.text = replace_in_order(text, order, matcher_, rank_of, result.applied);
    }
    const bool replaced = !result.applied.empty();
    result.mode = replaced ? "phrase" : "none";
    // The passage wins when no phrase matched, or when the rewritten text is still more than half
    // ASCII letters: 60 letters in 100 characters give 0.6, so the passage replaces the phrase
    // gloss while the phrase entries stay in applied.
    if (passage != nullptr && (!replaced || ascii_letter_share(result.text) > 0.5)) {
        result.text = passage->target_text;
        result.mode = "passage";
        // Without phrase hits the passage is recorded as one entry whose source is the whole
        // input, even an empty one.
        if (!replaced) {
            result.applied.push_back(
                {passage->phrase_id, std::string(text), passage->target_text, passage->status, 1});
        }
    }
    result.available = true;
    // Counts the deduplicated phrase pairs plus one for a passage in scope, whether or not either
    // was used.
    result.pair_candidates = phrase_pairs.size() + (passage != nullptr ? 1 : 0);
    // A passage in scope always sets it, since then either the passage is used or phrases were
    // applied.
    if (!result.applied.empty() || passage != nullptr) result.disclaimer = GLOSS_DISCLAIMER;
    return result;
}

GlossResult gloss(const PhraseLexicon& lexicon, std::string_view text, std::string_view parent_id,
                  std::string_view parent_doc, std::string_view target_lang, bool allow_draft) {
    // Builds a matcher over every lexicon pair for this one call, so each call pays for indexing
    // the whole lexicon.
    return PhraseGloss(lexicon).gloss(text, parent_id, parent_doc, target_lang, allow_draft);
}

Json to_json(const GlossResult& result) {
    Json applied = Json::array();
    for (const AppliedPair& entry : result.applied) {
        applied.push_back(Json{{"phrase_id", entry.phrase_id},
                               {"source_text", entry.source_text},
                               {"target_text", entry.target_text},
                               {"status", entry.status},
                               {"count", entry.count}});
    }
    Json out{{"text", result.text},
             {"applied", std::move(applied)},
             {"mode", result.mode},
             {"available", result.available},
             {"disclaimer", result.disclaimer}};
    // pair_candidates and source_text are sent only when a lexicon was available; the other fields
    // always appear.
    if (result.available) {
        out["pair_candidates"] = result.pair_candidates;
        out["source_text"] = result.source_text;
    }
    return out;
}

}  // namespace calvadi::phrases
