// calvadi-phrases as a program: the lexicon built from guide documents, reproducibly, and pairs
// imported from JSON Lines.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json_reader.h"
#include "phrases/phrase_lexicon.h"
#include "support/test_support.h"

namespace calvadi::phrases {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using calvadi::testing::ChildProcess;
using calvadi::testing::TempDir;
using json::Json;

// One h1 and two h2 sections. "STAY CALM." and "Stay calmly" check that phrase matching ignores
// case but stops at word ends.
const char* const GUIDE = R"(<html><head><title>Burns</title></head><body><h1>Burns</h1>
<h2>Cool the burn</h2><p>STAY CALM. Cool the burn with cool water for 20 minutes.</p>
<h2>Afterwards</h2><p>Stay calmly seated. Call 911 if the burn is large.</p>
</body></html>)";

// Runs the built tool with CALVADI_NO_REEXEC set and waits up to 60 seconds. Returns -1 if the
// tool produces no exit status within that time, and copies its output only when a target string
// is given.
int run(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> argv = {CALVADI_PHRASES_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess tool(argv, {{"CALVADI_NO_REEXEC", "1"}});
    const int status = tool.wait(60s).value_or(-1);
    if (output != nullptr) *output = tool.output();
    return status;
}

TEST(PhrasesTool, BuildsReviewedSeedPairsFromGuidesReproducibly) {
    TempDir dir;
    dir.write("docs/first-aid/burns.html", GUIDE);
    const fs::path out = dir.path() / "lexicon";
    std::string report;
    ASSERT_EQ(
        run({"build", "--docs", (dir.path() / "docs").string(), "--out", out.string()}, &report),
        0);
    // The build prints a JSON coverage report. "Stay calm" counts in only one section, because
    // "Stay calmly" in the second section does not match it.
    const Json coverage = json::parse_lenient(report);
    EXPECT_EQ(coverage.at("pairs"), 3);
    EXPECT_EQ(coverage.at("sections_per_phrase").at("Stay calm"), 1) << "not in \"calmly\"";
    EXPECT_EQ(coverage.at("sections_per_phrase").at("Cool the burn with cool water"), 1);

    // Every built pair is reviewed and has a target, and each cites the single guide by its path
    // relative to the docs directory.
    const PhraseLexicon lexicon = PhraseLexicon::load(out);
    ASSERT_EQ(lexicon.pairs().size(), 3u);
    for (const PhrasePair& pair : lexicon.pairs()) {
        EXPECT_EQ(pair.status, "reviewed");
        EXPECT_FALSE(pair.target_text.empty());
        EXPECT_EQ(pair.parent_docs, std::vector<std::string>{"first-aid/burns.html"});
    }
    // Pairs are looked up by the hash of the lowercased source. parent_ids points at the first
    // section, whose anchor comes from its heading text.
    const auto calm = lexicon.by_hash(source_hash("stay calm"));
    ASSERT_TRUE(calm);
    EXPECT_EQ(lexicon.pairs()[*calm].parent_ids,
              std::vector<std::string>{"guidance:first-aid/burns.html#cool-the-burn"});

    // Concatenates the three output files after the first build, so that a second build into the
    // same directory can be compared byte for byte.
    const std::string first = read_file(out / PAIRS_FILE).value() +
                              read_file(out / SRC_INDEX_FILE).value() +
                              read_file(out / MANIFEST_FILE).value();
    ASSERT_EQ(run({"build", "--docs", (dir.path() / "docs").string(), "--out", out.string()}), 0);
    EXPECT_EQ(read_file(out / PAIRS_FILE).value() + read_file(out / SRC_INDEX_FILE).value() +
                  read_file(out / MANIFEST_FILE).value(),
              first);
}

TEST(PhrasesTool, ImportAddsDraftPairsAndFillsTargets) {
    TempDir dir;
    const fs::path lexicon_dir = dir.path() / "lexicon";
    // Pair a has no target and pair b brings its own. The report counts one target filled, the one
    // for a, and its Japanese text is checked below.
    dir.write("first.jsonl",
              R"({"phrase_id": "a", "source_text": "Begin CPR.", "parent_ids": ["m1"]})"
              "\n"
              R"({"phrase_id": "b", "source_text": "Keep warm", "target_text": "暖かく"})"
              "\n");
    std::string report;
    ASSERT_EQ(run({"import", "--lexicon", lexicon_dir.string(), "--in",
                   (dir.path() / "first.jsonl").string()},
                  &report),
              0);
    EXPECT_EQ(json::parse_lenient(report).at("targets_filled"), 1);

    // b's target is replaced by matching phrase_id. The pair without a phrase_id is given
    // "import-" plus its source hash. --mark-reviewed makes that new pair reviewed, while a stays
    // a draft.
    dir.write("second.jsonl",
              R"({"phrase_id": "b", "source_text": "Keep warm", "target_text": "保温"})"
              "\n"
              R"({"source_text": "Stay calm"})"
              "\n");
    ASSERT_EQ(run({"import", "--lexicon", lexicon_dir.string(), "--in",
                   (dir.path() / "second.jsonl").string(), "--mark-reviewed"}),
              0);

    const PhraseLexicon lexicon = PhraseLexicon::load(lexicon_dir);
    ASSERT_EQ(lexicon.pairs().size(), 3u);
    EXPECT_EQ(lexicon.pairs()[0].target_text, "心肺蘇生（CPR）を開始する");
    EXPECT_EQ(lexicon.pairs()[0].status, "draft") << "no fluent reviewer said otherwise";
    EXPECT_EQ(lexicon.pairs()[1].target_text, "保温") << "replaced by phrase_id";
    EXPECT_EQ(lexicon.pairs()[2].phrase_id, "import-" + source_hash("stay calm"));
    EXPECT_EQ(lexicon.pairs()[2].status, "reviewed");

    // A line without source_text makes the import exit with 1 and leaves the three stored pairs
    // untouched. Running import with no arguments exits with 2.
    dir.write("bad.jsonl", "{\"target_text\": \"x\"}\n");
    EXPECT_EQ(run({"import", "--lexicon", lexicon_dir.string(), "--in",
                   (dir.path() / "bad.jsonl").string()}),
              1);
    EXPECT_EQ(PhraseLexicon::load(lexicon_dir).pairs().size(), 3u);
    EXPECT_EQ(run({"import"}), 2);
}

}  // namespace
}  // namespace calvadi::phrases
