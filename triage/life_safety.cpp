#include "triage/life_safety.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>

#include "base/text.h"
#include "encoder/lexical_text.h"

namespace calvadi::triage {

extern const char SITUATIONS_TSV[];  // generated from data/triage/situations.tsv
extern const char SIGNS_TSV[];       // generated from data/triage/signs.tsv

namespace {

using emergency::Pattern;

// Words looked at before a phrase for a negation: "is not bleeding", "no longer choking".
constexpr std::size_t NEGATION_WINDOW_WORDS = 3;
// How far into a sentence a time long gone that opens it ("years ago i had hypothermia", "back
// in 2015 my dad had a stroke") still reaches; further on, the sentence has usually moved to now.
constexpr std::size_t PAST_OPENING_WORDS = 6;

std::vector<std::string> words_of(std::string_view list) {
    std::vector<std::string> words;
    for (std::string_view word : split(list, " ")) {
        if (!word.empty() && word != "-") words.emplace_back(word);
    }
    return words;
}

std::invalid_argument table_error(const char* table, std::size_t line, const std::string& why) {
    return std::invalid_argument(std::string(table) + " line " + std::to_string(line) + ": " + why);
}

// Replaces every "{name}" by its fragment. Fragments are kept expanded, so one pass suffices; a
// brace that does not hold a lower-case name is a quantifier such as ".{0,40}" and stays.
std::string expand(std::string_view text,
                   const std::map<std::string, std::string, std::less<>>& fragments,
                   std::size_t line) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto close = text[i] == '{' ? text.find('}', i) : std::string_view::npos;
        if (close != std::string_view::npos) {
            const std::string_view name = text.substr(i + 1, close - i - 1);
            const bool is_name = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || c == '_';
            });
            if (is_name) {
                const auto fragment = fragments.find(name);
                if (fragment == fragments.end())
                    throw table_error("signs", line,
                                      "unknown fragment {" + std::string(name) + "}");
                out += fragment->second;
                i = close;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// One expression matching any of the " | "-separated phrases as whole words. A "|" with no
// blanks around it belongs to the phrase's own expression.
std::string alternation(std::string_view phrases) {
    std::string source = "\\b(?:";
    bool first = true;
    for (std::string_view phrase : split(phrases, " | ")) {
        phrase = trim(phrase);
        if (phrase.empty()) continue;
        if (!first) source += '|';
        source += "(?:";
        source += phrase;
        source += ')';
        first = false;
    }
    return source + ")\\b";
}

// Questions are case-folded before matching and phrases are written in lower case, so matching
// need not fold case again, which would cost about a seventh more time.
std::unique_ptr<Pattern> compile(const std::string& source, std::size_t line) {
    try {
        return std::make_unique<Pattern>(source, Pattern::Case::Sensitive);
    } catch (const std::exception& error) {
        throw table_error("signs", line, error.what());
    }
}

// The question's sentences, each lower-cased with accents and apostrophes dropped and every
// run of other characters made one space: the text the phrases are written against.
std::vector<std::string> normalised_clauses(std::string_view question) {
    std::vector<std::string> clauses;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= question.size(); ++i) {
        if (i < question.size() &&
            std::string_view(".!?;\n").find(question[i]) == std::string_view::npos)
            continue;
        std::string clause;
        for (const std::string& word :
             encoder::normalise_words(question.substr(start, i - start))) {
            if (!clause.empty()) clause += ' ';
            clause += word;
        }
        if (!clause.empty()) clauses.push_back(std::move(clause));
        start = i + 1;
    }
    return clauses;
}

// The last `count` words of `clause` before `at`.
std::string_view words_before(std::string_view clause, std::size_t at, std::size_t count) {
    std::size_t begin = at;
    for (std::size_t words = 0; begin > 0 && words <= count;) {
        --begin;
        if (clause[begin] == ' ') ++words;
    }
    return clause.substr(begin, at - begin);
}

}  // namespace

struct LifeSafetyTriage::Signs {
    struct Phrases {
        std::unique_ptr<Pattern> acute;  // each may be absent
        std::unique_ptr<Pattern> named;
        std::unique_ptr<Pattern> unless;
        std::unique_ptr<Pattern> self;
    };
    std::vector<Phrases> of_situation;  // parallel to situations_
    std::unique_ptr<Pattern> negator;
    std::unique_ptr<Pattern> resolved;
    std::unique_ptr<Pattern> past;
    std::unique_ptr<Pattern> calm;
    std::unique_ptr<Pattern> figurative;
    std::unique_ptr<Pattern> remote;
    std::unique_ptr<Pattern> other;  // someone other than the asker; optional

