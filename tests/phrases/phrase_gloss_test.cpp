// Glossing: the replacement rules (longest first, any case, one optional trailing mark, whole
// words, inserted text left alone), the reviewed-first reduction and the passage rule.
#include "phrases/phrase_gloss.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lexicon_fixture.h"
#include "phrases/phrase_matcher.h"
#include "support/test_support.h"

namespace calvadi::phrases {
namespace {

using calvadi::testing::TempDir;
using json::Json;
using testing::pair_of;

struct Replacement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pairs;  // source, target
    std::string text;
    std::string expected;
};

TEST(ReplacePhrases, Rules) {
    const std::vector<Replacement> cases = {
        {"full stop taken with the phrase",
         {{"Stay calm", "落ち着いて"}},
         "Please stay calm. Now",
         "Please 落ち着いて Now"},
        {"one mark only", {{"Stay calm", "S"}}, "Stay calm!! ok", "S! ok"},
        {"any case", {{"Stay calm", "S"}}, "STAY CALM, stay Calm", "S, S"},
        {"source's own trailing mark relaxed",
         {{"Stay calm.", "S"}},
         "Stay calm and Stay calm?",
         "S and S"},
        {"full-width mark", {{"Stay calm", "S"}}, "Stay calm\uFF01 x", "S x"},
        {"longest first",
         {{"Call your local emergency number", "SHORT"},
          {"In an emergency call your local emergency number", "LONG"}},
         "In an emergency call your local emergency number. Then wait.",
         "LONG Then wait."},
        {"two characters never", {{"OK", "了解"}}, "OK then", "OK then"},
        {"three characters are enough",
         {{"AED", "自動体外式除細動器"}},
         "Use the AED.",
         "Use the 自動体外式除細動器"},
        {"not inside a word", {{"Stay calm", "S"}}, "Stay calmly", "Stay calmly"},
        {"not after a letter", {{"calm", "C"}}, "becalm, calm", "becalm, C"},
        {"digits count as word", {{"Call 911", "C"}}, "Call 9110 or Call 911", "Call 9110 or C"},
        {"inserted text not rewritten",
         {{"Begin CPR", "心肺蘇生（CPR）を開始する"}, {"CPR", "心肺蘇生"}},
         "Begin CPR. CPR saves lives",
         "心肺蘇生（CPR）を開始する 心肺蘇生 saves lives"},
        {"replacement literal", {{"Stay calm", "$1 \\0 $&"}}, "Stay calm", "$1 \\0 $&"},
        {"blank target skipped", {{"Stay calm", ""}}, "Stay calm", "Stay calm"},
        {"non-ASCII text around", {{"Stay calm", "S"}}, "é Stay calm é", "é S é"},
        {"empty text", {{"Stay calm", "S"}}, "", ""},
    };
    for (const Replacement& c : cases) {
        std::vector<PhrasePair> owned;
        for (const auto& [source, target] : c.pairs) {
            owned.push_back(
                pair_of({{"phrase_id", source}, {"source_text", source}, {"target_text", target}}));
        }
        std::vector<const PhrasePair*> pairs;
        for (const PhrasePair& pair : owned) pairs.push_back(&pair);
        std::vector<AppliedPair> applied;
        EXPECT_EQ(replace_phrases(c.text, pairs, applied), c.expected) << c.name;
    }
}

TEST(ReplacePhrases, CountsAndOrderOfApplied) {
    const std::vector<PhrasePair> owned = {
        pair_of({{"phrase_id", "short"}, {"source_text", "Stay calm"}, {"target_text", "S"}}),
        pair_of({{"phrase_id", "long"},
                 {"source_text", "Call your local emergency number"},
                 {"target_text", "L"}}),
        pair_of({{"phrase_id", "unused"}, {"source_text", "Begin CPR"}, {"target_text", "B"}}),
    };
    std::vector<AppliedPair> applied;
    const std::string out =
        replace_phrases("Stay calm. Call your local emergency number. stay calm",
                        {&owned[0], &owned[1], &owned[2]}, applied);
    EXPECT_EQ(out, "S L S");
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].phrase_id, "long");
    EXPECT_EQ(applied[0].count, 1u);
    EXPECT_EQ(applied[1].phrase_id, "short");
    EXPECT_EQ(applied[1].count, 2u);
}

TEST(PhraseMatcher, FindsOverlappingPhrasesInOnePass) {
    const PhraseMatcher matcher({"he", "she", "his", "hers", ""});
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> found;
    matcher.scan("uSHErs",
                 [&](std::size_t p, std::size_t b, std::size_t e) { found.emplace_back(p, b, e); });
    const std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> expected = {
        {1, 1, 4}, {0, 2, 4}, {3, 2, 6}};
    EXPECT_EQ(found, expected);
}

class Gloss : public ::testing::Test {
  protected:
    PhraseLexicon lexicon_of(const std::vector<Json>& records) {
        std::vector<PhrasePair> pairs;
        for (const Json& record : records) pairs.push_back(pair_of(record));
        testing::write_pairs(dir_.path(), pairs);
        return PhraseLexicon::load(dir_.path());
    }
    TempDir dir_;
};

