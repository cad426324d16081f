/*
 * Recogniser::analyse merges the name pack's dictionary hits with pattern, telephone and code-word
 * hits. It drops those that lie inside a protected medical term or score below the threshold, then
 * widens each remaining hit to whole words. remove_spans is separate: it cuts spans out of a text,
 * collapses white space, and can map a list of other spans onto the shortened text. The word spans
 * from words_of serve both the code-word finder and the widening.
 */
#include "research/recogniser.h"

#include <algorithm>

#include "research/dictionary_entities.h"
#include "research/pattern_entities.h"
#include "research/phone_entities.h"

namespace calvadi::research {

Recogniser::Recogniser(NamePack pack) : pack_(std::move(pack)) {}

Analysis Recogniser::analyse(std::string_view text) const {
    // Dictionary entities are kept as found; only the other finders' hits are tested against the
    // medical terms below.
    DictionaryHits dictionary = find_dictionary_hits(text, pack_);
    const std::vector<TextSpan>& medical = dictionary.medical_terms;
    std::vector<Entity> found = std::move(dictionary.entities);
    // words_of returns left-to-right, non-overlapping spans, so the partition_point searches below
    // are valid binary searches.
    const std::vector<TextSpan> words = words_of(text);
    for (std::vector<Entity> more :
         {find_pattern_entities(text), find_phone_numbers(text), find_code_words(text, words)}) {
        for (const Entity& e : more) {
            // A hit is dropped only when it lies wholly inside a term; one that merely overlaps a
            // term is kept.
            const bool inside_term = std::any_of(medical.begin(), medical.end(), [&](TextSpan t) {
                return t.begin <= e.span.begin && e.span.end <= t.end;
            });
            if (!inside_term) found.push_back(e);
        }
    }
    // The score filter comes after the medical filter and before widening, so a widened span
    // always belongs to a hit that passed.
    std::erase_if(found, [](const Entity& e) { return e.score < SCORE_THRESHOLD; });
    // A hit that starts or ends inside a word takes the whole word: what is left of a word
    // ("paa+44 7700 9p0123") would otherwise be spliced into a new one.
    for (Entity& e : found) {
        // This finds the first word ending after the hit's start. For example, with word [0,3) and
        // a hit starting at 2, 3 > 2 picks that word, and the start moves back to 0.
        const auto first = std::partition_point(words.begin(), words.end(),
                                                [&](TextSpan w) { return w.end <= e.span.begin; });
        if (first != words.end() && first->begin < e.span.begin) e.span.begin = first->begin;
        // This finds the first word ending at or after the hit's end. A hit ending at 15 inside
        // word [14,17) is extended to 17. A hit ending exactly at a word's end is left alone.
        const auto last = std::partition_point(words.begin(), words.end(),
                                               [&](TextSpan w) { return w.end < e.span.end; });
        if (last != words.end() && last->begin < e.span.end && e.span.end < last->end)
            e.span.end = last->end;
    }
    // `medical` refers to dictionary.medical_terms, so the terms are moved only here, after the
    // last use of that reference.
    return {std::move(found), std::move(dictionary.medical_terms)};
}

std::string remove_spans(std::string_view text, std::vector<TextSpan> spans,
                         std::vector<TextSpan>* carried) {
    // Sorting by start, then end, lets one forward walk handle overlapping and nested spans.
    std::sort(spans.begin(), spans.end(), [](TextSpan a, TextSpan b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    // Walk the text once: a removed span counts as white space, so the pieces either side are
    // joined by one space; `at[i]` is where the kept byte text[i] lands.
    std::string out;
    // The position map and the removed-byte flags are only needed to remap `carried`, so they stay
    // empty otherwise.
    std::vector<std::size_t> at(carried ? text.size() : 0);
    std::vector<bool> removed(carried ? text.size() : 0);
    auto next = spans.begin();
    std::size_t cursor = 0;
    const auto space = [&] {
        if (!out.empty() && out.back() != ' ') out += ' ';
    };
    for (std::size_t i = 0; i < text.size();) {
        if (next != spans.end() && next->begin <= i) {
            // `cursor` is the furthest end removed so far, so a nested span cannot pull it back.
            // With spans [0,10) and [2,4), the second span gives max(10,4) = 10, which is not past
            // i = 10, so nothing more is removed and no second space is added.
            const std::size_t end = std::max(cursor, next->end);
            if (carried)
                std::fill(removed.begin() + static_cast<std::ptrdiff_t>(i),
                          removed.begin() + static_cast<std::ptrdiff_t>(std::min(end, text.size())),
                          true);
            // An empty span, or one already covered, neither adds a space nor moves i.
            if (end > i) {
                space();
                i = std::min(end, text.size());
            }
            cursor = end;
            ++next;
            continue;
        }
        const char c = text[i];
        // Each white-space byte goes through space(), so a run of them becomes one space. No space
        // is written at the very start.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            space();
        } else {
            // Only kept non-space bytes get a position; a carried span is remapped through its
            // first and last bytes.
            if (carried) at[i] = out.size();
            out += c;
        }
        ++i;
    }
    // space() never writes a leading space, so only a trailing one needs trimming.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    if (carried) {
        std::vector<TextSpan> moved;
        for (const TextSpan& t : *carried) {
            // Empty, inverted or out-of-range carried spans are dropped.
            if (t.end <= t.begin || t.end > text.size()) continue;
            if (std::any_of(removed.begin() + static_cast<std::ptrdiff_t>(t.begin),
                            removed.begin() + static_cast<std::ptrdiff_t>(t.end),
                            [](bool r) { return r; }))
                continue;
            // Trace "a XX bc" with span [2,4) and carried span [5,7): the output is "a bc", b
            // lands at 2 and c at 3, so the carried span becomes [2,4).
            moved.push_back({at[t.begin], at[t.end - 1] + 1});
        }
        *carried = std::move(moved);
    }
    return out;
}

}  // namespace calvadi::research