    // Whether `phrase` is itself a negation ("not breathing", "no pulse").
    bool negative(std::string_view phrase) const {
        const auto found = negator->matches(phrase);
        return !found.empty() && found.front().data() == phrase.data();
    }

    // Whether the phrase matched at `at` in `clause` speaks of something happening now: no
    // negation just before it, and neither the phrase nor what follows it places it in the past
    // ("stung last summer") or says it is over ("choking but coughed it up"). A phrase that is
    // itself a negation is cancelled only by the word just before it ("never stopped breathing"):
    // a negation further back begins another sign ("not moving not breathing").
    bool happening(std::string_view clause, std::string_view match) const {
        const auto at = static_cast<std::size_t>(match.data() - clause.data());
        const std::size_t window = negative(match) ? 1 : NEGATION_WINDOW_WORDS;
        return !negator->found_in(words_before(clause, at, window)) &&
               !past->found_in(words_before(clause, at, NEGATION_WINDOW_WORDS)) &&
               !opens_in_past(clause, at) && !past->found_in(clause.substr(at)) &&
               !resolved->found_in(clause.substr(at + match.size()));
    }

    // Whether `clause` opens with a time long gone and the phrase at `at` follows it closely.
    bool opens_in_past(std::string_view clause, std::size_t at) const {
        if (words_before(clause, at, PAST_OPENING_WORDS).data() != clause.data()) return false;
        const auto found = past->matches(clause);
        return !found.empty() && found.front().data() == clause.data();
    }

    // Adds to `signs`, once each, the phrases of `pattern` in `clauses` that speak of something
    // happening now.
    // A self phrase appears and nothing names another person.
    bool speaks_of_self(const Pattern* self, std::span<const std::string> clauses) const {
        const auto found = [&](const Pattern* pattern) {
            return std::any_of(clauses.begin(), clauses.end(),
                               [&](const std::string& c) { return pattern->found_in(c); });
        };
        return self != nullptr && found(self) && (!other || !found(other.get()));
    }

    void collect(const Pattern* pattern, std::span<const std::string> clauses,
                 std::vector<std::string>& signs) const {
        if (pattern == nullptr) return;
        for (const std::string& clause : clauses) {
            std::string_view rest = clause;
            while (!rest.empty()) {
                std::size_t resume = rest.size();
                for (std::string_view match : pattern->matches(rest)) {
                    if (!happening(clause, match)) {
                        // A long phrase that does not count may hide a short one that does
                        // ("asthma as a child is now gasping"): look again from its next word.
                        const auto at = static_cast<std::size_t>(match.data() - rest.data());
                        const auto space = rest.find(' ', at);
                        resume = space == std::string_view::npos ? rest.size() : space + 1;
                        break;
                    }
                    std::string sign(trim(match));
                    if (std::find(signs.begin(), signs.end(), sign) == signs.end())
                        signs.push_back(std::move(sign));
                }
                rest.remove_prefix(resume);
            }
        }
    }

    // The clause with its figurative phrases struck out ("the traffic is killing me" keeps
    // "the traffic is").
    std::string literal(const std::string& clause) const {
        std::string kept;
        std::size_t from = 0;
        for (std::string_view match : figurative->matches(clause)) {
            const auto at = static_cast<std::size_t>(match.data() - clause.data());
            kept.append(clause, from, at - from);
            from = at + match.size();
        }
        kept.append(clause, from);
        return kept;
    }
};

const LifeSafetyTriage& LifeSafetyTriage::builtin() {
    static const LifeSafetyTriage triage(SITUATIONS_TSV, SIGNS_TSV);
    return triage;
}

