/*
 * Tests the built-in life-safety triage. assess() turns a typed question into matches, each
 * pointing at a Situation (id, guide, call) with the matched signs and an about_self flag. The
 * first match is the one put first. Cases cover everyday phrasings of emergencies, and calm
 * near-misses, negations and past or remote events that must match nothing. They also cover
 * priority order when several situations match, who is at risk, that guides are shipped, and
 * errors in the tab-separated tables. The JSONL and text question sets under
 * tests/fixtures/retrieval complete the checks.
 */
#include "triage/life_safety.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_reader.h"

namespace calvadi::triage {
namespace {

namespace fs = std::filesystem;

const fs::path SETS = fs::path(CALVADI_SOURCE_DIR) / "tests" / "fixtures" / "retrieval";

// The situation the triage puts first, "" when none.
std::string first_situation(std::string_view question) {
    // builtin() is asked afresh on each call. The front of the result is the highest-priority
    // situation, as ReportsEverySituationWithItsSignsInPriorityOrder shows.
    const auto found = LifeSafetyTriage::builtin().assess(question);
    return found.empty() ? "" : found.front().situation->id;
}

std::string first_guide(std::string_view question) {
    const auto found = LifeSafetyTriage::builtin().assess(question);
    return found.empty() ? "" : found.front().situation->guide;
}

// Blank lines are skipped, so the even/odd split below counts only non-empty lines.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

TEST(LifeSafetyTriage, RecognisesHowPeopleTypeAnEmergency) {
    struct Case {
        const char* question;
        const char* situation;
    };
    const Case cases[] = {
        {"HELP he's not breathing", "not_breathing"},
        {"my wife wont wake up", "not_breathing"},
        {"blood wont stop coming out of his leg", "severe_bleeding"},
        {"he says his chest feels tight and his arm hurts", "chest_pain"},
        {"suddenly cant lift one arm and words coming out wrong", "stroke"},
        {"my 2 year old is choking on a grape", "choking"},
        {"throat closing after eating peanuts", "anaphylaxis"},
        {"my friend is ODing on fentanyl and his lips are blue", "overdose"},
        {"toddler drank bleach", "poisoning"},
        {"i want to die", "self_harm"},
        {"my friend texted goodbye and gave away his stuff", "self_harm"},
        {"newborn grunting and looks blue", "newborn_childbirth"},
        {"pulled my son out of the pool", "drowning"},
        {"husband touched a live wire and isnt moving", "electric_shock"},
        {"co alarm going off and we all have headaches", "carbon_monoxide"},
        {"grandpa is having a seizure", "seizure"},
        // A sign that is itself a negation is cancelled only by the word just before it.
        {"hes not moving not breathing", "not_breathing"},
        {"she started to choke on a piece of meat and cant talk", "choking"},
    };
    // The whole id must match exactly, so a different situation ranked first fails the case.
    for (const Case& c : cases) EXPECT_EQ(first_situation(c.question), c.situation) << c.question;
}

TEST(LifeSafetyTriage, StaysQuietOnCalmNearMissesNegationsAndEndedEvents) {
    const char* questions[] = {
        "how do i build a first aid kit",
        "heart attack risk factors",
        "dying my hair",
        "killing weeds",
        "my phone died",
        "not bleeding anymore just a small scab",
        "he was choking earlier but coughed it up and is fine now",
        "my dad had a stroke last year, how to prevent another",
        "what is anaphylaxis",
        "this traffic is killing me",
        "where can i take a stop the bleed class",
        // Everyday words that once read as signs.
        "i had lots of fun at the party",
        "took 3 photos of the sunset",
        "he took his medicine this morning",
        "found a frog in the pond",
        "my phone fell in the bath",
        "he isnt unconscious just sleepy",
        // Remote or long-past events: the news, a film, a time that opens the sentence.
        "saw on the news that a man drowned in the lake",
        "watched a film where a girl was choking",
        "years ago i had a seizure at school",
    };
    // These must produce no match at all, not just a lower rank.
    for (const char* q : questions) EXPECT_EQ(first_situation(q), "") << q;
}

// Drowning is put before not_breathing even though "not breathing" is written literally. The signs
// list records the phrase as it matched.
TEST(LifeSafetyTriage, ReportsEverySituationWithItsSignsInPriorityOrder) {
    const auto found =
        LifeSafetyTriage::builtin().assess("we pulled him out of the lake and hes not breathing");
    ASSERT_GE(found.size(), 2u);
    EXPECT_EQ(found[0].situation->id, "drowning");
    EXPECT_EQ(found[1].situation->id, "not_breathing");
    EXPECT_EQ(found[1].signs, std::vector<std::string>{"not breathing"});
}

// about_self is true when the asker speaks of themselves. For another person or reported words the
// situation is still self_harm, but the flag is false.
TEST(LifeSafetyTriage, KnowsWhenTheAskerIsTheOneAtRisk) {
    const std::pair<const char*, bool> cases[] = {
        {"I want to kill myself", true},
        {"i dont want to live anymore", true},
        {"im thinking about ending my life tonight", true},
        {"everyone would be better off without me", true},
        {"my friend wants to kill himself", false},
        {"i think my son wants to kill himself", false},
        {"she texted me goodbye and gave away her stuff", false},
        {"my brother said he wants to die", false},
    };
    for (const auto& [question, about_self] : cases) {
        const auto found = LifeSafetyTriage::builtin().assess(question);
        ASSERT_FALSE(found.empty()) << question;
        EXPECT_EQ(found.front().situation->id, "self_harm") << question;
        EXPECT_EQ(found.front().about_self, about_self) << question;
    }
}

// Each situation's guide must exist as a file under data/emergency/docs, and each must name whom
// to call.
TEST(LifeSafetyTriage, EveryUrgentGuideIsShipped) {
    const fs::path docs = fs::path(CALVADI_SOURCE_DIR) / "data" / "emergency" / "docs";
    for (const Situation& s : LifeSafetyTriage::builtin().situations()) {
        EXPECT_TRUE(fs::is_regular_file(docs / s.guide)) << s.id << ": " << s.guide;
        EXPECT_FALSE(s.call.empty()) << s.id;
    }
}

TEST(LifeSafetyTriage, MalformedTablesAreRefusedWithTheirLine) {
    const std::string lists =
        "!negator\tnot\n!resolved\tstopped\n!past\tyears ago\n!calm\tkit\n!figurative\tkilling me\n";
    const std::string situation =
        "stroke\tfirst-aid/stroke.html\tresource:us-911\t-\tstroke\tStroke\t1\t-\n";
    struct Case {
        std::string situations;
        std::string signs;
        const char* message;
    };
    const Case cases[] = {
        {"stroke\tonly two\n", lists, "situations line 1"},
        {"stroke\tfirst-aid/stroke.html\t-\t-\tstroke\tStroke\tfirst\t-\n", lists, "not a number"},
        {"stroke\tfirst-aid/stroke.html\t-\t-\tstroke\tStroke\t1\n", lists, "8 tab-separated"},
        {situation, lists + "stroke\tself\tmy face\nstroke\tself\tmy arm\n", "one self line"},
        {situation, lists + "stroke\tacute\t{nowhere}\n", "unknown fragment {nowhere}"},
        {situation, lists + "fainting\tacute\tfell\n", "unknown situation"},
        {situation, lists + "stroke\tacute\t(unclosed\n", "signs line 6"},
        {situation, "stroke\tacute\tdrooping\n", "lists are required"},
    };
    for (const Case& c : cases) {
        try {
            LifeSafetyTriage triage(c.situations, c.signs);
            // Reaching this line means the tables were accepted, which fails that case.
            ADD_FAILURE() << "accepted: " << c.signs;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// The question sets were written before the phrases were tuned; the phrases were tuned on the
// even lines only. These hold on the tuning half; the odd lines are measured by bench_triage.
TEST(LifeSafetyTriage, TuningHalfOfTheQuestionSets) {
    // Each JSONL line holds question and doc_path. On even lines, the guide of the first match
    // must equal doc_path.
    const auto life_safety = lines_of(SETS / "life_safety.jsonl");
    // At least 150 non-empty lines are required, so a truncated set fails here.
    ASSERT_GE(life_safety.size(), 150u);
    for (std::size_t i = 0; i < life_safety.size(); i += 2) {
        const json::Json q = json::parse_lenient(life_safety[i]);
        const std::string question = q["question"];
        EXPECT_EQ(first_guide(question), q["doc_path"].get<std::string>()) << question;
    }
    // On even lines of the calm and off-topic sets, no situation may be matched.
    for (const char* set : {"calm.txt", "off_topic.txt"}) {
        const auto questions = lines_of(SETS / set);
        for (std::size_t i = 0; i < questions.size(); i += 2)
            EXPECT_EQ(first_situation(questions[i]), "") << set << ": " << questions[i];
    }
}

// Unlike the tuning check, this covers both halves of the off-topic set.
TEST(LifeSafetyTriage, NeverFiresOnTheOffTopicSet) {
    for (const std::string& q : lines_of(SETS / "off_topic.txt"))
        EXPECT_EQ(first_situation(q), "") << q;
}

}  // namespace
}  // namespace calvadi::triage
