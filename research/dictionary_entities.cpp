#include "research/dictionary_entities.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "research/keyword_reducer.h"

namespace calvadi::research {
namespace {

constexpr std::uint8_t NAME_BITS =
    category_bit(NameCategory::FirstName) | category_bit(NameCategory::Surname);
constexpr std::uint8_t PLACE_BITS =
    category_bit(NameCategory::Place) | category_bit(NameCategory::Country);
constexpr std::uint8_t GROUP_BITS =
    category_bit(NameCategory::Nationality) | category_bit(NameCategory::Group);
constexpr std::uint8_t MEDICAL_BIT = category_bit(NameCategory::Medical);

// Words after which a name usually follows: relations and roles ("my husband tom", "my gran
// ruby").
constexpr auto RELATION_WORDS = std::to_array<std::string_view>(
    {"abuela", "abuelo", "aunt", "auntie", "baby", "bestie", "bf", "boss", "boy", "boyfriend",
     "bro", "brother", "buddy", "caregiver", "carer", "child", "coach", "colleague", "cousin",
     "coworker", "dad", "daddy", "daughter", "doc", "doctor", "father", "fiance", "fiancee",
     "friend", "gf", "girl", "girlfriend", "godfather", "godmother", "gramma", "grammy", "gran",
     "grandad", "granddad", "granddaughter", "grandfather", "grandkid", "grandma", "grandmother",
     "grandpa", "grandson", "granny", "hubby", "husband", "kid", "mama", "mami", "mate", "miss",
     "mom", "mommy", "mother", "mum", "nan", "nana", "neighbor", "neighbour", "nephew", "newborn",
     "niece", "nurse", "pal", "papa", "papi", "partner", "pastor", "prof", "roommate", "sis",
     "sister", "son", "stepbrother", "stepdad", "stepdaughter", "stepfather", "stepmom",
     "stepmother", "stepsister", "stepson", "teacher", "tia", "tio", "toddler", "twin", "uncle",
     "wife", "wifey"});
static_assert(std::is_sorted(RELATION_WORDS.begin(), RELATION_WORDS.end()));

// Words that sit between a relation word and what the relation did ("my son also has"), so are
// never taken for an unknown name there.
constexpr auto NOT_NAMES = std::to_array<std::string_view>(
    {"a", "again", "all", "already", "also", "always", "an", "and", "are", "as", "at", "been",
     "both", "but", "by", "can", "can't", "cant", "could", "did", "does", "doesn't", "even",
     "ever", "for", "from", "had", "has", "have", "he", "her", "here", "his", "in", "is", "isn't",
     "it", "just", "keeps", "later", "never", "not", "now", "of", "often", "on", "once", "only",
     "or", "she", "so", "sometimes", "still", "that", "the", "then", "there", "they", "this",
     "to", "today", "tonight", "too", "was", "wasn't", "were", "which", "who", "will", "with",
     "won't", "would", "yesterday", "yet"});
static_assert(std::is_sorted(NOT_NAMES.begin(), NOT_NAMES.end()));

// Verbs that often follow a relation word and a name ("my mate davo got bitten").
constexpr auto NAME_VERBS = std::to_array<std::string_view>(
    {"ate", "can't", "cant", "coughs", "cut", "drank", "fainted", "feels", "fell", "gets", "got",
     "had", "has", "hasn't", "hit", "is", "isn't", "keeps", "said", "says", "seems", "started",
     "swallowed", "takes", "thinks", "threw", "took", "wants", "was", "wasn't", "went", "woke",
     "won't"});
static_assert(std::is_sorted(NAME_VERBS.begin(), NAME_VERBS.end()));

// Words that follow the name in an eponym ("Ramsay Hunt syndrome", "Epstein-Barr virus").
constexpr auto EPONYM_HEADS = std::to_array<std::string_view>(
    {"anomaly", "ataxia", "criteria", "cyst", "disease", "dystrophy", "fever", "fracture",
     "lymphoma", "maneuver", "manoeuvre", "palsy", "phenomenon", "procedure", "reflex", "sarcoma",
     "score", "sign", "syndrome", "tendon", "test", "tumor", "tumour", "ulcer", "virus"});
static_assert(std::is_sorted(EPONYM_HEADS.begin(), EPONYM_HEADS.end()));

// Words joining the parts of a name ("de la cruz", "van der berg", "bin yusuf").
constexpr auto NAME_PARTICLES = std::to_array<std::string_view>(
    {"abu", "al", "ap", "ben", "bin", "bint", "binti", "da", "das", "de", "del", "della", "den",
     "der", "di", "dos", "du", "el", "ibn", "la", "le", "ter", "van", "von"});
static_assert(std::is_sorted(NAME_PARTICLES.begin(), NAME_PARTICLES.end()));

// Words after which a place usually follows.
constexpr std::array<std::string_view, 12> PLACE_WORDS = {
    "in",      "at",       "from",    "near",    "to",   "around",
    "outside", "visiting", "towards", "through", "into", "via"};

// Two-letter state codes, recognised when written in capitals after a comma or a place.
constexpr std::array<std::string_view, 51> STATE_CODES = {
    "AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "DC", "FL", "GA", "HI", "ID",
    "IL", "IN", "IA", "KS", "KY", "LA", "ME", "MD", "MA", "MI", "MN", "MS", "MO",
    "MT", "NE", "NV", "NH", "NJ", "NM", "NY", "NC", "ND", "OH", "OK", "OR", "PA",
    "RI", "SC", "SD", "TN", "TX", "UT", "VT", "VA", "WA", "WV", "WI", "WY"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// `listed` for the longer sorted lists, asked of every word.
template <std::size_t N>
bool sorted_listed(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::binary_search(list.begin(), list.end(), word);
}

std::string_view slice(std::string_view text, TextSpan s) {
    return text.substr(s.begin, s.end - s.begin);
}

bool capitalised(std::string_view word) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(word.data()),
                                    static_cast<utf8proc_ssize_t>(word.size()), &cp);
    return n > 0 && utf8proc_category(cp) == UTF8PROC_CATEGORY_LU;
}

// Whether the word at `begin` opens a sentence, where a capital says nothing.
bool opens_sentence(std::string_view text, std::size_t begin) {
    while (begin > 0 &&
           (text[begin - 1] == ' ' || text[begin - 1] == '\t' || text[begin - 1] == '\n'))
        --begin;
    return begin == 0 || text[begin - 1] == '.' || text[begin - 1] == '!' || text[begin - 1] == '?';
}

bool only_spaces(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// `fold_phrase` of one word, without the Unicode work for the common plain-ASCII word (letters,
// digits, inner apostrophes and hyphens), which folds to its lower case.
std::string fold_word(std::string_view word) {
    std::string lower(word);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == '-')) {
            return fold_phrase(word);
        }
    }
    return lower;
}

