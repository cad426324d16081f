#include "emergency/richness_tier.h"

#include <gtest/gtest.h>

#include "emergency/record_store.h"

namespace calvadi::emergency {
namespace {

using json::Json;

TEST(RichnessTier, FollowsTheTierRules) {
    const std::pair<Json, int> cases[] = {
        {Json{{"kind", "guidance"}, {"doc_path", "first-aid/burns.html"}}, 0},
        {Json{{"kind", " guidance "}, {"doc_path", "05_Master_Database/x.html"}}, 1},
        {Json{{"kind", "knowledge_doc"},
              {"doc_path", "05_Master_Database/y.pdf"},
              {"cms_rating", 5}},
         1},
        {Json{{"kind", "hospital"}, {"cms_rating", 3}}, 0},
        {Json{{"kind", "hospital"}, {"success_rate", 0}}, 0},          // 0 counts as present
        {Json{{"kind", "hospital"}, {"pricing", Json::object()}}, 3},  // an empty object does not
        {Json{{"kind", "hospital"}, {"service_lines", Json::array()}, {"phone", "1"}}, 2},
        {Json{{"kind", "hospital"}, {"phone", "555"}, {"website", "w"}}, 1},
        {Json{{"kind", "hospital"}, {"phone", "555"}}, 2},
        {Json{{"kind", "hospital"}, {"phone", ""}, {"address", nullptr}}, 3},
        {Json{{"kind", "shelter"}}, 3},
        {Json::array(), 3},
    };
    for (const auto& [record, tier] : cases) {
        EXPECT_EQ(richness_tier(record), tier) << record.dump();
        // The compact record store reaches the same tier from its own reading of the record.
        RecordStore store;
        store.append(record);
        EXPECT_EQ(store.fields(0).tier, tier) << record.dump();
    }
}

TEST(RichnessTier, PresenceRule) {
    EXPECT_TRUE(is_present(Json(false)));
    EXPECT_TRUE(is_present(Json(0)));
    EXPECT_FALSE(is_present(Json(nullptr)));
    EXPECT_FALSE(is_present(Json("")));
    EXPECT_FALSE(is_present(Json::array()));
    EXPECT_FALSE(is_present(Json::object()));
    EXPECT_TRUE(is_present(Json{{"a", 1}}));
}

}  // namespace
}  // namespace calvadi::emergency
