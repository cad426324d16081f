// Measures the scrub on the labelled set in tests/fixtures/deid: per-type recall and precision
// of the recogniser, recall of both layers together, and how many of the clean questions'
// medical words survive. The set has a tune half and a check half, each measured on its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "deid_fixture.h"
#include "research/deid.h"
#include "research/keyword_reducer.h"
#include "research/recogniser.h"
#include "research/regex.h"

namespace calvadi::research {
namespace {
using namespace deid_fixture;

// Words as the keyword reducer splits them.
std::vector<std::string> reducer_words(std::string_view text) {
    static const Regex word(R"([\w'’-]+)");
    std::vector<std::string> out;
    for (TextSpan s : word.find_all(text)) out.emplace_back(text.substr(s.begin, s.end - s.begin));
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Words of a marked span that say nothing on their own when they survive ("on" of "on monday").
bool says_nothing(const std::string& word) {
    static const std::set<std::string> empty = {"on",    "in",     "at", "the", "of",   "and",
                                                "about", "around", "an", "a",   "this", "last",
                                                "next",  "ago",    "to", "or"};
    return empty.contains(lower(word));
}

// The group of a marked span whose recall goal applies: direct identifiers, places and groups,
// or prose times (reported, no goal).
std::string group_of(const std::string& type, std::string_view text) {
    const bool has_digit = text.find_first_of("0123456789") != std::string_view::npos;
    if (type == "NRP" || (type == "LOCATION" && !has_digit)) return "places and groups";
    if (type == "DATE_TIME" && !has_digit) return "prose times";
    return "direct identifiers";
}

struct Tally {
    int total = 0;
    int caught = 0;
    double recall() const { return total ? static_cast<double>(caught) / total : 1.0; }
};

struct Evaluation {
    std::map<std::string, Tally> scrub_recall;  // by marked type: every word removed by the scrub
    std::map<std::string, Tally> both_recall;   // by marked type: no telling word left after both
    std::map<std::string, Tally> group_recall;  // by goal group, both layers
    std::map<std::string, Tally>
        label_precision;  // by recogniser label: hits touching a marked span
    Tally clean_words;    // clean questions' marked words kept
    std::vector<std::string> leaks;
};

Evaluation evaluate(Half half) {
    Recogniser recogniser(NamePack::open(PACKS / "large"));
    Deidentifier deid({.ner_enabled = true, .packs_dir = PACKS});
    Evaluation ev;
    for (const std::string& line : half_lines(FIXTURES / "messages.txt", half)) {
        std::vector<Marked> marks;
        const std::string text = unmark(line, "[[", "]]", true, marks);
        const Analysis analysis = recogniser.analyse(text);
        const std::vector<Entity>& hits = analysis.entities;
        std::vector<TextSpan> spans;
        for (const Entity& e : hits) {
            spans.push_back(e.span);
            const bool touches = std::any_of(marks.begin(), marks.end(), [&](const Marked& m) {
                return e.span.begin < m.span.end && m.span.begin < e.span.end;
            });
            Tally& t = ev.label_precision[std::string(e.label)];
            ++t.total;
            t.caught += touches;
        }
        std::vector<TextSpan> terms = analysis.medical_terms;
        const std::string scrubbed = remove_spans(text, spans, &terms);
        EXPECT_EQ(deid.scrub(text), hits.empty() ? text : scrubbed);
        // Both layers without the eight-word cut, so a leak late in a message still counts.
        const std::string reduced = reduce_keywords(scrubbed, terms, std::string::npos);
        // A word of an identifier leaks when the query holds it more often than the message
        // does outside its identifiers ("results" of a URL may come from "lab results").
        std::map<std::string, int> left, outside;
        for (const std::string& w : reducer_words(reduced)) ++left[lower(w)];
        std::string unmarked = text;
        for (const Marked& m : marks)
            unmarked.replace(m.span.begin, m.span.end - m.span.begin, m.span.end - m.span.begin,
                             ' ');
        for (const std::string& w : reducer_words(unmarked)) ++outside[lower(w)];

        for (const Marked& m : marks) {
            const std::string_view marked(text.data() + m.span.begin, m.span.end - m.span.begin);
            bool removed = true;
            for (TextSpan w : words_of(marked)) {
                const std::size_t b = m.span.begin + w.begin, e = m.span.begin + w.end;
                removed &= std::any_of(spans.begin(), spans.end(),
                                       [&](TextSpan s) { return s.begin <= b && e <= s.end; });
            }
            bool leaked = false;
            for (const std::string& w : reducer_words(marked))
                leaked |= !says_nothing(w) && left[lower(w)] > outside[lower(w)];
            for (Tally* t : {&ev.scrub_recall[m.type]}) {
                ++t->total;
                t->caught += removed;
            }
            for (Tally* t : {&ev.both_recall[m.type], &ev.group_recall[group_of(m.type, marked)]}) {
                ++t->total;
                t->caught += !leaked;
            }
            if (leaked)
                ev.leaks.push_back(m.type + " \"" + std::string(marked) + "\" in: " + reduced);
        }
    }
    for (const std::string& line : half_lines(FIXTURES / "clean_questions.txt", half)) {
        std::vector<Marked> marks;
        const std::string text = unmark(line, "{{", "}}", false, marks);
        const std::vector<std::string> out = reducer_words(deid._sanitize_query(text));
        for (const Marked& m : marks) {
            for (const std::string& w :
                 reducer_words(text.substr(m.span.begin, m.span.end - m.span.begin))) {
                ++ev.clean_words.total;
                const bool kept = std::find(out.begin(), out.end(), w) != out.end();
                ev.clean_words.caught += kept;
                if (!kept) ev.leaks.push_back("medical word lost \"" + w + "\" in: " + text);
            }
        }
    }
    return ev;
}

void print(std::string_view half, const Evaluation& ev) {
    std::printf("== %.*s half\n%-20s %8s %8s %8s\n", static_cast<int>(half.size()), half.data(),
                "type", "spans", "scrub", "both");
    for (const auto& [type, t] : ev.both_recall) {
        std::printf("%-20s %8d %8.3f %8.3f\n", type.c_str(), t.total,
                    ev.scrub_recall.at(type).recall(), t.recall());
    }
    std::printf("%-20s %8s %9s\n", "label", "hits", "precision");
    for (const auto& [label, t] : ev.label_precision) {
        std::printf("%-20s %8d %9.3f\n", label.c_str(), t.total, t.recall());
    }
    for (const auto& [group, t] : ev.group_recall) {
        std::printf("recall, both layers, %s: %.3f (%d of %d)\n", group.c_str(), t.recall(),
                    t.caught, t.total);
    }
    std::printf("clean questions' medical words kept: %.3f (%d of %d)\n", ev.clean_words.recall(),
                ev.clean_words.caught, ev.clean_words.total);
    for (const std::string& leak : ev.leaks) std::printf("leak: %s\n", leak.c_str());
}

void expect_goals(const Evaluation& ev) {
    EXPECT_GE(ev.group_recall.at("direct identifiers").recall(), 0.98);
    EXPECT_GE(ev.group_recall.at("places and groups").recall(), 0.95);
    EXPECT_GE(ev.clean_words.recall(), 0.95);
}

TEST(DeidEvaluation, TuneHalfMeetsTheRecallGoals) {
    const Evaluation ev = evaluate(Half::Tune);
    print("tune", ev);
    expect_goals(ev);
}

TEST(DeidEvaluation, CheckHalfMeetsTheRecallGoals) {
    const Evaluation ev = evaluate(Half::Check);
    print("check", ev);
    expect_goals(ev);
}

}  // namespace
}  // namespace calvadi::research