TEST_F(Gloss, WithoutLexiconNothingChanges) {
    const GlossResult result = gloss(PhraseLexicon{}, "Stay calm.");
    EXPECT_EQ(to_json(result), Json({{"text", "Stay calm."},
                                     {"applied", Json::array()},
                                     {"mode", "none"},
                                     {"available", false},
                                     {"disclaimer", ""}}));
}

TEST_F(Gloss, PhraseReplacedWithDisclaimerAndCount) {
    const PhraseLexicon lexicon = lexicon_of(
        {{{"phrase_id", "p1"}, {"source_text", "Stay calm"}, {"target_text", "落ち着いて"}}});
    const Json result = to_json(gloss(lexicon, "Please stay calm. Then call.", "m", "d"));
    EXPECT_EQ(result.at("text"), "Please 落ち着いて Then call.");
    EXPECT_EQ(result.at("mode"), "phrase");
    EXPECT_EQ(result.at("available"), true);
    EXPECT_EQ(result.at("pair_candidates"), 1);
    EXPECT_EQ(result.at("disclaimer"), GLOSS_DISCLAIMER);
    EXPECT_EQ(result.at("source_text"), "Please stay calm. Then call.");
    EXPECT_EQ(result.at("applied"), Json::parse(R"([{"phrase_id": "p1", "source_text":
        "Stay calm", "target_text": "落ち着いて", "status": "reviewed", "count": 1}])"));

    const Json nothing = to_json(gloss(lexicon, "Nothing here", "m", "d"));
    EXPECT_EQ(nothing.at("mode"), "none");
    EXPECT_EQ(nothing.at("disclaimer"), "");
}

TEST_F(Gloss, ReviewedFirstAndDrafts) {
    const PhraseLexicon lexicon = lexicon_of({
        {{"phrase_id", "draft"},
         {"source_text", "Stay calm"},
         {"target_text", "D"},
         {"status", "draft"}},
        {{"phrase_id", "reviewed"}, {"source_text", "stay  calm"}, {"target_text", "R"}},
        {{"phrase_id", "only-draft"},
         {"source_text", "Begin CPR"},
         {"target_text", "C"},
         {"status", "draft"}},
    });
    EXPECT_EQ(gloss(lexicon, "Stay calm. Begin CPR", "", "", "ja", false).text, "R Begin CPR");
    const GlossResult with_drafts = gloss(lexicon, "Stay calm. Begin CPR", "", "", "ja", true);
    EXPECT_EQ(with_drafts.text, "R C");
    EXPECT_EQ(with_drafts.pair_candidates, 2u) << "one per source";
}

TEST_F(Gloss, ScopedPairsBeforeGlobalOnes) {
    const PhraseLexicon lexicon = lexicon_of({
        {{"phrase_id", "other"},
         {"source_text", "Stay calm"},
         {"target_text", "OTHER"},
         {"parent_ids", {"m-other"}}},
        {{"phrase_id", "mine"},
         {"source_text", "Begin CPR"},
         {"target_text", "MINE"},
         {"parent_docs", {"cpr.html"}}},
    });
    EXPECT_EQ(gloss(lexicon, "Stay calm. Begin CPR", "m", "cpr.html").text, "Stay calm. MINE");
    EXPECT_EQ(gloss(lexicon, "Stay calm. Begin CPR", "unlinked", "").text, "OTHER MINE");
}

TEST_F(Gloss, PassageRule) {
    const PhraseLexicon lexicon = lexicon_of({
        {{"phrase_id", "passage"},
         {"source_text", "The whole guide"},
         {"scope", "passage"},
         {"target_text", "全文の翻訳"},
         {"parent_ids", {"m"}}},
        {{"phrase_id", "calm"},
         {"source_text", "Stay calm"},
         {"target_text", "落ち着いて"},
         {"parent_ids", {"m"}}},
    });
    // Mostly English after the phrase pairs: the passage replaces the whole text.
    const GlossResult partly = gloss(lexicon, "Stay calm. Keep the person warm and still.", "m");
    EXPECT_EQ(partly.text, "全文の翻訳");
    EXPECT_EQ(partly.mode, "passage");
    ASSERT_EQ(partly.applied.size(), 1u);
    EXPECT_EQ(partly.applied[0].phrase_id, "calm");
    EXPECT_EQ(partly.pair_candidates, 2u);

    // Nothing replaced: the passage stands in, with its own applied entry.
    const GlossResult none = gloss(lexicon, "Keep warm.", "m");
    EXPECT_EQ(none.text, "全文の翻訳");
    ASSERT_EQ(none.applied.size(), 1u);
    EXPECT_EQ(none.applied[0].source_text, "Keep warm.");
    EXPECT_EQ(none.applied[0].count, 1u);

    // Mostly Japanese already, counted in characters: the phrase gloss stays. In bytes the
    // three-byte characters would make the English share look far smaller than it is.
    const GlossResult mostly = gloss(lexicon, "Stay calm. ok", "m");
    EXPECT_EQ(mostly.text, "落ち着いて ok");
    EXPECT_EQ(mostly.mode, "phrase");
    const GlossResult counted_in_chars = gloss(lexicon, "Stay calm. abcdefg", "m");
    EXPECT_EQ(counted_in_chars.mode, "passage") << "7 of 13 characters are letters";

    // Without the article's parent the passage pair does not apply.
    EXPECT_EQ(gloss(lexicon, "Keep warm.", "elsewhere").mode, "none");
}

}  // namespace
}  // namespace calvadi::phrases
