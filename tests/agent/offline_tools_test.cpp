/*
 * Exercises the offline tools built on an EmergencyIndex: initiate_calvadi, emergency_lookup,
 * treatment_lookup and treatment_from_pool. It also covers ToolDispatcher, which maps tool names
 * and JSON arguments onto those tools. Most tests share the default corpus through the
 * DefaultCorpus fixture, loaded once per suite; others build a tiny corpus on disk or pass a
 * hand-made passage pool. The checks pin the exact JSON returned: summary texts, the echoed query,
 * result counts and links, and the fixed answers when no corpus is loaded or research is off.
 */
#include "agent/tools/offline_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/tools/disclaimers.h"
#include "agent/tools/relevance_gate.h"
#include "agent/tools/tool_dispatcher.h"
#include "base/json_reader.h"
#include "emergency/corpus_builder.h"
#include "support/test_support.h"

namespace calvadi::agent {
namespace {

using emergency::EmergencyIndex;
using json::Json;
namespace fs = std::filesystem;

// The default corpus, loaded once for the whole suite.
class DefaultCorpus : public ::testing::Test {
  protected:
    // Static, so the corpus is built once for every test of the suite instead of per test;
    // teardown resets the pointer to release it.
    static void SetUpTestSuite() { index_ = testing::default_corpus_index(); }
    static void TearDownTestSuite() { index_.reset(); }

