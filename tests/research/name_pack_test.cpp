// Lookups run against the packs the build makes from the repository's word lists; the refusal
// cases work on a copy of the small pack.
#include "research/name_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/test_support.h"

namespace calvadi::research {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Packs live in per-size subfolders such as large, medium and small under the source tree's
// data/deid.
fs::path pack_dir(const std::string& name) {
    return fs::path(CALVADI_SOURCE_DIR) / "data" / "deid" / name;
}

// Folds the text first, as a scan would, then tests one category's bit in the returned mask, since
// a key can carry several categories.
bool has(const NamePack& pack, const std::string& text, NameCategory category) {
    return (pack.categories(fold_phrase(text)) & category_bit(category)) != 0;
}

// Folding lower-cases, strips accents, turns ß into ss and the curly apostrophe into a plain one,
// drops brackets, commas and edge punctuation, keeps inner hyphens and collapses runs of spaces;
// empty stays empty.
TEST(NamePack, FoldsTextToLookupKeys) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  José   GARCÍA ", "jose garcia"},
        {"São Paulo", "sao paulo"},
        {"Parkinson’s Disease", "parkinson's disease"},
        {"COVID-19 (Coronavirus)", "covid-19 coronavirus"},
        {"Łódź, Ørsted", "lodz orsted"},
        {"-- 'quoted' --", "quoted"},
        {"Straße", "strasse"},
        {"", ""},
    };
    for (const auto& [text, key] : cases) EXPECT_EQ(fold_phrase(text), key) << text;
}

// Gazetteer entries are also found without suffixes such as city or County, and São Paulo matches
// with or without its accent; the Medical entries are the terms the de-identifier keeps whole.
TEST(NamePack, FindsEachCategoryInTheLargePack) {
    const NamePack pack = NamePack::open(pack_dir("large"));
    const std::vector<std::pair<std::string, NameCategory>> cases = {
        {"Jane", NameCategory::FirstName},
        {"Ximena", NameCategory::FirstName},
        {"Smith", NameCategory::Surname},
        {"Nguyen", NameCategory::Surname},
        {"Stone", NameCategory::Surname},
        {"New York", NameCategory::Place},
        {"Springfield", NameCategory::Place},
        {"Abbeville", NameCategory::Place},   // "Abbeville city" in the gazetteer
        {"Autauga", NameCategory::Place},     // "Autauga County"
        {"São Paulo", NameCategory::Place},
        {"Zürich", NameCategory::Place},
        {"Sao Paulo", NameCategory::Place},
        {"Germany", NameCategory::Country},
        {"United States of America", NameCategory::Country},
        {"Côte d'Ivoire", NameCategory::Country},
        {"Brazilian", NameCategory::Nationality},
        {"Brazilians", NameCategory::Nationality},
        {"Muslim", NameCategory::Group},
        {"Presbyterianism", NameCategory::Group},
        {"COVID-19", NameCategory::Medical},
        {"Parkinson's disease", NameCategory::Medical},
        {"Lyme disease", NameCategory::Medical},
        {"West Nile virus", NameCategory::Medical},
        {"Japanese encephalitis", NameCategory::Medical},
        {"Kidney stone", NameCategory::Medical},
        {"Cancer", NameCategory::Medical},
        {"Heart", NameCategory::Medical},
        {"Blood", NameCategory::Medical},
        {"Burns", NameCategory::Medical},
        {"Stone", NameCategory::Medical},
    };
    for (const auto& [text, category] : cases) EXPECT_TRUE(has(pack, text, category)) << text;

    // Words that are in no list, and a list word's fragment, match nothing.
    for (const std::string text : {"rash on arm", "xqzv", "of", "new yor", "west nile virus outbreak"}) {
        EXPECT_EQ(pack.categories(fold_phrase(text)), 0) << text;
    }
    // Burns is also listed as Medical above, so one key holds more than one category bit.
    EXPECT_TRUE(has(pack, "Burns", NameCategory::Surname));  // a surname and a protected term
}

// Rank 1 is the most frequent name and scores 1.0, while a rank past 10000 scores between 0 and
// 0.5; a Country match has rank 0 and score 1.0.
TEST(NamePack, ScoresFollowFrequencyAndPhrasesCanBeExtended) {
    const NamePack pack = NamePack::open(pack_dir("large"));
    const std::vector<NamePack::Match> smith = pack.lookup("smith");
    ASSERT_FALSE(smith.empty());
    const auto match = [](const std::vector<NamePack::Match>& ms, NameCategory category) {
        for (const NamePack::Match& m : ms) if (m.category == category) return m;
        return NamePack::Match{category, 0, 0};
    };
    EXPECT_EQ(match(smith, NameCategory::Surname).rank, 1u);
    EXPECT_FLOAT_EQ(match(smith, NameCategory::Surname).score, 1.0F);
    const NamePack::Match rare = match(pack.lookup("zwiebel"), NameCategory::Surname);
    EXPECT_GT(rare.rank, 10000u);
    EXPECT_GT(rare.score, 0.0F);
    EXPECT_LT(rare.score, 0.5F);
    // "Germany" is also a rare first name and surname; as a country it is unranked.
    const std::vector<NamePack::Match> germany = pack.lookup("germany");
    // lookup returns its matches sorted by category.
    EXPECT_TRUE(std::is_sorted(germany.begin(), germany.end(), [](const auto& a, const auto& b) {
        return a.category < b.category;
    }));
    EXPECT_EQ(match(germany, NameCategory::Country).rank, 0u);
    EXPECT_EQ(match(germany, NameCategory::Country).score, 1.0F);
    EXPECT_GT(match(germany, NameCategory::Surname).rank, 1000u);

    // extends reports that some longer entry begins with the probed words; it works on whole
    // words, so smit does not extend to smith.
    EXPECT_TRUE(pack.probe("new").extends);        // "new york", "new delhi", ...
    EXPECT_TRUE(pack.probe("west nile").extends);  // "west nile virus"
    EXPECT_FALSE(pack.probe("west nile virus").extends);
    EXPECT_FALSE(pack.probe("smit").extends);  // "smith" shares the letters, not a word
    // At least three, since west nile virus is a three-word entry.
    EXPECT_GE(pack.max_words(), 3u);
}

