#include "emergency/guidance_rerank.h"

#include <gtest/gtest.h>

#include "emergency/emergency_index.h"
#include "pellix/pellix.h"
#include "support/test_support.h"

namespace calvadi::emergency {
namespace {

using testing::index_of;

using json::Json;

Json guide(const std::string& id, const std::string& topic, const std::string& title,
           const std::string& body) {
    return {{"memory_id", id}, {"kind", "guidance"}, {"topic", topic},
            {"title", title},  {"body", body},       {"text", topic + ". " + title + ". " + body}};
}

const std::vector<Json> GUIDES = {
    guide("burn", "Burns", "Cool a burn",
          "Hold the burn under cool running water for twenty minutes. Do not use ice."),
    guide("faint", "Fainting", "When someone faints",
          "Lay the person down and raise the legs. A tourniquet is never needed here."),
    guide("nose", "Nosebleeds", "Stop a nosebleed",
          "Sit up and lean forward. Pinch the soft part of the nose for ten minutes."),
    guide("tourniquet", "Severe bleeding", "Use a tourniquet",
          "Put it high on the limb and tighten it until the bleeding stops."),
};

std::vector<std::string> order_of(const RecordStore& records,
                                  const std::vector<RerankCandidate>& candidates) {
    std::vector<std::string> ids;
    for (const RerankCandidate& c : candidates) ids.emplace_back(records.fields(c.row).memory_id);
    return ids;
}

TEST(GuidanceRerank, SharedRareTermsOutrankSignatureDistanceAndHeadingsCountMore) {
    RecordStore records;
    for (const Json& g : GUIDES) records.append(g);
    records.append({{"memory_id", "hospital"}, {"kind", "hospital"}, {"name", "Nosebleed Clinic"}});
    const GuidanceTerms terms = GuidanceTerms::build(records);

    // The nosebleed guide is the farthest by signature; a hospital row scores by distance only,
    // and rows that share no term keep their signature order.
    std::vector<RerankCandidate> candidates = {{0, 100}, {4, 105}, {1, 110}, {2, 140}};
    terms.rerank("what to do for a nosebleed", candidates);
    EXPECT_EQ(order_of(records, candidates),
              (std::vector<std::string>{"nose", "burn", "hospital", "faint"}));

    // "tourniquet" in a heading beats the same word once in a body a few bits closer.
    candidates = {{1, 100}, {3, 105}};
    terms.rerank("how do i put on a tourniquet", candidates);
    EXPECT_EQ(order_of(records, candidates), (std::vector<std::string>{"tourniquet", "faint"}));

    // A question with no known term leaves the signature order alone.
    candidates = {{3, 90}, {0, 95}, {2, 95}};
    terms.rerank("xyzzy plugh", candidates);
    EXPECT_EQ(order_of(records, candidates),
              (std::vector<std::string>{"tourniquet", "burn", "nose"}));
}

TEST(GuidanceRerank, GuidanceSearchesUseItAndKeepTheSignatureDistance) {
    auto index = index_of(GUIDES);
    const auto results = index->search("what to do for a nosebleed", 3, "guidance");
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results[0]["memory_id"], "nose");
    const auto query = pellix::quantize(*index->encoder().encode("what to do for a nosebleed"));
    const auto distances = pellix::hamming_batch(index->index(), query);
    for (const Json& r : results) {
        const auto id = r["memory_id"].get<std::string>();
        for (std::size_t row = 0; row < index->size(); ++row) {
            if (index->records().fields(row).memory_id == id) {
                EXPECT_EQ(r["hamming"], distances[row]);
            }
        }
    }
    const auto lanes = index->search_lanes("what to do for a nosebleed", 3, {"guidance"});
    ASSERT_EQ(lanes.at("guidance").size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lanes.at("guidance")[i]["memory_id"], results[i]["memory_id"]);
    }

    // The term counts belong to the record set: kept while it stands, counted again once it grows.
    const auto before = index->caches();
    const GuidanceTerms* counted = &before->guidance_terms(index->records());
    EXPECT_EQ(&index->caches()->guidance_terms(index->records()), counted);
    index->add_records(
        {guide("frost", "Cold", "Frostbite", "Warm the skin slowly in warm water.")});
    EXPECT_NE(&index->caches()->guidance_terms(index->records()), counted);
    EXPECT_EQ(index->search("frostbite on fingers", 1, "guidance")[0]["memory_id"], "frost");
}

}  // namespace
}  // namespace calvadi::emergency
