// The pair record rules, the lexicon folder search, loading and its lookups, target filling and
// the writer's refusals, on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "lexicon_fixture.h"
#include "phrases/phrase_lexicon.h"
#include "phrases/target_filling.h"
#include "support/test_support.h"

namespace calvadi::phrases {
namespace {

namespace fs = std::filesystem;
using calvadi::testing::TempDir;
using json::Json;
using testing::pair_of;
using testing::write_pairs;

TEST(PairRecord, RulesApplyToEveryRecord) {
    struct Case {
        Json record;
        std::string field;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"source_text", "  Stay \t calm\n now "}}, "source_text", "Stay calm now"},
        {{{"target_text", "落ち着いて\u3000 行動"}}, "target_text", "落ち着いて 行動"},
        {{}, "source_lang", "en"},
        {{}, "target_lang", "ja"},
        {{{"target_lang", " JA "}}, "target_lang", "ja"},
        {{{"source_lang", "EN"}}, "source_lang", "en"},
        {{}, "status", "draft"},
        {{{"status", "approved"}}, "status", "draft"},
        {{{"status", "reviewed"}}, "status", "reviewed"},
        {{{"status", 1}}, "status", "draft"},
        {{}, "scope", "phrase"},
        {{{"scope", "Passage"}}, "scope", "passage"},
        {{{"scope", "sentence"}}, "scope", "sentence"},
        {{{"scope", "chapter"}}, "scope", "phrase"},
        {{}, "kind", "guidance"},
        {{{"source_text", "Stay  CALM"}}, "source_hash", "7e64a3789f64f6ea"},
    };
    for (const Case& c : cases) {
        const Json made = to_json(make_pair(c.record));
        EXPECT_EQ(made.at(c.field), c.expected) << c.record.dump();
        EXPECT_EQ(made.at("schema"), 1);
    }
    EXPECT_EQ(make_pair(Json{{"parent_ids", {"a", 7}}}).parent_ids,
              (std::vector<std::string>{"a", "7"}));
}

class LexiconFolders : public ::testing::Test {
  protected:
    void lexicon_at(const fs::path& folder, const std::string& id) const {
        write_pairs(folder, {pair_of({{"phrase_id", id},
                                      {"source_text", "Stay calm"},
                                      {"target_text", "落ち着いて"}})});
    }
    config::Config make_config(bool with_env) const {
        std::map<std::string, std::string> env;
        if (with_env) env["CALVADI_PHRASE_DIR"] = (dir_.path() / "env").string();
        return calvadi::testing::test_config(dir_.path(), env);
    }
    std::string loaded_id(const config::Config& cfg) const {
        const PhraseLexicon lexicon = PhraseLexicon::create(cfg);
        return lexicon.available() ? lexicon.pairs().at(0).phrase_id : "none";
    }
    TempDir dir_;
};

TEST_F(LexiconFolders, EnvironmentThenUserDataThenInstalled) {
    EXPECT_EQ(loaded_id(make_config(true)), "none");
    lexicon_at(dir_.path() / "root/data/phrases", "installed");
    EXPECT_EQ(loaded_id(make_config(true)), "installed");
    lexicon_at(dir_.path() / "user/phrases", "user");
    EXPECT_EQ(loaded_id(make_config(true)), "user");
    lexicon_at(dir_.path() / "env", "env");
    EXPECT_EQ(loaded_id(make_config(true)), "env");
    EXPECT_EQ(loaded_id(make_config(false)), "user");
}

TEST_F(LexiconFolders, FolderWithoutSourceSignaturesIsPassedOver) {
    lexicon_at(dir_.path() / "root/data/phrases", "installed");
    lexicon_at(dir_.path() / "env", "env");
    fs::remove(dir_.path() / "env" / SRC_INDEX_FILE);
    EXPECT_EQ(loaded_id(make_config(true)), "installed");
}