// The one-search probe a scan uses must agree with the separate lookups.
TEST(NamePack, ProbeAgreesWithLookup) {
    const NamePack pack = NamePack::open(pack_dir("large"));
    for (const char* phrase : {"smith", "germany", "new york", "west nile virus", "zwiebel",
                               "burns", "mary", "asthma", "qqqq", ""}) {
        const NamePack::Probe probe = pack.probe(phrase);
        EXPECT_EQ(probe.mask, pack.categories(phrase)) << phrase;
        // name_score is the best FirstName or Surname score among the lookups, and 0 when lookup
        // finds no name match.
        float best_name = 0;
        for (const NamePack::Match& m : pack.lookup(phrase)) {
            if (m.category == NameCategory::FirstName || m.category == NameCategory::Surname)
                best_name = std::max(best_name, m.score);
        }
        EXPECT_FLOAT_EQ(probe.name_score, best_name) << phrase;
    }
}

// Jane and Smith remain in the small pack while the rare Zwiebel is gone, yet the medical list
// stays whole.
TEST(NamePack, SmallerPacksKeepCommonNamesAndDropRareOnes) {
    const NamePack large = NamePack::open(pack_dir("large"));
    const NamePack small = NamePack::open(pack_dir("small"));
    EXPECT_EQ(small.manifest().name, "small");
    EXPECT_LT(small.manifest().entries, large.manifest().entries);
    EXPECT_TRUE(has(small, "Jane", NameCategory::FirstName));
    EXPECT_TRUE(has(small, "Smith", NameCategory::Surname));
    EXPECT_TRUE(has(large, "Zwiebel", NameCategory::Surname));
    EXPECT_FALSE(has(small, "Zwiebel", NameCategory::Surname));
    EXPECT_TRUE(has(small, "Japanese encephalitis", NameCategory::Medical));  // lists kept whole
}

// Copies every file of a pack folder flat; copy_file refuses to overwrite, so each destination
// must be new.
void copy_pack(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        fs::copy_file(entry.path(), to / entry.path().filename());
    }
}

// Passes only when open throws NamePackError whose message contains reason; a successful open is a
// failure.
void expect_refused(const fs::path& folder, const std::string& reason) {
    try {
        NamePack::open(folder);
        ADD_FAILURE() << "opened " << folder;
    } catch (const NamePackError& e) {
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
}

// Each damaged copy starts from the small pack and differs from it in one way, so each message
// ties to a single check.
TEST(NamePack, RefusesMissingAndCorruptPacks) {
    const TempDir dir;
    expect_refused(dir.path() / "absent", "no manifest");
    EXPECT_FALSE(NamePack::installed(dir.path() / "absent"));

    const fs::path flipped = dir.path() / "flipped";
    copy_pack(pack_dir("small"), flipped);
    {
        std::fstream table(flipped / "entries.bin", std::ios::in | std::ios::out | std::ios::binary);
        // Flips the low bit of the byte at offset 1000, leaving the size intact so only the digest
        // check can catch it.
        table.seekg(1000);
        const char byte = static_cast<char>(table.get());
        table.seekp(1000);
        table.put(static_cast<char>(byte ^ 0x01));
    }
    expect_refused(flipped, "digest does not match");

    const fs::path truncated = dir.path() / "truncated";
    copy_pack(pack_dir("small"), truncated);
    // One byte shorter than the size the manifest records.
    fs::resize_file(truncated / "entries.bin", fs::file_size(truncated / "entries.bin") - 1);
    expect_refused(truncated, "bytes, the manifest says");

    const fs::path no_table = dir.path() / "no_table";
    copy_pack(pack_dir("small"), no_table);
    fs::remove(no_table / "entries.bin");
    expect_refused(no_table, "no table");
    EXPECT_FALSE(NamePack::installed(no_table));

    const fs::path bad_manifest = dir.path() / "bad_manifest";
    copy_pack(pack_dir("small"), bad_manifest);
    // A manifest cut off before its closing brace.
    dir.write("bad_manifest/manifest.json", "{\"name\": \"small\"");
    expect_refused(bad_manifest, "malformed manifest");
    EXPECT_FALSE(NamePack::installed(bad_manifest));
}

// installed returns the manifest, with name, entry count and a 64-character SHA-256 hex digest,
// without reading the table, while open on the same folder is refused because the table's size
// does not match.
TEST(NamePack, InstalledReadsOnlyTheManifest) {
    const TempDir dir;
    const fs::path copy = dir.path() / "medium";
    copy_pack(pack_dir("medium"), copy);
    // A table full of garbage of the right name: `installed` does not look inside it.
    dir.write("medium/entries.bin", "not a table");
    const std::optional<NamePackManifest> manifest = NamePack::installed(copy);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->name, "medium");
    EXPECT_GT(manifest->entries, 100000u);
    EXPECT_EQ(manifest->table_sha256.size(), 64u);
    expect_refused(copy, "bytes, the manifest says");
}

}  // namespace
}  // namespace calvadi::research
