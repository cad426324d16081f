// The de-identifier's contract: the keyword reducer's steps, the recogniser's removals, the
// protected medical terms, and the gate that keeps research off without the recogniser.
#include "research/deid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "research/checksums.h"
#include "research/keyword_reducer.h"
#include "research/recogniser.h"
#include "support/test_support.h"

namespace calvadi::research {
namespace {
namespace fs = std::filesystem;

// The recogniser tests use the packs in the source tree's data/deid folder; the gate test copies
// its large subfolder so it can damage it.
const fs::path PACKS = fs::path(CALVADI_SOURCE_DIR) / "data" / "deid";
// Compared verbatim with DeidUnavailable::what() in the damaged-pack test, so any change to the
// gate's wording has to be made in both places.
constexpr std::string_view GATE_MESSAGE =
    "the NER de-identifier is not installed, so online research stays off. Install it from "
    "Settings, or set CALVADI_DEID_NER=0 to accept the keyword-only scrub.";

// One input and the exact output expected for it; string_view is enough because every case is
// built from string literals that outlive the loop.
struct Case {
    std::string_view text;
    std::string_view expected;
};

// Each case leans on one reduction with no recogniser: a trigger such as Dr or called drops itself
// and the next word (so "called asthma" leaves nothing), phone numbers, years, e-mail addresses,
// ages and places go, the colon after re goes, and the ten-word case is cut to its first eight
// words.
TEST(KeywordReducer, FollowsItsStepsInOrder) {
    const std::vector<Case> cases = {
        {"Dr Jane Smith, 72-year-old, Ohio, severe asthma", "Smith severe asthma"},
        {"called asthma", ""},
        {"named Dr Rossi has gout",
         "Rossi has gout"},  // the second trigger goes as the first's word
        {"call +1 (614) 555-0131 about the rash", "call about the rash"},
        {"rash since 2019", "rash since"},
        {"write to jane.doe@example.com re: hives", "write to re hives"},
        {"one two three four five six seven eight nine ten",
         "one two three four five six seven eight"},
        {"my Mom's - knee -- ok", "Mom's knee -- ok"},  // a lone hyphen is no word
        {"I'M IN TEXAS WITH GOUT", "IN WITH GOUT"},
        {"", ""},
    };
    // Each failure streams its input so the failing case names itself; the same pattern recurs in
    // the loops below.
    for (const Case& c : cases) EXPECT_EQ(reduce_keywords(c.text, {}), c.expected) << c.text;
}

// The spans are byte ranges into text: [0,8) is "COVID-19" and [13,28) is "type 2 diabetes".
// Without them the reducer strips the digits, giving "COVID-" and "type diabetes"; with them both
// stay whole, while "may" goes either way.
TEST(KeywordReducer, KeepsProtectedTermsWholeButStillDropsTheWordAfterATrigger) {
    const std::string text = "COVID-19 and type 2 diabetes in may";
    const std::vector<TextSpan> terms = {{0, 8}, {13, 28}};
    EXPECT_EQ(reduce_keywords(text, terms), "COVID-19 and type 2 diabetes in");
    EXPECT_EQ(reduce_keywords(text, {}), "COVID- and type diabetes in");
    // [7,13) covers "asthma", yet it still goes because it follows the trigger called.
    EXPECT_EQ(reduce_keywords("called asthma", {{7, 13}}), "");
}

// Each valid number is paired with one whose last digit differs, so the check digit decides and
// not the format.
TEST(Checksums, TellRealNumbersFromChanceDigits) {
    EXPECT_TRUE(luhn_valid("4111 1111 1111 1111"));
    EXPECT_FALSE(luhn_valid("4111 1111 1111 1112"));
    EXPECT_TRUE(iban_valid("GB82 WEST 1234 5698 7654 32"));
    EXPECT_FALSE(iban_valid("GB82 WEST 1234 5698 7654 33"));
    EXPECT_TRUE(dea_valid("AB1234563"));
    EXPECT_FALSE(dea_valid("AB1234564"));
    EXPECT_TRUE(ssn_in_issued_ranges("123-45-6789"));
    // Area 000, area 666, areas from 900 up, group 00 and serial 0000 all fall outside the issued
    // ranges.
    for (std::string_view never :
         {"000-12-3456", "666-12-3456", "912-12-3456", "123-00-4567", "123-45-0000"}) {
        EXPECT_FALSE(ssn_in_issued_ranges(never)) << never;
    }
}

TEST(RemoveSpans, RemovesTheUnionAndCarriesTermsToTheirNewPlaces) {
    const std::string text = "  Jane  Smith has   type 2 diabetes, Ohio ";
    // Overlapping, nested and unsorted: Jane Smith as one, "Smith" nested, Ohio.
    std::vector<TextSpan> terms = {{20, 35}, {37, 41}};  // "type 2 diabetes", "Ohio"
    // The four spans reduce to the union [2,13) and [37,41); the runs of spaces left behind
    // collapse and both ends are trimmed, so "has" now starts at 0.
    EXPECT_EQ(remove_spans(text, {{37, 41}, {2, 13}, {8, 13}, {2, 6}}, &terms),
              "has type 2 diabetes,");
    ASSERT_EQ(terms.size(), 1u);  // Ohio went with its span
    // "type 2 diabetes" moves from [20,35) to [4,19) because only "has " precedes it in the
    // result.
    EXPECT_EQ(terms[0], (TextSpan{4, 19}));
    // Removing "12" from between b and c leaves one space instead of joining them into a single
    // word.
    EXPECT_EQ(remove_spans("ab12cd", {{2, 4}}), "ab cd");  // the neighbours stay apart
}

class WithRecogniser : public ::testing::Test {
  protected:
    // Each test gets its own Deidentifier over the source packs, so no state carries from one test
    // to the next.
    Deidentifier deid{{.ner_enabled = true, .packs_dir = PACKS}};
};

TEST_F(WithRecogniser, RemovesIdentifiersBeforeTheReducer) {
    // scrub removes only the identifiers, leaving the commas and the Dr trigger in place for the
    // reducer.
    EXPECT_EQ(deid.scrub("Dr Jane Smith, 72-year-old, Ohio, severe asthma"),
              "Dr , , , severe asthma");
    // With Smith gone, "severe" is the word after the trigger.
    EXPECT_EQ(deid._sanitize_query("Dr Jane Smith, 72-year-old, Ohio, severe asthma"), "asthma");
    // A relation word such as my daughter or my neighbor goes with the name after it, while
    // context words like MRN, card, call and mail survive.
    const std::vector<Case> cases = {
        {"my daughter emma has a rash", "has a rash"},
        {"mail sam.lee@example.org or call 020 7946 0123 re wheeze", "mail or call re wheeze"},
        {"MRN A1234567 chest pain", "MRN chest pain"},
        {"card 4111 1111 1111 1111 stolen", "card stolen"},
        {"at 37.7455, -119.5936 with a broken leg", "with a broken leg"},
        {"lives at 301 Chestnut St, Apt 4 with gout", "lives at with gout"},
        {"fell last tuesday at 5 and hit her head", "fell and hit her head"},
        {"visit https://portal.example.net/msg/33012 for the results", "visit for the results"},
        {"my neighbor Rebecca Stone has kidney stones", "has kidney stones"},
        // A protected word before a place is a town; a region is named with its article.
        {"tick bite in Lyme Connecticut with a fever", "tick bite in with a fever"},
        {"hiking in the smokies got a rash", "hiking in got a rash"},
    };
    for (const Case& c : cases) EXPECT_EQ(deid._sanitize_query(c.text), c.expected) << c.text;
}

// Multi-word terms that contain a place or a surname, such as Lyme disease or Parkinson's disease,
// are kept whole, while a bare place after them, Connecticut, still goes.
TEST_F(WithRecogniser, KeepsProtectedMedicalTermsWhole) {
    const std::vector<Case> cases = {
        {"can COVID-19 cause hair loss", "can COVID-19 cause hair loss"},
        {"Parkinson's disease and tremor", "Parkinson's disease and tremor"},
        {"is Lyme disease contagious", "is Lyme disease contagious"},
        {"got Lyme disease in Connecticut", "got Lyme disease in"},
        {"West Nile virus symptoms", "West Nile virus symptoms"},
        {"Japanese encephalitis vaccine", "Japanese encephalitis vaccine"},
        {"type 2 diabetes diet", "type 2 diabetes diet"},
        {"dr Parkinson treats tremor", "tremor"},  // a word after a trigger still goes
    };
    for (const Case& c : cases) EXPECT_EQ(deid._sanitize_query(c.text), c.expected) << c.text;
}

// Names, groups and record numbers written the loose ways people type them; eponyms after a
// relation word stay when written as the disease.
TEST_F(WithRecogniser, FindsLooselyWrittenNamesGroupsAndRecordNumbers) {
    const std::vector<Case> cases = {
        {"my grandmother ruby has a cough", "has a cough"},
        {"my mother in law rosa de la vega has gout", "has gout"},
        {"ask J.R. Okonjo about the rash", "ask about the rash"},
        {"my gran Edna \"Teddy\" Lowe is confused", "gran is confused"},
        {"my mate tazzo got stung", "mate got stung"},
        {"my uncle o'hara has a cold", "has a cold"},
        {"this is mariela, my ear hurts", "this is ear hurts"},
        {"we are methodist and korean-american, is fasting ok", "are and is fasting ok"},
        {"chart no. KX 4410 2298 broken wrist", "chart no broken wrist"},
        {"plan id 7QW2-RT4-LL81 denied my mri", "plan id denied mri"},
        {"my son hunter has a fever", "has a fever"},
        {"my dad parkinson's tremor worse", "parkinson's tremor worse"},
        {"2x500mg of CYP2D6 inhibitors", "2x500mg of CYP2D6 inhibitors"},
    };
    for (const Case& c : cases) EXPECT_EQ(deid._sanitize_query(c.text), c.expected) << c.text;
}

TEST_F(WithRecogniser, LoadsLazilyAndReportsItself) {
    // installed is the first call on a fresh Deidentifier, and available and require must then
    // agree with it.
    EXPECT_TRUE(deid.installed());
    EXPECT_TRUE(deid.available());
    EXPECT_NO_THROW(deid.require());
    EXPECT_EQ(deid.scrub(""), "");
    EXPECT_EQ(deid.scrub("  itchy   eyes "), "  itchy   eyes ");  // nothing found: unchanged
}

// The expectations come from separate Deidentifier objects built before any worker starts, so the
// shared one is first used by the workers concurrently.
TEST(DeidThreads, ManyWorkersShareOneRecogniser) {
    Deidentifier deid({.ner_enabled = true, .packs_dir = PACKS});
    const std::vector<std::string> texts = {"my son Liam, 4, has croup since monday",
                                            "Dr Okafor in Lagos says COVID-19 again"};
    std::vector<std::string> expected;
    for (const std::string& t : texts) expected.push_back(Deidentifier({.packs_dir = PACKS})._sanitize_query(t));
    std::atomic<int> wrong = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {  // every worker starts unloaded: one of them loads
            for (int i = 0; i < 100; ++i) {
                // With two texts, k = (i + w) % 2 puts workers 0 and 2 on one text and workers 1
                // and 3 on the other at each step, so both texts are in flight together.
                const std::size_t k = static_cast<std::size_t>(i + w) % texts.size();
                // Each comparison adds 0 or 1 atomically; over 4 × 100 calls any wrong answer
                // leaves the final count above zero.
                wrong += deid._sanitize_query(texts[k]) != expected[k];
            }
        });
    }
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST(DeidGate, OptOutPassesTextThroughWithoutARecogniser) {
    // With the recogniser switched off the packs folder is never needed, so a path that does not
    // exist is enough.
    Deidentifier deid({.ner_enabled = false, .packs_dir = "/nonexistent"});
    EXPECT_NO_THROW(deid.require());
    EXPECT_EQ(deid.scrub("Jane Smith, Ohio"), "Jane Smith, Ohio");
    // The reducer still runs and gives the same result as the first keyword-reducer case.
    EXPECT_EQ(deid._sanitize_query("Dr Jane Smith, 72-year-old, Ohio, severe asthma"),
              "Smith severe asthma");
}

// Copies the large pack into a scratch folder, damaged by `damage`.
fs::path damaged_pack(const fs::path& root, void (*damage)(const fs::path&)) {
    // Only the manifest and the table are copied into root/large; root is returned to serve as
    // packs_dir, mirroring the layout of PACKS.
    fs::create_directories(root / "large");
    for (const char* file : {"manifest.json", "entries.bin"})
        fs::copy_file(PACKS / "large" / file, root / "large" / file);
    damage(root / "large");
    return root;
}

TEST(DeidGate, MissingOrCorruptPackKeepsResearchOff) {
    const calvadi::testing::TempDir dir;
    // Three damages: the whole large folder removed, only its table removed, and one byte of the
    // table at offset 200 overwritten.
    const std::vector<std::pair<std::string, void (*)(const fs::path&)>> damages = {
        {"missing", [](const fs::path& p) { fs::remove_all(p); }},
        {"no table", [](const fs::path& p) { fs::remove(p / "entries.bin"); }},
        {"corrupt",
         [](const fs::path& p) {
             // Opening with in and out together writes the byte in place without truncating the
             // file.
             std::fstream f(p / "entries.bin", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(200);
             f.put('\x7f');
         }},
    };
    // Each damage gets its own subfolder of the temporary directory, so the cases cannot see each
    // other's files.
    for (const auto& [name, damage] : damages) {
        Deidentifier deid(
            {.ner_enabled = true, .packs_dir = damaged_pack(dir.path() / name, damage)});
        try {
            deid.require();
            ADD_FAILURE() << name << ": require passed";
        } catch (const DeidUnavailable& e) {
            EXPECT_EQ(e.what(), GATE_MESSAGE) << name;
        }
        // After the failed require, available, installed and a second require all report the
        // failure, and scrub returns its text unchanged.
        EXPECT_FALSE(deid.available()) << name;
        EXPECT_FALSE(deid.installed()) << name;  // a failed load is final
        EXPECT_THROW(deid.require(), DeidUnavailable) << name;
        EXPECT_EQ(deid.scrub("Jane Smith"), "Jane Smith") << name;
    }
}

// A model name with no pack folder leaves the recogniser not installed rather than trying another
// pack; naming small, which exists, succeeds.
TEST(DeidGate, ConfiguredModelIsTheOnlyOneTried) {
    EXPECT_FALSE(
        Deidentifier({.ner_enabled = true, .model = "huge", .packs_dir = PACKS}).installed());
    Deidentifier small({.ner_enabled = true, .model = "small", .packs_dir = PACKS});
    EXPECT_TRUE(small.installed());
    EXPECT_NO_THROW(small.require());
}

}  // namespace
}  // namespace calvadi::research
