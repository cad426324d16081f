#include "phrases/phrase_gloss.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "base/text.h"
#include "base/utf8.h"
#include "phrases/phrase_matcher.h"

namespace calvadi::phrases {
namespace {

using json::Json;

constexpr std::array<std::string_view, 6> TRAILING_MARKS = {".", "!", "?", "\u3002", "\uFF01",
                                                            "\uFF1F"};
constexpr std::size_t MIN_SOURCE_CHARS = 3;

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view strip_trailing_marks(std::string_view text) {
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

std::size_t mark_length_at(std::string_view text, std::size_t at) {
    for (const std::string_view mark : TRAILING_MARKS) {
        if (text.substr(at).starts_with(mark)) return mark.size();
    }
    return 0;
}

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t pair = 0;
};

// One group per source: a reviewed pair wins over a draft, a pair with a target over one
// without; otherwise the first seen stays.
std::vector<const PhrasePair*> reviewed_first(const std::vector<const PhrasePair*>& pairs) {
    std::vector<const PhrasePair*> kept;
    std::map<std::string, std::size_t> group_of;
    for (const PhrasePair* pair : pairs) {
        std::string key = pair->source_hash;
        if (key.empty()) key = to_lower(normalise_text(pair->source_text));
        if (key.empty()) continue;
        const auto [found, fresh] = group_of.emplace(key, kept.size());
        if (fresh) {
            kept.push_back(pair);
            continue;
        }
        const PhrasePair*& current = kept[found->second];
        if ((pair->reviewed() && !current->reviewed()) ||
            (!pair->target_text.empty() && current->target_text.empty())) {
            current = pair;
        }
    }
    return kept;
}

double ascii_letter_share(std::string_view text) {
    std::size_t letters = 0;
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++letters;
    }
    const std::size_t characters = std::max<std::size_t>(1, utf8_length(text));
    return static_cast<double>(letters) / static_cast<double>(characters);
}

}  // namespace

std::string replace_phrases(std::string_view text, const std::vector<const PhrasePair*>& pairs,
                            std::vector<AppliedPair>& applied) {
    if (text.empty() || pairs.empty()) return std::string(text);
    std::vector<const PhrasePair*> order = pairs;
    std::stable_sort(order.begin(), order.end(), [](const PhrasePair* a, const PhrasePair* b) {
        return utf8_length(a->source_text) > utf8_length(b->source_text);
    });

    std::vector<std::string> patterns;
    for (const PhrasePair* pair : order) {
        const bool usable =
            utf8_length(pair->source_text) >= MIN_SOURCE_CHARS && !pair->target_text.empty();
        patterns.emplace_back(usable ? strip_trailing_marks(pair->source_text) : "");
    }

    // Every occurrence that does not start or end inside an English word, by pair, in order.
    std::vector<std::vector<Span>> occurrences(order.size());
    PhraseMatcher(patterns).scan(text, [&](std::size_t p, std::size_t begin, std::size_t end) {
        const std::string& pattern = patterns[p];
        if (is_word_char(pattern.front()) && begin > 0 && is_word_char(text[begin - 1])) return;
        if (is_word_char(pattern.back()) && end < text.size() && is_word_char(text[end])) return;
        occurrences[p].push_back({begin, end, p});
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
    for (std::size_t p = 0; p < order.size(); ++p) {
        std::size_t count = 0;
        for (Span span : occurrences[p]) {
            if (!unclaimed(span.begin, span.end)) continue;
            const std::size_t mark = mark_length_at(text, span.end);
            if (mark > 0 && unclaimed(span.end, span.end + mark)) span.end += mark;
            std::fill(claimed.begin() + static_cast<std::ptrdiff_t>(span.begin),
                      claimed.begin() + static_cast<std::ptrdiff_t>(span.end), true);
            chosen.push_back(span);
            ++count;
        }
        if (count > 0) {
            const PhrasePair& pair = *order[p];
            applied.push_back(
                {pair.phrase_id, pair.source_text, pair.target_text, pair.status, count});
        }
    }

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

GlossResult gloss(const PhraseLexicon& lexicon, std::string_view text, std::string_view parent_id,
                  std::string_view parent_doc, std::string_view target_lang, bool allow_draft) {
    GlossResult result;
    result.text = std::string(text);
    result.source_text = std::string(text);
    if (!lexicon.available()) return result;

    const std::vector<PhrasePair>& all = lexicon.pairs();
    const std::vector<std::size_t> scoped =
        lexicon.pairs_for(parent_id, parent_doc, target_lang, allow_draft, false);
    const PhrasePair* passage = nullptr;
    std::vector<const PhrasePair*> phrase_pairs;
    for (const std::size_t i : scoped) {
        if (all[i].scope == "passage") {
            if (passage == nullptr && !all[i].target_text.empty()) passage = &all[i];
        } else {
            phrase_pairs.push_back(&all[i]);
        }
    }
    if (phrase_pairs.empty()) {
        for (const std::size_t i :
             lexicon.pairs_for(parent_id, parent_doc, target_lang, allow_draft, true)) {
            if (all[i].scope != "passage") phrase_pairs.push_back(&all[i]);
        }
    }
    phrase_pairs = reviewed_first(phrase_pairs);

    result.text = replace_phrases(text, phrase_pairs, result.applied);
    const bool replaced = !result.applied.empty();
    result.mode = replaced ? "phrase" : "none";
    if (passage != nullptr && (!replaced || ascii_letter_share(result.text) > 0.5)) {
        result.text = passage->target_text;
        result.mode = "passage";
        if (!replaced) {
            result.applied.push_back({passage->phrase_id, std::string(text), passage->target_text,
                                      passage->status, 1});
        }
    }
    result.available = true;
    result.pair_candidates = phrase_pairs.size() + (passage != nullptr ? 1 : 0);
    if (!result.applied.empty() || passage != nullptr) result.disclaimer = GLOSS_DISCLAIMER;
    return result;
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
    if (result.available) {
        out["pair_candidates"] = result.pair_candidates;
        out["source_text"] = result.source_text;
    }
    return out;
}

}  // namespace calvadi::phrases