LifeSafetyTriage::LifeSafetyTriage(std::string_view situations_tsv, std::string_view signs_tsv)
    : signs_(std::make_unique<Signs>()) {
    std::size_t line_number = 0;
    for (std::string_view line : split(situations_tsv, "\n")) {
        ++line_number;
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        const auto columns = split(line, "\t");
        if (columns.size() != 8 || columns[0].empty() || columns[1].empty())
            throw table_error("situations", line_number, "expected 8 tab-separated columns");
        int order = 0;
        const auto [end, error] =
            std::from_chars(columns[6].data(), columns[6].data() + columns[6].size(), order);
        if (error != std::errc() || end != columns[6].data() + columns[6].size())
            throw table_error("situations", line_number, "the screen place is not a number");
        situations_.push_back({std::string(columns[0]), std::string(columns[1]),
                               words_of(columns[2]), words_of(columns[3]), std::string(columns[4]),
                               std::string(columns[5]), order,
                               columns[7] == "-" ? std::string() : std::string(columns[7])});
    }
    signs_->of_situation.resize(situations_.size());

    std::map<std::string, std::string, std::less<>> fragments;
    line_number = 0;
    for (std::string_view line : split(signs_tsv, "\n")) {
        ++line_number;
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        const auto columns = split(line, "\t");
        if (columns[0].starts_with('@') && columns.size() == 2) {
            fragments[std::string(columns[0].substr(1))] =
                expand(columns[1], fragments, line_number);
            continue;
        }
        if (columns[0].starts_with('!') && columns.size() == 2) {
            auto pattern =
                compile(expand(alternation(columns[1]), fragments, line_number), line_number);
            if (columns[0] == "!negator")
                signs_->negator = std::move(pattern);
            else if (columns[0] == "!resolved")
                signs_->resolved = std::move(pattern);
            else if (columns[0] == "!past")
                signs_->past = std::move(pattern);
            else if (columns[0] == "!calm")
                signs_->calm = std::move(pattern);
            else if (columns[0] == "!figurative")
                signs_->figurative = std::move(pattern);
            else if (columns[0] == "!remote")
                signs_->remote = std::move(pattern);
            else if (columns[0] == "!other")
                signs_->other = std::move(pattern);
            else
                throw table_error("signs", line_number, "unknown word list");
            continue;
        }
        if (columns.size() != 3) throw table_error("signs", line_number, "expected 3 columns");
        const auto situation = std::find_if(situations_.begin(), situations_.end(),
                                            [&](const Situation& s) { return s.id == columns[0]; });
        if (situation == situations_.end())
            throw table_error("signs", line_number, "unknown situation");
        Signs::Phrases& phrases = signs_->of_situation[situation - situations_.begin()];
        auto* slot = columns[1] == "acute"    ? &phrases.acute
                     : columns[1] == "named"  ? &phrases.named
                     : columns[1] == "unless" ? &phrases.unless
                     : columns[1] == "self"   ? &phrases.self
                                              : nullptr;
        if (slot == nullptr || *slot) {
            throw table_error("signs", line_number,
                              "expected at most one acute, one named, one unless and one self "
                              "line");
        }
        auto& pattern = *slot;
        pattern = compile(expand(alternation(columns[2]), fragments, line_number), line_number);
    }
    if (!signs_->negator || !signs_->resolved || !signs_->past || !signs_->calm ||
        !signs_->figurative || !signs_->remote) {
        throw std::invalid_argument(
            "signs: the !negator, !resolved, !past, !calm, !figurative and "
            "!remote lists are required");
    }
}

LifeSafetyTriage::~LifeSafetyTriage() = default;

std::vector<Finding> LifeSafetyTriage::assess(std::string_view question) const {
    std::vector<std::string> clauses = normalised_clauses(question);
    for (std::string& clause : clauses) clause = signs_->literal(clause);
    // A sentence about the news, a story or a what-if ("what would happen if i touched an electric
    // fence") tells of nothing happening to the asker, whatever alarming words it holds.
    const auto remote_begin =
        std::stable_partition(clauses.begin(), clauses.end(),
                              [&](const std::string& c) { return !signs_->remote->found_in(c); });
    const std::span<const std::string> live(clauses.begin(), remote_begin);
    // Looked for only once a named condition turns up, as most questions name none.
    std::optional<bool> calm;
    const auto reads_calm = [&] {
        if (!calm) {
            calm = std::any_of(clauses.begin(), clauses.end(),
                               [&](const std::string& c) { return signs_->calm->found_in(c); });
        }
        return *calm;
    };
    std::vector<Finding> findings;
    for (std::size_t s = 0; s < situations_.size(); ++s) {
        const Signs::Phrases& phrases = signs_->of_situation[s];
        // A situation whose "unless" phrase appears is another one in disguise ("cant talk"
        // during an asthma attack is not a stroke sign).
        if (phrases.unless && std::any_of(live.begin(), live.end(), [&](const auto& c) {
                return phrases.unless->found_in(c);
            }))
            continue;
        Finding finding{&situations_[s], {}};
        signs_->collect(phrases.acute.get(), live, finding.signs);
        const std::size_t acute_signs = finding.signs.size();
        signs_->collect(phrases.named.get(), live, finding.signs);
        // A named condition does not count in a question that reads as calm study or planning.
        if (finding.signs.size() > acute_signs && reads_calm()) finding.signs.resize(acute_signs);
        if (finding.signs.empty()) continue;
        finding.about_self = signs_->speaks_of_self(phrases.self.get(), live);
        findings.push_back(std::move(finding));
    }
    return findings;
}

}  // namespace calvadi::triage