// One phrase of the pack starting at a word: how many words and which categories.
struct Phrase {
    std::size_t words = 0;
    std::uint8_t mask = 0;
    float name_score = 0;  // the best first-name or surname score
};

// Every phrase of the pack in a text, looked up once: for each word, the phrases starting there.
// Multi-word phrases only join words separated by spaces alone.
class PhraseIndex {
  public:
    PhraseIndex(std::string_view text, const NamePack& pack)
        : words(words_of(text)), from_(words.size()) {
        std::vector<std::string> folded;
        folded.reserve(words.size());
        for (TextSpan w : words) folded.push_back(fold_word(text.substr(w.begin, w.end - w.begin)));
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::string key;
            for (std::size_t n = 1; i + n <= words.size() && n <= pack.max_words(); ++n) {
                const TextSpan last = words[i + n - 1];
                if (n > 1 && !only_spaces(text.substr(words[i + n - 2].end,
                                                      last.begin - words[i + n - 2].end)))
                    break;
                if (folded[i + n - 1].empty()) break;
                key += (n > 1 ? " " : "") + folded[i + n - 1];
                const NamePack::Probe probe = pack.probe(key);
                if (probe.mask) {
                    from_[i].push_back(
                        {.words = n, .mask = probe.mask, .name_score = probe.name_score});
                }
                if (!probe.extends) break;
            }
        }
    }

    // The longest phrase from word `i` whose categories intersect `wanted`.
    std::optional<Phrase> longest(std::size_t i, std::uint8_t wanted) const {
        std::optional<Phrase> best;
        if (i >= from_.size()) return best;
        for (const Phrase& p : from_[i]) {
            if (p.mask & wanted) best = p;
        }
        return best;
    }

    const std::vector<TextSpan> words;

  private:
    std::vector<std::vector<Phrase>> from_;
};