TEST_F(LexiconFolders, TargetSignaturesWithWrongRowCountAreIgnored) {
    const fs::path folder = dir_.path() / "lex";
    write_lexicon(folder,
                  {pair_of({{"source_text", "Stay calm"}, {"target_text", "x"}}),
                   pair_of({{"source_text", "Call 911"}, {"target_text", "y"}})},
                  testing::rows_for(2), testing::rows_for(2, 100), "enc");
    EXPECT_EQ(PhraseLexicon::load(folder).target_signatures().row(1)[0], 101);

    write_file_atomic(folder / TGT_INDEX_FILE, std::string(pellix::SIG_BYTES, '\x7f'));
    const PhraseLexicon lexicon = PhraseLexicon::load(folder);
    ASSERT_EQ(lexicon.pairs().size(), 2u);
    EXPECT_EQ(lexicon.target_signatures().rows(), 2u);
    EXPECT_EQ(lexicon.target_signatures().row(0)[0], 0);
    EXPECT_EQ(lexicon.source_signatures().row(1)[0], 1);
}

TEST(LexiconWriter, WritesFourFilesAndTheManifest) {
    TempDir dir;
    const fs::path folder = dir.path() / "lex";
    write_pairs(
        folder,
        {pair_of({{"phrase_id", "a"}, {"source_text", "Stay calm"}, {"target_text", "落ち着いて"}}),
         pair_of({{"phrase_id", "b"}, {"source_text", "Call 911"}, {"status", "draft"}})});
    const std::string lines = read_file(folder / PAIRS_FILE).value();
    EXPECT_NE(lines.find("\"落ち着いて\""), std::string::npos) << "non-ASCII written as itself";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
    EXPECT_EQ(fs::file_size(folder / SRC_INDEX_FILE), 2 * pellix::SIG_BYTES);
    EXPECT_EQ(read_file(folder / TGT_INDEX_FILE).value(), std::string(2 * pellix::SIG_BYTES, '\0'));
    EXPECT_EQ(read_file(folder / MANIFEST_FILE).value(),
              "{\n  \"schema\": 1,\n  \"pairs\": 2,\n  \"reviewed\": 1,\n  \"with_target\": 1,\n"
              "  \"encoder\": \"test-encoder\"\n}\n");
    // Only the lexicon itself is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(LexiconWriter, RefusesSignatureCountsThatDoNotMatch) {
    TempDir dir;
    const std::vector<PhrasePair> pairs = {pair_of({{"source_text", "Stay calm"}})};
    try {
        write_lexicon(dir.path() / "lex", pairs, testing::rows_for(2), std::nullopt, "e");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "pairs (1) != src sigs (2)");
    }
    try {
        write_lexicon(dir.path() / "lex", pairs, testing::rows_for(1), testing::rows_for(3), "e");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "pairs (1) != tgt sigs (3)");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "lex"));
}

class Lookups : public ::testing::Test {
  protected:
    void SetUp() override {
        write_pairs(dir_.path(), {
                                     pair_of({{"phrase_id", "p0"},
                                              {"source_text", "Stay calm"},
                                              {"target_text", "t0"},
                                              {"parent_ids", {"m1"}},
                                              {"parent_docs", {"burns.html"}}}),
                                     pair_of({{"phrase_id", "p1"},
                                              {"source_text", "Call 911"},
                                              {"target_text", "t1"},
                                              {"parent_docs", {"burns.html"}}}),
                                     pair_of({{"phrase_id", "p2"},
                                              {"source_text", "Begin CPR"},
                                              {"target_text", "t2"},
                                              {"parent_ids", {"m2"}},
                                              {"status", "draft"}}),
                                     pair_of({{"phrase_id", "p3"},
                                              {"source_text", "Check for breathing"},
                                              {"target_text", ""},
                                              {"parent_ids", {"m1"}}}),
                                     pair_of({{"phrase_id", "p4"},
                                              {"source_text", "Stay calm"},
                                              {"target_text", "t4"},
                                              {"target_lang", "FR"},
                                              {"parent_ids", {"m1"}}}),
                                 });
        lexicon_ = PhraseLexicon::load(dir_.path());
    }
    std::vector<std::string> ids(const std::vector<std::size_t>& positions) const {
        std::vector<std::string> out;
        for (const std::size_t i : positions) out.push_back(lexicon_.pairs()[i].phrase_id);
        return out;
    }
    TempDir dir_;
    PhraseLexicon lexicon_;
};

