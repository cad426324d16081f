#include "research/recogniser.h"

#include <algorithm>

#include "research/dictionary_entities.h"
#include "research/pattern_entities.h"
#include "research/phone_entities.h"

namespace calvadi::research {

Recogniser::Recogniser(NamePack pack) : pack_(std::move(pack)) {}

std::vector<TextSpan> Recogniser::medical_terms(std::string_view text) const {
    return find_medical_terms(text, pack_);
}

std::vector<Entity> Recogniser::analyse(std::string_view text) const {
    DictionaryHits dictionary = find_dictionary_hits(text, pack_);
    const std::vector<TextSpan>& medical = dictionary.medical_terms;
    std::vector<Entity> found = std::move(dictionary.entities);
    for (std::vector<Entity> more : {find_pattern_entities(text), find_phone_numbers(text)}) {
        for (const Entity& e : more) {
            const bool inside_term = std::any_of(medical.begin(), medical.end(), [&](TextSpan t) {
                return t.begin <= e.span.begin && e.span.end <= t.end;
            });
            if (!inside_term) found.push_back(e);
        }
    }
    std::erase_if(found, [](const Entity& e) { return e.score < SCORE_THRESHOLD; });
    // A hit that starts or ends inside a word takes the whole word: what is left of a word
    // ("paa+44 7700 9p0123") would otherwise be spliced into a new one.
    const std::vector<TextSpan> words = words_of(text);
    for (Entity& e : found) {
        const auto first = std::partition_point(words.begin(), words.end(), [&](TextSpan w) { return w.end <= e.span.begin; });
        if (first != words.end() && first->begin < e.span.begin) e.span.begin = first->begin;
        const auto last = std::partition_point(words.begin(), words.end(), [&](TextSpan w) { return w.end < e.span.end; });
        if (last != words.end() && last->begin < e.span.end && e.span.end < last->end) e.span.end = last->end;
    }
    return found;
}

std::string remove_spans(std::string_view text, std::vector<TextSpan> spans) {
    std::sort(spans.begin(), spans.end(), [](TextSpan a, TextSpan b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    std::string kept;
    std::size_t cursor = 0;
    for (const TextSpan& s : spans) {
        // A space stands where the span was, so its neighbours are never fused into one word.
        if (s.begin > cursor) kept.append(text.substr(cursor, s.begin - cursor)).append(" ");
        cursor = std::max(cursor, s.end);
    }
    if (cursor < text.size()) kept.append(text.substr(cursor));

    std::string out;
    for (char c : kept) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (!space) {
            out += c;
        } else if (!out.empty() && out.back() != ' ') {
            out += ' ';
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace calvadi::research