std::vector<TextSpan> medical_terms_of(const PhraseIndex& index) {
    std::vector<TextSpan> terms;
    for (std::size_t i = 0; i < index.words.size();) {
        const std::optional<Phrase> p = index.longest(i, MEDICAL_BIT);
        if (!p) {
            ++i;
            continue;
        }
        terms.push_back({index.words[i].begin, index.words[i + p->words - 1].end});
        i += p->words;
    }
    return terms;
}

std::string lower_ascii(std::string_view word) {
    std::string lower(word);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Whether `word` names an eponymous disease ("Parkinson's", "Graves'", "Norwalk"): the pack has it
// followed by one of the usual disease words.
bool is_eponym(std::string_view word, const NamePack& pack) {
    std::string stem = fold_phrase(word);
    if (stem.ends_with("'s")) stem.resize(stem.size() - 2);
    if (stem.ends_with('\'')) stem.pop_back();
    // Most words begin no longer entry at all: two searches rule them out before the eight.
    if (!pack.probe(stem).extends && !pack.probe(stem + "'s").extends) return false;
    for (std::string_view tail : {" disease", "'s disease", " syndrome", "'s syndrome", " virus",
                                  " fever", " palsy", "'s palsy"}) {
        if (pack.categories(stem + std::string(tail)) & MEDICAL_BIT) return true;
    }
    return false;
}

// Whether `word` is a demonym of a known place ("okinawan", "texan"): a place or country with
// the usual endings taken off.
bool is_demonym(std::string_view word, const NamePack& pack) {
    const std::string folded = fold_phrase(word);
    for (std::string_view ending : {"n", "an", "ian", "ese", "i", "ite"}) {
        if (folded.size() <= ending.size() + 3 || !folded.ends_with(ending)) continue;
        const std::string stem = folded.substr(0, folded.size() - ending.size());
        // A bare "n" makes a demonym of a place ending in "a" ("kenyan"), not of any word
        // ("tendon" is no people of Tendo).
        if (ending == "n" && !stem.ends_with('a')) continue;
        if (pack.categories(stem) & PLACE_BITS) return true;
        if (pack.categories(stem + "a") & PLACE_BITS) return true;
    }
    return false;
}

// Whether `word` is the plural of a group or nationality word ("sikhs", "mennonites").
bool is_group_plural(std::string_view word, const NamePack& pack) {
    std::string folded = fold_word(word);
    if (folded.size() < 4 || !folded.ends_with('s')) return false;
    folded.pop_back();
    return pack.categories(folded) & GROUP_BITS;
}

// A word of a script other than Latin in an English message: names and places written in their
// own script ("陈伟", "김민수").
bool foreign_script(std::string_view word) {
    bool latin = false, other = false;
    for (std::size_t i = 0; i < word.size();) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(word.data() + i),
                                        static_cast<utf8proc_ssize_t>(word.size() - i), &cp);
        if (n <= 0) return false;
        i += static_cast<std::size_t>(n);
        const auto category = utf8proc_category(cp);
        const bool letter = category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
        if (!letter) continue;
        (cp < 0x370 || (cp >= 0x1E00 && cp <= 0x1EFF) ? latin : other) = true;
    }
    return other && !latin;
}

bool has_digit(std::string_view word) {
    return word.find_first_of("0123456789") != std::string_view::npos;
}


// What may stand between a name and the next part of it: spaces, and the quotes or bracket of a
// nickname ("Wilhelmina \"Billie\" Hart").
bool name_gap(std::string_view gap) {
    return gap.size() <= 4 && std::all_of(gap.begin(), gap.end(), [](char c) {
               return c == ' ' || c == '\t' || c == '"' || c == '(' || c == ')' || c == '\'' ||
                      static_cast<unsigned char>(c) >= 0x80;  // curly quotes
           });
}

