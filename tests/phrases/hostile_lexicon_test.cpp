// Lexicons that cannot be trusted whole load as an empty store with a warning, and a writer
// killed at any moment leaves the old lexicon or the new one, never a mixture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "lexicon_fixture.h"
#include "phrases/phrase_lexicon.h"
#include "support/test_support.h"

namespace calvadi::phrases {
namespace {

namespace fs = std::filesystem;
using calvadi::testing::TempDir;
using json::Json;
using testing::pair_of;

const std::string GOOD_LINE =
    R"({"phrase_id": "a", "source_text": "Stay calm", "target_text": "x", "status": "reviewed"})";

struct Hostile {
    std::string name;
    std::string pairs_file;      // contents, unless `pairs_bytes` asks for a sized file
    std::uintmax_t pairs_bytes;  // a sparse file of this size instead
    std::size_t signature_rows;
    std::string warning;
};

std::string lines_of(const std::string& line, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += line + "\n";
    return out;
}

TEST(HostileLexicon, RefusedWholeWithAWarning) {
    const std::vector<Hostile> cases = {
        {"misaligned rows", lines_of(GOOD_LINE, 3), 0, 2,
         "phrase lexicon length mismatch pairs=3 src=2 \u2014 refusing load"},
        {"cut line", GOOD_LINE + "\n" + GOOD_LINE.substr(0, 30), 0, 2,
         "phrase lexicon failed to load: line 2"},
        {"invalid UTF-8", "{\"source_text\": \"Stay calm\", \"target_text\": \"\xff\xfe\"}\n", 0, 1,
         "phrase lexicon failed to load: "},
        {"line not an object", GOOD_LINE + "\n[1, 2]\n", 0, 2,
         "phrase lexicon failed to load: line 2 is not a JSON object"},
        {"100 MB file", "", 100u << 20, 1, "phrase lexicon failed to load: "},
        {"too many lines", lines_of("{}", MAX_PAIR_LINES + 1), 0, MAX_PAIR_LINES + 1, "lines"},
    };
    for (const Hostile& c : cases) {
        TempDir dir;
        if (c.pairs_bytes > 0) {
            std::ofstream(dir.path() / PAIRS_FILE).close();
            fs::resize_file(dir.path() / PAIRS_FILE, c.pairs_bytes);
        } else {
            dir.write(PAIRS_FILE, c.pairs_file);
        }
        dir.write(SRC_INDEX_FILE, std::string(c.signature_rows * pellix::SIG_BYTES, '\1'));

        ::testing::internal::CaptureStderr();
        const PhraseLexicon lexicon = PhraseLexicon::load(dir.path());
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(lexicon.available()) << c.name;
        EXPECT_TRUE(lexicon.pairs().empty()) << c.name;
        EXPECT_EQ(lexicon.source_signatures().rows(), 0u) << c.name;
        EXPECT_NE(logged.find(c.warning), std::string::npos) << c.name << ": " << logged;
    }
}

TEST(HostileLexicon, RecordRulesApplyToWhatIsRead) {
    TempDir dir;
    dir.write(PAIRS_FILE,
              R"({"source_text": " Stay   calm ", "target_lang": "JA", "target_text": "x", )"
              R"("status": "final", "scope": "book"})"
              "\n\n   \n");
    dir.write(SRC_INDEX_FILE, std::string(pellix::SIG_BYTES, '\0'));
    const PhraseLexicon lexicon = PhraseLexicon::load(dir.path());
    ASSERT_EQ(lexicon.pairs().size(), 1u);
    const PhrasePair& pair = lexicon.pairs()[0];
    EXPECT_EQ(pair.source_text, "Stay calm");
    EXPECT_EQ(pair.target_lang, "ja");
    EXPECT_EQ(pair.status, "draft");
    EXPECT_EQ(pair.scope, "phrase");
    EXPECT_EQ(pair.source_hash, source_hash("stay calm"));
}

// The two lexicons the killed writer alternates between: told apart by size and ids.
std::vector<PhrasePair> generation(const std::string& name, std::size_t count) {
    std::vector<PhrasePair> pairs;
    for (std::size_t i = 0; i < count; ++i) {
        pairs.push_back(pair_of({{"phrase_id", name + "-" + std::to_string(i)},
                                 {"source_text", name + " phrase number " + std::to_string(i)},
                                 {"target_text", "訳 " + std::to_string(i)}}));
    }
    return pairs;
}

void expect_whole(const fs::path& folder, const std::string& name, std::size_t count) {
    const PhraseLexicon lexicon = PhraseLexicon::load(folder);
    ASSERT_EQ(lexicon.pairs().size(), count) << name;
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(lexicon.pairs()[i].phrase_id, name + "-" + std::to_string(i));
        ASSERT_EQ(lexicon.source_signatures().row(i)[0], static_cast<std::uint8_t>(i));
    }
    const Json manifest = json::parse_lenient(read_file(folder / MANIFEST_FILE).value());
    EXPECT_EQ(manifest.at("pairs"), count);
}

TEST(LexiconWriterCrash, KilledAtAnyMomentLeavesOldOrNewWhole) {
    TempDir dir;
    const fs::path folder = dir.path() / "lex";
    const auto old_pairs = generation("old", 40);
    const auto new_pairs = generation("new", 90);
    testing::write_pairs(folder, old_pairs);

    std::mt19937 random(27);
    std::uniform_int_distribution<int> delay_us(0, 30000);
    int saw_old = 0;
    int saw_new = 0;
    for (int round = 0; round < 200; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Alternate for ever, so the kill can land in any step of any write.
            ::close(STDERR_FILENO);
            for (int i = 0;; ++i) testing::write_pairs(folder, i % 2 == 0 ? new_pairs : old_pairs);
        }
        ::usleep(static_cast<useconds_t>(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        const std::size_t rows = fs::file_size(folder / SRC_INDEX_FILE) / pellix::SIG_BYTES;
        if (rows == old_pairs.size()) {
            ++saw_old;
            expect_whole(folder, "old", old_pairs.size());
        } else {
            ++saw_new;
            expect_whole(folder, "new", new_pairs.size());
        }
        if (::testing::Test::HasFailure()) break;
    }
    // Both outcomes came up, so the kills did land inside writes.
    EXPECT_GT(saw_old, 0);
    EXPECT_GT(saw_new, 0);
    // The next write clears whatever the killed writers left beside the lexicon.
    testing::write_pairs(folder, old_pairs);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace calvadi::phrases