TEST_F(Lookups, IndicesForTakesParentThenDocumentOnce) {
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(lexicon_.indices_for("m1", "burns.html")), (V{"p0", "p3", "p4", "p1"}));
    EXPECT_EQ(ids(lexicon_.indices_for("", "burns.html")), (V{"p0", "p1"}));
    EXPECT_EQ(ids(lexicon_.indices_for("m2", "")), (V{"p2"}));
    EXPECT_EQ(ids(lexicon_.indices_for("", "")), V{});
    EXPECT_EQ(lexicon_.by_hash(source_hash("stay calm")), 4u) << "the last pair with the hash";
}

TEST_F(Lookups, PairsForFiltersLanguageTargetAndStatus) {
    using V = std::vector<std::string>;
    struct Case {
        std::string id, doc, lang;
        bool draft, fallback;
        V expected;
    };
    const std::vector<Case> cases = {
        {"m1", "burns.html", "ja", false, true, {"p0", "p1"}},
        {"m1", "burns.html", "JA", false, true, {"p0", "p1"}},
        {"m1", "burns.html", "", false, true, {"p0", "p1"}},
        {"m1", "", "fr", false, true, {"p4"}},
        {"m2", "", "ja", false, true, {}},
        {"m2", "", "ja", true, true, {"p2"}},
        {"nobody", "", "ja", false, true, {"p0", "p1"}},
        {"nobody", "", "ja", true, true, {"p0", "p1", "p2"}},
        {"nobody", "", "ja", true, false, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids(lexicon_.pairs_for(c.id, c.doc, c.lang, c.draft, c.fallback)), c.expected)
            << c.id << " " << c.lang << " draft=" << c.draft << " fallback=" << c.fallback;
    }
}

TEST(TargetFilling, LooksUpSourceThenWithoutMarkThenHash) {
    std::vector<PhrasePair> pairs = {
        make_pair({{"source_text", "Stay calm."}}),
        make_pair({{"source_text", "  CALL   911 "}}),
        make_pair({{"source_text", "Keep warm"}}),
        make_pair({{"source_text", "Keep dry"}, {"target_text", "kept"}}),
        make_pair({{"source_text", "Nothing known"}}),
    };
    TargetMap map = japanese_seed();
    map[source_hash("keep warm")] = " 暖かく  して ";
    map["keep dry"] = "never used";
    EXPECT_EQ(fill_targets(pairs, map, true), 3u);
    EXPECT_EQ(pairs[0].target_text, "落ち着いて行動してください");
    EXPECT_EQ(pairs[0].status, "reviewed");
    EXPECT_EQ(pairs[1].target_text, "911番（または地域の緊急通報番号）に電話してください");
    EXPECT_EQ(pairs[2].target_text, "暖かく して");
    EXPECT_EQ(pairs[3].target_text, "kept");
    EXPECT_EQ(pairs[3].status, "draft");
    EXPECT_EQ(pairs[4].target_text, "");
    EXPECT_EQ(pairs[4].status, "draft");

    std::vector<PhrasePair> unreviewed = {make_pair({{"source_text", "Stay calm!"}})};
    EXPECT_EQ(fill_targets(unreviewed, japanese_seed()), 1u);
    EXPECT_EQ(unreviewed[0].status, "draft");
    EXPECT_EQ(japanese_seed().size(), 20u);
}

}  // namespace
}  // namespace calvadi::phrases