bool alphabetic_ascii(std::string_view lower) {
    return !lower.empty() &&
           std::all_of(lower.begin(), lower.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// An Irish or French surname written with its apostrophe ("o'brien", "d'amico").
bool apostrophe_surname(std::string_view lower) {
    return lower.size() >= 5 && (lower.starts_with("o'") || lower.starts_with("d'")) &&
           lower != "o'clock";
}

// The categories every part of a hyphenated word has in common ("mary-kate" a name), with any
// group part counting for the whole ("mexican-american").
std::uint8_t hyphen_parts_mask(std::string_view word, const NamePack& pack) {
    if (word.find('-') == std::string_view::npos) return 0;
    const std::string folded = fold_word(word);
    std::uint8_t all = NAME_BITS, any_group = 0;
    std::size_t begin = 0;
    while (begin <= folded.size()) {
        std::size_t end = folded.find('-', begin);
        if (end == std::string::npos) end = folded.size();
        if (end - begin < 2) return 0;
        const std::uint8_t mask = pack.categories(std::string_view(folded).substr(begin, end - begin));
        all &= mask;
        any_group |= mask & GROUP_BITS;
        begin = end + 1;
    }
    return any_group ? any_group : all;
}

}  // namespace

DictionaryHits find_dictionary_hits(std::string_view text, const NamePack& pack) {
    const PhraseIndex index(text, pack);
    const std::vector<TextSpan>& words = index.words;
    DictionaryHits hits{.medical_terms = medical_terms_of(index), .entities = {}};
    const std::vector<TextSpan>& medical_terms = hits.medical_terms;
    std::vector<Entity>& found = hits.entities;
    const auto inside_term = [&](TextSpan s) {
        return std::any_of(medical_terms.begin(), medical_terms.end(),
                           [&](TextSpan t) { return t.begin <= s.begin && s.end <= t.end; });
    };
    std::vector<std::string> lowered;
    lowered.reserve(words.size());
    for (TextSpan w : words) lowered.push_back(lower_ascii(slice(text, w)));
    const auto lower_at = [&](std::size_t i) -> std::string_view { return lowered[i]; };
    const auto gap_after = [&](std::size_t i) {
        return i + 1 < words.size() ? text.substr(words[i].end, words[i + 1].begin - words[i].end)
                                    : std::string_view();
    };
    bool previous_was_name = false;
    bool previous_was_place = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = slice(text, words[i]);
        const std::string_view previous = i > 0 ? lower_at(i - 1) : std::string_view();
        const std::string_view gap =
            i > 0 ? text.substr(words[i - 1].end, words[i].begin - words[i - 1].end)
                  : std::string_view();
        const bool cap = capitalised(word);
        const bool mid_sentence_cap = cap && !opens_sentence(text, words[i].begin);
        const bool after_name = previous_was_name && name_gap(gap);
        const std::string_view before_previous = i > 1 ? lower_at(i - 2) : std::string_view();
        // "my son tom", "my mother-in-law rosa", "my mother in law rosa".
        const bool after_relation =
            sorted_listed(RELATION_WORDS, previous) || previous.ends_with("-in-law") ||
            (previous == "law" && before_previous == "in");
        // "i'm priya", "this is tomasz".
        const bool introduced = previous == "i'm" || previous == "im" ||
                                (previous == "am" && before_previous == "i") ||
                                (previous == "is" && before_previous == "this");
        // "my name is ..", "goes by ..", "known as ..": a name follows whatever it is.
        const bool named = previous == "name's" || previous == "aka" ||
                           (previous == "is" && before_previous == "name") ||
                           (previous == "by" && before_previous == "goes") ||
                           (previous == "as" && before_previous == "known");
        const bool after_initial = i > 0 && slice(text, words[i - 1]).size() == 1 &&
                                   capitalised(slice(text, words[i - 1])) && gap.starts_with('.');
        const bool after_place_word = listed(PLACE_WORDS, previous);
        const bool was_place = previous_was_place;
        previous_was_name = previous_was_place = false;

        // The word after a naming trigger is a name whatever it is.
        if (is_naming_trigger(previous) || named) {
            found.push_back({words[i], "PERSON", 0.95f});
            previous_was_name = true;
            continue;
        }
        if (foreign_script(word)) {
            found.push_back({words[i], "PERSON", 0.5f});
            previous_was_name = true;
            continue;
        }
        const std::optional<Phrase> p = index.longest(i, NAME_BITS | PLACE_BITS | GROUP_BITS);
        const TextSpan span = p ? TextSpan{words[i].begin, words[i + p->words - 1].end} : words[i];
        const std::string_view lower = lower_at(i);
        // An initial before a capitalised word or another initial ("J.R. Halvorsen",
        // "A. K. Banerjee").
        if (word.size() == 1 && cap && gap_after(i).starts_with('.') && i + 1 < words.size() &&
            capitalised(slice(text, words[i + 1])) && !inside_term(words[i])) {
            found.push_back({words[i], "PERSON", 0.7f});
            previous_was_name = true;
            continue;
        }
        // A name joined to the next part by particles ("marisol de la cruz", "jan van der berg",
        // "ahmad bin yusuf"): the last part is a listed name or capitalised.
        if (((p && (p->mask & NAME_BITS)) || cap) && !has_digit(word) && !inside_term(span)) {
            std::size_t j = i + (p ? p->words : 1);
            const std::size_t first_particle = j;
            while (j < words.size() && only_spaces(gap_after(j - 1)) &&
                   sorted_listed(NAME_PARTICLES, lower_at(j)))
                ++j;
            if (j > first_particle && j < words.size() && only_spaces(gap_after(j - 1)) &&
                !inside_term(words[j]) && !has_digit(slice(text, words[j])) &&
                (capitalised(slice(text, words[j])) || index.longest(j, NAME_BITS))) {
                const std::optional<Phrase> last = index.longest(j, NAME_BITS);
                const std::size_t end = j + (last ? last->words : 1) - 1;
                found.push_back({{words[i].begin, words[end].end}, "PERSON", 0.8f});
                previous_was_name = true;
                i = end;
                continue;
            }
        }
        // A protected term yields only to strong context: a capitalised word right after a name
        // ("Rebecca Stone"), or a one-word place after "in", "from" ("a tick bite in Lyme").
        // Only a word that could be removed needs the eponym check: a listed one or a capitalised
        // one.
        // A name directly before a disease word, or before another capitalised part and one, is
        // an eponym ("Ramsay Hunt syndrome").
        const std::size_t next = i + (p ? p->words : 1);
        const auto head_at = [&](std::size_t k) {
            return k < words.size() && only_spaces(gap_after(k - 1)) &&
                   sorted_listed(EPONYM_HEADS, lower_at(k));
        };
        const bool before_head =
            head_at(next) || (next < words.size() && capitalised(slice(text, words[next])) &&
                              only_spaces(gap_after(next - 1)) && head_at(next + 1));
        const bool protected_word = inside_term(span) || before_head ||
                                    ((p ? p->words == 1 : cap) && is_eponym(word, pack));
        // A listed name right after a relation word is taken even when it also names a disease
        // ("my son hunter"), unless it is written as the disease's possessive ("parkinson's").
        const bool relation_name = after_relation && p && (p->mask & NAME_BITS) &&
                                   p->words == 1 && !inside_term(span) && !lower.ends_with('\'') &&
                                   !lower.ends_with("'s");
        const bool name_context = (after_name || after_initial) && cap && !has_digit(word);
        const bool place_context =
            p && (p->mask & PLACE_BITS) && p->words == 1 && after_place_word && cap;
        // A capitalised word after "in", "from" and before a place or a state code is a town
        // ("in Lyme Connecticut", "from Kawasaki, Japan"), whatever else it could be.
        const std::size_t after = i + (p ? p->words : 1);
        const bool town_context =
            after_place_word && cap && after < words.size() &&
            text.substr(words[after - 1].end, words[after].begin - words[after - 1].end)
                    .find_first_not_of(", ") == std::string_view::npos &&
            capitalised(slice(text, words[after])) &&
            (listed(STATE_CODES, slice(text, words[after])) ||
             index.longest(after, PLACE_BITS).has_value());
        if (protected_word && !name_context && !place_context && !town_context && !relation_name)
            continue;

        if (name_context) {
            found.push_back({span, "PERSON", 0.8f});
            previous_was_name = true;
            i += (p ? p->words : 1) - 1;
            continue;
        }
        if (town_context) {
            found.push_back({span, "LOCATION", 0.8f});
            previous_was_place = true;
            i = after - 1;
            continue;
        }
        if (apostrophe_surname(lower)) {
            found.push_back({span, "PERSON", 0.7f});
            previous_was_name = true;
            continue;
        }
        if (!p) {
            if (listed(STATE_CODES, word) &&
                (was_place || gap.find(',') != std::string_view::npos)) {
                found.push_back({span, "LOCATION", 0.8f});
            } else if (is_demonym(word, pack) || is_group_plural(word, pack)) {
                found.push_back({span, "NRP", 0.6f});
            } else if (const std::uint8_t parts = hyphen_parts_mask(word, pack); parts) {
                const bool group = parts & GROUP_BITS;
                found.push_back({span, group ? "NRP" : "PERSON",
                                 group || after_relation || after_name ? 0.8f : cap ? 0.6f : 0.4f});
                previous_was_name = !group;
            } else if (after_relation && alphabetic_ascii(lower) && lower.size() >= 3 &&
                       !sorted_listed(NOT_NAMES, lower) && !sorted_listed(RELATION_WORDS, lower) &&
                       !lower.ends_with("ly") && only_spaces(gap_after(i)) &&
                       i + 1 < words.size() && sorted_listed(NAME_VERBS, lower_at(i + 1))) {
                // "my mate davo got bitten": an unlisted word between a relation and a verb.
                found.push_back({span, "PERSON", 0.6f});
                previous_was_name = true;
            } else if (mid_sentence_cap && !has_digit(word) && after_place_word) {
                found.push_back({span, "LOCATION", 0.5f});
                previous_was_place = true;
            } else if (mid_sentence_cap && !has_digit(word) && word != "I") {
                found.push_back({span, "PERSON", 0.3f});  // an unknown capital inside a sentence
            }
            continue;
        }
        float best = 0;
        if (p->mask & GROUP_BITS) {
            found.push_back({span, "NRP", 0.7f});
            best = 0.7f;
        }
        if (p->mask & PLACE_BITS) {
            const bool country = p->mask & category_bit(NameCategory::Country);
            const float score = after_place_word   ? 0.8f
                                : mid_sentence_cap ? 0.7f
                                : cap              ? 0.45f
                                : p->words > 1     ? 0.6f
                                : country          ? 0.5f
                                                   : 0.2f;
            found.push_back({span, "LOCATION", score});
            previous_was_place = score >= SCORE_THRESHOLD;
            best = std::max(best, score);
        }
        if (p->mask & NAME_BITS) {
            const bool next_is_name =
                i + 1 < words.size() &&
                only_spaces(text.substr(words[i].end, words[i + 1].begin - words[i].end)) &&
                index.longest(i + 1, NAME_BITS).has_value();
            // "kyle 20 here": a common name followed by an age.
            const bool age_follows = p->name_score >= 0.5f && i + p->words < words.size() &&
                                     words[i + p->words].end - words[i + p->words].begin <= 3 &&
                                     std::all_of(text.begin() + words[i + p->words].begin,
                                                 text.begin() + words[i + p->words].end,
                                                 [](char c) { return c >= '0' && c <= '9'; });
            const bool first_name = p->mask & category_bit(NameCategory::FirstName);
            const float score = after_relation || age_follows ? 0.85f
                                : introduced && first_name  ? 0.8f
                                : (after_name || next_is_name) && (cap || p->name_score > 0.3f)
                                    ? 0.85f
                                : mid_sentence_cap ? 0.5f + 0.4f * p->name_score
                                : cap              ? 0.2f + 0.3f * p->name_score
                                                   : 0.5f * p->name_score;
            found.push_back({span, "PERSON", score});
            previous_was_name = score >= SCORE_THRESHOLD;
            best = std::max(best, score);
        }
        i += p->words - 1;
    }
    return hits;
}

}  // namespace calvadi::research