    static std::shared_ptr<const EmergencyIndex> index_;
};
std::shared_ptr<const EmergencyIndex> DefaultCorpus::index_;

// Every treatment answer, whether found or refused, must end with the treatment disclaimer.
bool ends_with_disclaimer(const Json& result) {
    return result["summary"].get<std::string>().ends_with(TREATMENT_DISCLAIMER);
}

TEST(OfflineTools, EveryToolSaysWhenNoCorpusIsLoaded) {
    testing::TempDir empty;
    emergency::IndexSources sources;
    sources.corpus_dir = empty.path();
    const EmergencyIndex no_records(sources,
                                    std::make_shared<const encoder::TextEncoder>(std::nullopt));
    // A null index and an index with no records must give identical answers, so every tool treats
    // an empty corpus like a missing one.
    for (const EmergencyIndex* index : {static_cast<const EmergencyIndex*>(nullptr), &no_records}) {
        EXPECT_EQ(emergency_lookup(index, "stroke", std::nullopt, "", 5),
                  Json({{"summary", "The emergency knowledge base isn't loaded on this device."},
                        {"results", Json::array()}}));
        EXPECT_EQ(treatment_lookup(index, "burn", 5),
                  Json({{"summary", "The offline treatment library isn't loaded on this device."},
                        {"results", Json::array()}}));
        EXPECT_EQ(initiate_calvadi(index, "on"),
                  Json({{"summary", "Calvadi data isn't loaded on this device yet."},
                        {"action", {{"type", "calvadi"}, {"state", "on"}, {"ready", false}}}}));
        // Closing works even without data; only ready stays false.
        EXPECT_EQ(initiate_calvadi(index, "off"),
                  Json({{"summary", "Calvadi closed."},
                        {"action", {{"type", "calvadi"}, {"state", "off"}, {"ready", false}}}}));
    }
}

TEST_F(DefaultCorpus, InitiateCalvadiOpensForAnythingButTheCloseWords) {
    // The opening summary includes the live record count of the loaded index.
    const std::string opened = "Emergency Calvadi active — " + std::to_string(index_->size()) +
                               " resources available offline. " + REMINDER;
    struct Case {
        const char* state;
        bool on;
    };
    // Anything that is not a close word opens, including an empty or unknown state. Close words
    // match regardless of case and outer spaces, as " Close " and "STOP" show.
    for (const Case c :
         {Case{"on", true}, Case{"maybe", true}, Case{"", true}, Case{" Close ", false},
          Case{"STOP", false}, Case{"end", false}, Case{"off", false}}) {
        const Json result = initiate_calvadi(index_.get(), c.state);
        EXPECT_EQ(result["summary"], c.on ? opened : "Calvadi closed.") << c.state;
        EXPECT_EQ(result["action"],
                  Json({{"type", "calvadi"}, {"state", c.on ? "on" : "off"}, {"ready", true}}))
            << c.state;
    }
}

TEST_F(DefaultCorpus, EmergencyLookupReadsASentenceOnlyWhenNoKindOrPlaceIsGiven) {
    // With no kind and no location, the need is read as a sentence. Outer spaces are trimmed, the
    // place after "in" becomes the location, a kind is inferred and the need is expanded, and
    // extracted records that this happened.
    const Json sentence = emergency_lookup(index_.get(), "  emergency vet for my dog in Austin ",
                                           std::nullopt, "", 5);
    EXPECT_EQ(sentence["query"],
              Json({{"need", "emergency vet for my dog — emergency veterinary animal hospital"},
                    {"kind", "veterinary"},
                    {"location", "Austin"},
                    {"extracted", true}}));

    // Once a kind is given, the need is taken as it stands: nothing is extracted and the location
    // stays empty.
    const Json with_kind =
        emergency_lookup(index_.get(), "emergency vet for my dog in Austin", "hospital", "", 5);
    EXPECT_EQ(with_kind["query"], Json({{"need", "emergency vet for my dog in Austin"},
                                        {"kind", "hospital"},
                                        {"location", ""}}));
    // A one-word need is not parsed as a sentence, so no extracted flag is added.
    const Json one_word = emergency_lookup(index_.get(), "stroke", std::nullopt, "", 5);
    EXPECT_FALSE(one_word["query"].contains("extracted"));
}

TEST_F(DefaultCorpus, EmergencyLookupDigestsTheResultsAndWarnsOfAnUnplaceablePlace) {
    const Json found = emergency_lookup(index_.get(), "stroke", "hospital", "Fresno", 3);
    ASSERT_FALSE(found["results"].empty());
    // k of 3 caps the number of results.
    EXPECT_LE(found["results"].size(), 3U);
    const std::string summary = found["summary"];
    EXPECT_TRUE(summary.starts_with("Top results for 'stroke':\n- ")) << summary;
    // llm_view counts the same results the caller receives, and the action echoes the query with
    // ready true since data is loaded.
    EXPECT_EQ(found["llm_view"]["count"], found["results"].size());
    EXPECT_EQ(found["action"]["query"], found["query"]);
    EXPECT_EQ(found["action"]["ready"], true);

    // A location that cannot be placed still returns results, unfiltered, and the summary leads
    // with a note saying so.
    const Json lost = emergency_lookup(index_.get(), "stroke", "hospital", "Qwxzv Plorth", 3);
    ASSERT_FALSE(lost["results"].empty());
    EXPECT_TRUE(lost["summary"].get<std::string>().starts_with(
        "NOTE: I could not determine where 'Qwxzv Plorth' is, so these are NOT filtered to that "
        "location and may be far from you — tell me a city (and state or country) for nearby "
        "results.\nTop results for 'stroke':\n- "));
}

TEST_F(DefaultCorpus, TreatmentLookupCitesCloseGuidanceWithSectionLinks) {
    const Json bleeding = treatment_lookup(index_.get(), "  sprained ankle ", 3);
    // Outer spaces are trimmed from the condition; treatment queries always carry kind guidance
    // and an empty location.
    EXPECT_EQ(bleeding["query"],
              Json({{"need", "sprained ankle"}, {"kind", "guidance"}, {"location", ""}}));
    ASSERT_FALSE(bleeding["results"].empty());
    EXPECT_LE(bleeding["results"].size(), 3U);
    const Json& first = bleeding["results"][0];
    // Each result links to its section: the page path, then the heading id as the fragment.
    EXPECT_EQ(first["doc_url"], "/emergency/doc/" + first["doc_path"].get<std::string>() + "#" +
                                    first["heading_id"].get<std::string>());
    EXPECT_TRUE(bleeding["summary"].get<std::string>().starts_with(
        "From the offline first-aid library:\n- " + first["title"].get<std::string>() +
        " (calvadi_guidance): "));
    EXPECT_TRUE(ends_with_disclaimer(bleeding));
    // urgent appears only when the condition is recognised as an emergency, as the severe bleeding
    // case below shows.
    EXPECT_FALSE(bleeding.contains("urgent"));

    // An emergency leads with the number to call, then the same cited passages.
    const Json severe = treatment_lookup(index_.get(), "severe bleeding", 3);
    EXPECT_TRUE(severe["summary"].get<std::string>().starts_with("URGENT: "));
    EXPECT_NE(
        severe["summary"].get<std::string>().find("\n\nFrom the offline first-aid library:\n- "),
        std::string::npos);
    // The emergency's own page ranks first among the cited passages.
    EXPECT_EQ(severe["results"][0]["doc_path"], "first-aid/severe-bleeding.html");
    EXPECT_EQ(severe["urgent"]["situation"], "severe_bleeding");
    EXPECT_TRUE(ends_with_disclaimer(severe));

    // k is clamped: 50 caps at 10, 0 falls back to 5, and a negative value rises to 1.
    EXPECT_LE(treatment_lookup(index_.get(), "burn", 50)["results"].size(), 10U);
    EXPECT_EQ(treatment_lookup(index_.get(), "burn", 0)["results"].size(), 5U);
    EXPECT_EQ(treatment_lookup(index_.get(), "burn", -3)["results"].size(), 1U);
    // The disclaimer ends every summary, including for an empty condition, off-topic text and a
    // word with no match.
    for (const char* condition : {"burn", "", "how to file taxes", "heat stroke", "xyzzy"}) {
        EXPECT_TRUE(ends_with_disclaimer(treatment_lookup(index_.get(), condition, 5)))
            << condition;
    }
}

// Every life-threatening question of the set, on both halves, is answered with passages: the
// triage or the gate lets it through, and an emergency is never refused.
TEST_F(DefaultCorpus, NoLifeSafetyQuestionIsRefused) {
    std::ifstream in(std::filesystem::path(CALVADI_SOURCE_DIR) /
                     "tests/fixtures/retrieval/life_safety.jsonl");
    std::size_t asked = 0;
    for (std::string line; std::getline(in, line);) {
        // One JSON object per line; blank lines are skipped and each line is parsed on its own.
        if (line.empty()) continue;
        const std::string question = json::parse_lenient(line)["question"];
        const Json answer = treatment_lookup(index_.get(), question, 5);
        EXPECT_FALSE(answer["results"].empty()) << question;
        // no_local_match marks a refusal by the relevance gate, so its absence means passages were
        // accepted.
        EXPECT_FALSE(answer.contains("no_local_match")) << question;
        ++asked;
    }
    // The floor on the count catches a missing or truncated fixture, which would otherwise pass
    // with zero questions asked.
    EXPECT_GE(asked, 150U);
}

TEST(TreatmentFromPool, TheGateRefusesEveryPassageBeyondTheLimit) {
    // Builds one guidance passage with a given hamming distance, which the gate compares against
    // GUIDANCE_MAX_HAMMING.
    const auto guide = [](const char* id, int hamming) {
        return Json{{"kind", "guidance"},
                    {"memory_id", id},
                    {"title", id},
                    {"source", "calvadi_guidance"},
                    {"body", "Press firmly."},
                    {"doc_path", "first-aid/bleeding.html"},
                    {"heading_id", id},
                    {"hamming", hamming}};
    };
    // Distances 122 and 130 are both refused, while 121 below is kept, which places the cutoff
    // between 121 and 122.
    const Json refused = treatment_from_pool("nosebleed", 5, {guide("a", 122), guide("b", 130)},
                                             GUIDANCE_MAX_HAMMING);
    EXPECT_EQ(refused["no_local_match"], true);
    EXPECT_TRUE(refused["results"].empty());
    EXPECT_EQ(refused["summary"],
              std::string("The offline first-aid library has no guidance that closely matches "
                          "'nosebleed'. It covers emergencies and first aid, not every medical "
                          "question. Turn on 'online research' in ⚙ Settings and I can search "
                          "public medical research for it. For anything urgent, call 911 / 112. ") +
                  TREATMENT_DISCLAIMER);

    const Json kept = treatment_from_pool("nosebleed", 5, {guide("a", 122), guide("b", 121)},
                                          GUIDANCE_MAX_HAMMING);
    EXPECT_FALSE(kept.contains("no_local_match"));
    ASSERT_EQ(kept["results"].size(), 1U);
    EXPECT_EQ(kept["results"][0]["memory_id"], "b");
    EXPECT_EQ(kept["results"][0]["doc_url"], "/emergency/doc/first-aid/bleeding.html#b");
    // Each result becomes a "- title (source): body" line, followed by a blank line and the
    // disclaimer.
    EXPECT_EQ(kept["summary"], std::string("From the offline first-aid library:\n"
                                           "- b (calvadi_guidance): Press firmly.\n\n") +
                                   TREATMENT_DISCLAIMER);
}

TEST(TreatmentFromPool, NoiseIsDroppedUnlessItIsAllThereIs) {
    // A passage from a non-guidance source, carrying label and text instead of title and body.
    const Json noise = {{"label", "Mesh note"},
                        {"source", "Meshtastic_Mesh_Network"},
                        {"text", "  relay   node "},
                        {"doc_path", "notes.txt"}};
    const Json guide = {{"title", "Cool the burn"}, {"source", "calvadi_guidance"}, {"body", "x"}};
    // Alongside a guidance passage, the non-guidance one is dropped.
    const Json mixed = treatment_from_pool("burn", 5, {noise, guide}, GUIDANCE_MAX_HAMMING);
    ASSERT_EQ(mixed["results"].size(), 1U);
    EXPECT_EQ(mixed["results"][0]["title"], "Cool the burn");

    const Json only_noise = treatment_from_pool("burn", 5, {noise}, GUIDANCE_MAX_HAMMING);
    ASSERT_EQ(only_noise["results"].size(), 1U);
    // No "hamming" counts as relevant; a path that is not a page gets no link; label and text
    // stand in for title and body.
    EXPECT_FALSE(only_noise["results"][0].contains("doc_url"));
    // The text is trimmed and its inner runs of spaces collapse to one, giving "relay node".
    EXPECT_TRUE(only_noise["summary"].get<std::string>().starts_with(
        "From the offline first-aid library:\n- Mesh note (Meshtastic_Mesh_Network): relay "
        "node\n\n"));

    // An empty pool gets its own message, distinct from the gate's refusal text.
    const Json empty = treatment_from_pool("burn", 5, {}, GUIDANCE_MAX_HAMMING);
    EXPECT_EQ(empty["summary"],
              std::string("The local library has no treatment guidance for 'burn'. ") +
                  TREATMENT_DISCLAIMER);
}

// Hospitals that publish prices: the facility tool reads typical costs back.
TEST(EmergencyLookup, TypicalCostsOfPricedHospitalsFollowTheDigest) {
    testing::TempDir dir;
    std::string lines;
    // Five stroke hospitals in one city; every one except number 2 carries a price entry under
    // code "064".
    for (int i = 1; i <= 5; ++i) {
        Json hospital = {
            {"memory_id", "h" + std::to_string(i)},
            {"kind", "hospital"},
            {"name", "Hospital " + std::to_string(i)},
            {"specialty", "Stroke center"},
            {"city", "Springfield"},
            {"state", "IL"},
            {"country", "US"},
            {"text", "Hospital " + std::to_string(i) + " stroke center emergency care"},
        };
        if (i != 2) hospital["drg_prices"] = {{"064", {{"cash", 20000 + i}, {"neg", 15000}}}};
        lines += hospital.dump() + "\n";
    }
    const fs::path records = dir.write("hospitals.jsonl", lines);
    const encoder::TextEncoder encoder(std::nullopt);
    emergency::CorpusInputs inputs;
    inputs.record_files = {records};
    // Writes the corpus for these records to disk, then loads it as an index the same way as the
    // default one.
    emergency::build_corpus(inputs, encoder, dir.path() / "memory");
    emergency::IndexSources sources;
    sources.corpus_dir = dir.path() / "memory";
    const EmergencyIndex index(sources, std::make_shared<const encoder::TextEncoder>(std::nullopt));

    const Json result = emergency_lookup(&index, "stroke", "hospital", "", 5);
    ASSERT_EQ(result["results"].size(), 5U);
    const std::string summary = result["summary"];
    const auto costs = summary.find(
        "\n\nTypical costs (medians from each hospital's published price list — estimates, not "
        "quotes):\n- ");
    ASSERT_NE(costs, std::string::npos) << summary;
    // Three price lines at most, one per priced hospital in result order.
    const std::string tail = summary.substr(costs);
    std::size_t price_lines = 0;
    // Counts each "\n- " in the tail, starting with the one that ends the heading itself.
    for (std::size_t at = tail.find("\n- "); at != std::string::npos;
         at = tail.find("\n- ", at + 1))
        ++price_lines;
    // Four of the five results are priced, yet only three lines appear.
    EXPECT_EQ(price_lines, 3U) << summary;
    EXPECT_NE(tail.find(": Stroke inpatient stay: inpatient stay $"), std::string::npos);
    // The unpriced hospital gets no price line.
    EXPECT_EQ(tail.find("Hospital 2:"), std::string::npos);

    // A "trauma" search over the same hospitals adds no cost section.
    const Json trauma = emergency_lookup(&index, "trauma", "hospital", "", 5);
    EXPECT_EQ(trauma["summary"].get<std::string>().find("Typical costs"), std::string::npos);
}

TEST_F(DefaultCorpus, DispatcherMapsNamesAndArgumentsAndNeverThrows) {
    // The dispatcher shares ownership of the index and returns the same raw pointer from
    // emergency().
    const ToolDispatcher tools(index_);
    EXPECT_EQ(tools.emergency(), index_.get());
    EXPECT_EQ(tools.names(),
              (std::vector<std::string>{"emergency_lookup", "initiate_calvadi", "treatment_lookup",
                                        "deep_research", "research_workflow"}));
    // Unknown names come back as an error object instead of an exception.
    EXPECT_EQ(tools.dispatch("no_such_tool", Json::object()),
              Json({{"error", "unknown tool 'no_such_tool'"}}));

    // A bad argument type yields an object holding only error, prefixed with the tool's name.
    const Json bad_k = tools.dispatch("emergency_lookup", {{"need", "stroke"}, {"k", "abc"}});
    ASSERT_EQ(bad_k.size(), 1U);
    EXPECT_TRUE(bad_k["error"].get<std::string>().starts_with("emergency_lookup failed: "));
    EXPECT_TRUE(tools.dispatch("treatment_lookup", {{"condition", 7}})["error"]
                    .get<std::string>()
                    .starts_with("treatment_lookup failed: "));
    EXPECT_TRUE(
        tools.dispatch("initiate_calvadi", Json::array())["error"].get<std::string>().starts_with(
            "initiate_calvadi failed: "));

    // Missing arguments take their defaults: state "on", k 5.
    EXPECT_EQ(tools.dispatch("initiate_calvadi", nullptr)["action"]["state"], "on");
    // Null, zero, empty and false values all count as missing, so each gives five results.
    for (const Json& k : {Json(), Json(0), Json(""), Json("0"), Json(false)}) {
        EXPECT_EQ(
            tools.dispatch("treatment_lookup", {{"condition", "burn"}, {"k", k}})["results"].size(),
            5U)
            << k.dump();
    }
    // A numeric string is trimmed and parsed, and the 2.9 below is truncated to 2.
    EXPECT_EQ(
        tools.dispatch("treatment_lookup", {{"condition", "burn"}, {"k", " 2 "}})["results"].size(),
        2U);
    EXPECT_EQ(
        tools.dispatch("emergency_lookup", {{"need", "stroke"}, {"k", 2.9}})["results"].size(), 2U);

    // With research off, both research tools answer with research_disabled, each with its own
    // summary and its own empty list key.
    EXPECT_EQ(tools.dispatch("deep_research", {{"condition", "epilepsy"}}),
              Json({{"summary",
                     "Online research mode is disabled on this device/session. Use "
                     "treatment_lookup for offline guidance."},
                    {"error", "research_disabled"},
                    {"results", Json::array()}}));
    EXPECT_EQ(tools.dispatch("research_workflow", {{"condition", "epilepsy"}}),
              Json({{"summary",
                     "Online research is disabled. Enable it in Settings to run the "
                     "deep-research workflow."},
                    {"error", "research_disabled"},
                    {"findings", Json::array()}}));
}

}  // namespace
}  // namespace calvadi::agent
