#include "agent/result_review.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/tools/offline_tools.h"
#include "agent/tools/record_summary.h"
#include "emergency/corpus_builder.h"
#include "emergency/emergency_index.h"
#include "support/test_support.h"

namespace calvadi::agent {
namespace {

using json::Json;

Json place_record(const std::string& kind, const std::string& name, const std::string& city,
                  const std::string& country, double confidence = 0.8) {
    return {{"kind", kind},
            {"name", name},
            {"specialty", "Emergency"},
            {"city", city},
            {"state", ""},
            {"country", country},
            {"address", ""},
            {"confidence", confidence}};
}

// A facility lookup's result as the tool returns it: digest with a cost section, records, the
// compact view the model reads, the page action and the query echo.
Json lookup(const std::vector<Json>& records) {
    const Json query = {{"need", "help"}, {"kind", ""}, {"location", ""}};
    std::string summary = "Top results for 'help':";
    for (const Json& record : records) summary += "\n- " + summarise(record);
    summary +=
        "\n\nTypical costs (medians from each hospital's published price list — estimates, "
        "not quotes):\n- A: $1,000";
    return {{"summary", summary},
            {"results", records},
            {"llm_view", {{"summary", summary}, {"count", records.size()}, {"query", query}}},
            {"action", {{"type", "calvadi"}, {"state", "on"}, {"ready", true}, {"query", query}}},
            {"query", query}};
}

// Reviews `result` and checks the input came through untouched.
Reviewed review(const std::string& query, const Json& result,
                const std::string& tool = "emergency_lookup") {
    const Json before = result;
    Reviewed reviewed = filter_result(query, tool, result);
    EXPECT_EQ(result, before) << "the input was modified";
    return reviewed;
}

std::string reviewed_summary(const std::vector<Json>& kept, const std::string& notes) {
    std::string summary = "Top results (after review):";
    for (const Json& record : kept) summary += "\n- " + summarise(record);
    return summary + "\n(review: " + notes + ")";
}

TEST(IntendedKind, MostWholeWordsWinTheEarlierKindOnATie) {
    struct Case {
        const char* query;
        const char* kind;
    };
    const Case cases[] = {
        {"emergency vet for my dog", "veterinary"},
        {"Fallout SHELTER near me", "shelter"},
        {"hospital for a stroke", "hospital"},
        {"how do I treat a burn", ""},
        {"pet shelter", "veterinary"},                       // 1 : 1
        {"animal shelter or evacuation center", "shelter"},  // 1 : 2
        {"emergency veterinarian", "veterinary"},
        {"two dogs and three puppies", "veterinary"},  // plurals count
        {"surgeries", "hospital"},
        // Words inside other words do not count.
        {"my location", ""},          // "cat"
        {"difficult breathing", ""},  // "icu"
        {"my medication ran out, which hospital", "hospital"},
        {"Peter had a stroke", "hospital"},
        {"veterans hospital", "hospital"},
    };
    for (const Case& c : cases) EXPECT_EQ(intended_kind(c.query), c.kind) << c.query;
}

TEST(LocationTerms, RunsOfCapitalisedWordsWithoutStopWords) {
    struct Case {
        const char* query;
        std::vector<std::string> terms;
    };
    const Case cases[] = {
        {"hospital in San Francisco", {"san francisco"}},
        {"Nearest hospital to Paris", {"paris"}},
        {"Find Hospitals", {"find hospitals"}},  // judged as a whole
        {"I need a vet in NY", {}},              // "I" is no word, "NY" too short
        {"Please help, Austin Texas", {"austin texas"}},
        {"Hospital in Los\n  Angeles", {"los angeles"}},
        {"Zürich or Route66 Diner", {"diner"}},  // letters run on past ASCII: not words
        {"vet near McAllen and Dallas", {"mcallen", "dallas"}},
        {"no capitals here", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(location_terms(c.query), c.terms) << c.query;
}

TEST(FilterResult, KindConflictsAreRemovedAndTheModelReadsTheReviewedList) {
    const Json vet = place_record("veterinary", "Paws ER", "Austin", "US");
    const Json vet2 = place_record("veterinary", "Farm Vets", "Austin", "US");
    const Json hospital = place_record("hospital", "Mercy", "Austin", "US");
    const Json shelter = place_record("shelter", "Hall", "Austin", "US");
    const Json input = lookup({hospital, vet, shelter, vet2});

    const Reviewed reviewed = review("emergency vet for my dog", input);

    const std::string note = "removed 2 result(s) that weren't 'veterinary'";
    EXPECT_EQ(reviewed.notes, std::vector<std::string>{note});
    const std::string summary = reviewed_summary({vet, vet2}, note);
    EXPECT_EQ(reviewed.result["results"], Json({vet, vet2}));
    EXPECT_EQ(reviewed.result["review_notes"], Json({note}));
    EXPECT_EQ(reviewed.result["summary"], summary);  // the cost section is gone too
    EXPECT_EQ(reviewed.result["llm_view"],
              Json({{"summary", summary}, {"count", 2}, {"query", input["llm_view"]["query"]}}));
    EXPECT_EQ(reviewed.result["action"], input["action"]);
    EXPECT_EQ(reviewed.result["query"], input["query"]);
}

TEST(FilterResult, ConflictingKindsPerRequest) {
    const Json vet = place_record("veterinary", "Paws ER", "Austin", "US");
    const Json hospital = place_record("hospital", "Mercy", "Austin", "US");
    const Json shelter = place_record("shelter", "Hall", "Austin", "US");
    const Json hotline = {{"kind", "emergency_resource"}, {"name", "Poison Control"}};
    struct Case {
        const char* query;
        std::vector<Json> kept;
        const char* note;
    };
    const Case cases[] = {
        // Exactly the wanted kind is preferred over the kinds that merely do not clash.
        {"hospital for a stroke", {hospital}, "removed 3 result(s) that weren't 'hospital'"},
        {"fallout shelter", {shelter}, "removed 3 result(s) that weren't 'shelter'"},
        {"my cat ate something", {vet}, "removed 3 result(s) that weren't 'veterinary'"},
    };
    for (const Case& c : cases) {
        const Reviewed reviewed = review(c.query, lookup({vet, hospital, shelter, hotline}));
        EXPECT_EQ(reviewed.result["results"], Json(c.kept)) << c.query;
        EXPECT_EQ(reviewed.notes, std::vector<std::string>{c.note}) << c.query;
    }

    // With none of the wanted kind, whatever does not clash stays.
    const Reviewed no_vet = review("urgent care", lookup({vet, hotline}));
    EXPECT_EQ(no_vet.result["results"], Json({hotline}));
    EXPECT_EQ(no_vet.notes,
              std::vector<std::string>{"removed 1 result(s) that weren't 'hospital'"});
}

TEST(FilterResult, NothingOfTheWantedKindKeepsAllAndLeadsWithAWarning) {
    const Json input = lookup({place_record("hospital", "Mercy", "Austin", "US"),
                               place_record("hospital", "Seton", "Austin", "US")});

    const Reviewed reviewed = review("emergency vet for my dog", input);

    const std::string warning =
        "WARNING: no 'veterinary' facilities found — the results below are NOT 'veterinary' and "
        "may be unsuitable; say so plainly rather than presenting them as the answer";
    EXPECT_EQ(reviewed.notes, std::vector<std::string>{warning});
    Json expected = input;
    expected["review_notes"] = {warning};
    expected["summary"] = warning + "\n" + input["summary"].get<std::string>();
    expected["llm_view"]["summary"] = expected["summary"];  // count stays 2
    EXPECT_EQ(reviewed.result, expected);
}

TEST(FilterResult, RecordsOutsideANamedPlace) {
    const Json sf1 = place_record("hospital", "SF General", "San Francisco", "US");
    const Json sf2 = place_record("hospital", "St Mary", "San Francisco", "US");
    const Json paris = place_record("hospital", "Hopital Lariboisiere", "Paris", "FR");
    const Json by_address = {{"kind", "hospital"},
                             {"name", "Bay Clinic"},
                             {"address", "1 Market St, San Francisco"},
                             {"confidence", 0.5}};

    const Reviewed reviewed = review("hospital in San Francisco", lookup({sf1, paris, sf2}));
    const std::string note = "removed 1 off-location result(s) (kept: san francisco)";
    EXPECT_EQ(reviewed.notes, std::vector<std::string>{note});
    EXPECT_EQ(reviewed.result["results"], Json({sf1, sf2}));
    EXPECT_EQ(reviewed.result["summary"], reviewed_summary({sf1, sf2}, note));
    EXPECT_EQ(reviewed.result["llm_view"]["count"], 2);

    // A capitalised word that is part of a place name is not that place.
    const Json manchester = place_record("hospital", "Royal", "Manchester", "GB");
    const Json austin = place_record("hospital", "Seton", "Austin", "US");
    const Reviewed chest = review("Chest pains, nearest hospital", lookup({manchester, austin}));
    EXPECT_EQ(chest.result["results"], Json({manchester, austin}));

    // The address counts as location text.
    EXPECT_EQ(review("Hospital near San Francisco", lookup({paris, by_address})).result["results"],
              Json({by_address}));

    // The kept terms are listed once each, sorted, cut to 50 characters.
    const Reviewed many =
        review("India Juliet, Paris, Alpha Bravo, Echo Foxtrot, Paris, Golf Hotel, San Francisco",
               lookup({sf1, paris, place_record("hospital", "Rome", "Rome", "IT")}));
    EXPECT_EQ(many.notes, std::vector<std::string>{
                              "removed 1 off-location result(s) (kept: alpha bravo, echo foxtrot, "
                              "golf hotel, india julie)"});
}

TEST(FilterResult, ANamedPlaceNoRecordMentions) {
    const Json input = lookup({place_record("hospital", "SF General", "San Francisco", "US"),
                               place_record("hospital", "Mercy", "Austin", "US")});

    const Reviewed reviewed = review("hospital in Springfield", input);

    const std::string note = "no results in the requested area — showing the closest by relevance";
    EXPECT_EQ(reviewed.notes, std::vector<std::string>{note});
    Json expected = input;  // not a warning: the summary stays
    expected["review_notes"] = {note};
    EXPECT_EQ(reviewed.result, expected);

    // A record with no place at all may be anywhere: no note, nothing changed.
    const Json anywhere = lookup({place_record("hospital", "Mercy", "Austin", "US"),
                                  {{"kind", "hospital"}, {"name", "Mobile Unit"}}});
    const Reviewed unplaced = review("hospital in Springfield", anywhere);
    EXPECT_TRUE(unplaced.notes.empty());
    EXPECT_EQ(unplaced.result, anywhere);
}

TEST(FilterResult, NearNilConfidenceIsNoiseUnlessItIsAllThereIs) {
    const Json sure = place_record("shelter", "Hall", "Austin", "US", 0.6);
    const Json floor = place_record("shelter", "Gym", "Austin", "US", 0.05);
    const Json unscored = {{"kind", "shelter"}, {"name", "School"}, {"city", "Austin"}};
    const Json faint = place_record("shelter", "Barn", "Austin", "US", 0.049);
    const Json null_score = {{"kind", "shelter"}, {"name", "Shed"}, {"confidence", nullptr}};

    const Reviewed reviewed = review("shelter", lookup({faint, sure, null_score, floor, unscored}));
    EXPECT_EQ(reviewed.result["results"], Json({sure, floor, unscored}));
    EXPECT_EQ(reviewed.notes, std::vector<std::string>{"removed 2 very-low-confidence result(s)"});

    const Json all_faint = lookup({faint, null_score});
    const Reviewed kept = review("shelter", all_faint);
    EXPECT_TRUE(kept.notes.empty());
    EXPECT_EQ(kept.result, all_faint);
}

TEST(FilterResult, StepsCombineAndTheSummaryShowsTheFirstFive) {
    std::vector<Json> records;
    std::vector<Json> kept;
    for (int i = 0; i < 7; ++i) {
        const Json record =
            place_record("hospital", "SF " + std::to_string(i), "San Francisco", "US");
        records.push_back(record);
        kept.push_back(record);
    }
    records.push_back(place_record("veterinary", "Paws", "San Francisco", "US"));
    records.push_back(place_record("hospital", "Paris 1", "Paris", "FR"));
    records.push_back(place_record("hospital", "SF faint", "San Francisco", "US", 0.01));
    Json input = lookup(records);
    input.erase("llm_view");

    const Reviewed reviewed = review("stroke hospital in San Francisco", input);

    const std::string notes =
        "removed 1 result(s) that weren't 'hospital'; removed 1 off-location result(s) (kept: "
        "san francisco); removed 1 very-low-confidence result(s)";
    EXPECT_EQ(reviewed.result["results"], Json(kept));
    EXPECT_EQ(reviewed.result["summary"],
              reviewed_summary({kept.begin(), kept.begin() + 5}, notes));
    EXPECT_FALSE(reviewed.result.contains("llm_view"));  // none is made up
}

TEST(FilterResult, OnlyNonEmptyFacilityLookupsAreReviewed) {
    const std::vector<Json> clashing = {place_record("hospital", "Mercy", "Paris", "FR", 0.0),
                                        place_record("veterinary", "Paws", "Austin", "US")};
    struct Case {
        const char* tool;
        Json result;
    };
    const Case cases[] = {
        {"treatment_lookup", lookup(clashing)},
        {"emergency_lookup", {{"error", "Unknown tool: nope"}}},
        {"emergency_lookup", {{"summary", "No matches for 'dog'."}, {"results", Json::array()}}},
        {"emergency_lookup", {{"summary", "odd"}, {"results", "not a list"}}},
        {"emergency_lookup", {{"summary", "no list"}}},
        {"emergency_lookup", Json::array({"not an object"})},
        // Nothing to remove and nothing to say.
        {"emergency_lookup", lookup({place_record("veterinary", "Paws", "Austin", "US")})},
    };
    for (const Case& c : cases) {
        const Reviewed reviewed = review("emergency vet for my dog in Austin", c.result, c.tool);
        EXPECT_EQ(reviewed.result, c.result) << c.result.dump();
        EXPECT_TRUE(reviewed.notes.empty()) << c.result.dump();
    }
}

std::set<std::string> names(const Json& records) {
    std::set<std::string> out;
    for (const Json& record : records) out.insert(record["name"].get<std::string>());
    return out;
}

// The real facility tool over a small corpus, its result reviewed as the loop reviews it.
TEST(FilterResult, ReviewsWhatTheFacilityToolReturns) {
    testing::TempDir dir;
    struct Place {
        const char* name;
        const char* kind;
        const char* city;
        const char* country;
    };
    std::string lines;
    int id = 0;
    for (const Place& p : {Place{"Bay General", "hospital", "San Francisco", "US"},
                           Place{"Mission Medical", "hospital", "San Francisco", "US"},
                           Place{"Hopital Saint-Louis", "hospital", "Paris", "FR"},
                           Place{"SF Animal ER", "veterinary", "San Francisco", "US"},
                           Place{"Moscone Shelter", "shelter", "San Francisco", "US"}}) {
        lines += Json({{"memory_id", "r" + std::to_string(++id)},
                       {"kind", p.kind},
                       {"name", p.name},
                       {"specialty", "Emergency"},
                       {"resource_type", "emergency care"},
                       {"city", p.city},
                       {"country", p.country},
                       {"text", std::string(p.name) + " emergency care"}})
                     .dump() +
                 "\n";
    }
    emergency::CorpusInputs inputs;
    inputs.record_files = {dir.write("records.jsonl", lines)};
    const encoder::TextEncoder encoder(std::nullopt);
    emergency::build_corpus(inputs, encoder, dir.path() / "memory");
    emergency::IndexSources sources;
    sources.corpus_dir = dir.path() / "memory";
    const emergency::EmergencyIndex index(
        sources, std::make_shared<const encoder::TextEncoder>(std::nullopt));
    const Json result = emergency_lookup(&index, "nearest emergency care", std::nullopt, "", 5);
    ASSERT_EQ(result["results"].size(), 5U) << result.dump();

    const Reviewed vet = review("emergency vet for my dog", result);
    EXPECT_EQ(names(vet.result["results"]), std::set<std::string>{"SF Animal ER"});
    EXPECT_EQ(vet.result["llm_view"]["count"], 1);
    EXPECT_EQ(vet.result["llm_view"]["query"], result["llm_view"]["query"]);
    EXPECT_EQ(vet.result["llm_view"]["summary"], vet.result["summary"]);

    const Reviewed sf = review("a hospital in San Francisco", result);
    EXPECT_EQ(names(sf.result["results"]),
              (std::set<std::string>{"Bay General", "Mission Medical"}));
    EXPECT_EQ(sf.notes,
              (std::vector<std::string>{"removed 2 result(s) that weren't 'hospital'",
                                        "removed 1 off-location result(s) (kept: san francisco)"}));
    EXPECT_EQ(sf.result["llm_view"]["count"], 2);
}

}  // namespace
}  // namespace calvadi::agent
