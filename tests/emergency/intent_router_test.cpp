#include "emergency/intent_router.h"

#include <gtest/gtest.h>

namespace calvadi::emergency {
namespace {

using json::Json;

struct RouteCase {
    std::string need;
    std::string location;
    std::vector<std::string> lanes;
    std::string reason;
};

TEST(IntentRouter, RoutesByDistinctCues) {
    const RouteCase cases[] = {
        {"how to stop bleeding", "", {"guidance"}, "cues: guidance=3"},
        {"nearest hospital", "", {"facility", "guidance"}, "cues: facility=3, guidance=2"},
        {"nearest hospital",
         "Duluth, MN",
         {"facility", "guidance"},
         "cues: facility=5, guidance=2"},
        {"nearest hospital", " \t", {"facility", "guidance"}, "cues: facility=3, guidance=2"},
        // A repeated word is one signal, whatever its case; different words are several.
        {"steps steps steps", "", {"guidance"}, "cues: guidance=3"},
        {"STEPS Steps steps", "", {"guidance"}, "cues: guidance=3"},
        {"step steps", "", {"guidance"}, "cues: guidance=4"},
        // Ties keep the order guidance, facility, resource.
        {"poison control hotline", "", {"guidance", "resource"}, "cues: guidance=2, resource=2"},
        {"", "", {"guidance"}, "cues: guidance=2"},
        {"   ", "Paris", {"guidance", "facility"}, "cues: guidance=2, facility=2"},
        // Matches do not overlap: "what should" takes the "should" that "should i" needs.
        {"where is the nearest hospital, what should I do? call the 988 hotline",
         "",
         {"facility", "guidance", "resource"},
         "cues: facility=5, guidance=3, resource=2"},
        {"take me to the E.R.", "", {"facility", "guidance"}, "cues: facility=3, guidance=2"},
        {"error in my kit list", "", {"guidance", "resource"}, "cues: guidance=2, resource=1"},
        // Word boundaries know accented letters: "éstep" is one word, not a cue.
        {"éstep", "", {"guidance"}, "cues: guidance=2"},
        {"é steps", "", {"guidance"}, "cues: guidance=3"},
        // Broken UTF-8 does not hide the cues around it.
        {"how to \xff\xfe splint", "", {"guidance"}, "cues: guidance=4"},
    };
    for (const RouteCase& c : cases) {
        const Route plan = route(c.need, c.location);
        EXPECT_EQ(plan.lanes, c.lanes) << c.need;
        EXPECT_EQ(plan.reason, c.reason) << c.need;
        const std::vector<std::size_t> quotas = {3, 2, 1};
        EXPECT_EQ(plan.weights,
                  std::vector<std::size_t>(quotas.begin(), quotas.begin() + c.lanes.size()))
            << c.need;
    }
}

// Rows {"memory_id": "G1"}, {"memory_id": "G2"} ... for a lane.
std::vector<Json> ranked(const std::string& prefix, int count) {
    std::vector<Json> rows;
    for (int i = 1; i <= count; ++i)
        rows.push_back(Json{{"memory_id", prefix + std::to_string(i)}});
    return rows;
}

// "G1/guidance F1/facility ..." of a merged answer.
std::string order_of(const std::vector<Json>& merged) {
    std::string order;
    for (const Json& row : merged) {
        if (!order.empty()) order += ' ';
        const auto id = row.find("memory_id");
        order += id != row.end() && id->is_string() ? id->get<std::string>() : "-";
        order += "/" + row.at("lane").get<std::string>();
    }
    return order;
}

const std::map<std::string, std::vector<Json>> FULL_LANES = {
    {"guidance", ranked("G", 10)}, {"facility", ranked("F", 10)}, {"resource", ranked("R", 10)}};

TEST(IntentRouter, InterleavesHeadThenOnePerLaneThenQuotas) {
    const Route facility_first{{"facility", "guidance"}, {3, 2}, ""};
    const Route three_lanes{{"guidance", "facility", "resource"}, {3, 2, 1}, ""};
    const Route guidance_only{{"guidance"}, {3}, ""};
    const struct {
        const Route& plan;
        std::size_t k;
        std::string order;
    } cases[] = {
        {facility_first, 6,
         "F1/facility F2/facility F3/facility G1/guidance F4/facility F5/facility"},
        {three_lanes, 5, "G1/guidance G2/guidance F1/facility R1/resource G3/guidance"},
        // The answer stops at k even in the middle of a lane's quota.
        {three_lanes, 10,
         "G1/guidance G2/guidance G3/guidance F1/facility R1/resource G4/guidance G5/guidance "
         "G6/guidance F2/facility F3/facility"},
        {facility_first, 1, "F1/facility"},
        {three_lanes, 1, "G1/guidance"},
        {three_lanes, 0, ""},
        {guidance_only, 4, "G1/guidance G2/guidance G3/guidance G4/guidance"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order_of(interleave(FULL_LANES, c.plan, c.k)), c.order) << c.k;
    }
}

TEST(IntentRouter, InterleaveSkipsRepeatedRecordsAndEndsWhenLanesRunOut) {
    const Route plan{{"guidance", "facility"}, {3, 2}, ""};
    const std::map<std::string, std::vector<Json>> lanes = {
        {"guidance",
         {Json{{"memory_id", "X"}}, Json{{"memory_id", "G2"}}, Json{{"memory_id", "G3"}}}},
        {"facility",
         {Json{{"memory_id", "X"}}, Json{{"memory_id", "F2"}}, Json{{"memory_id", "F3"}}}},
    };
    // The facility lane's X was already taken from guidance: the lane gives F2 in its place.
    // Then both lanes run out, short of k.
    EXPECT_EQ(order_of(interleave(lanes, plan, 10)),
              "X/guidance G2/guidance G3/guidance F2/facility F3/facility");
}

TEST(IntentRouter, InterleaveNeverDropsRecordsWithoutId) {
    const Route plan{{"facility", "resource"}, {3, 2}, ""};
    const Json unnamed = {{"name", "Shelter"}, {"lane", "stale"}};
    const std::map<std::string, std::vector<Json>> lanes = {
        {"facility", {unnamed, Json{{"memory_id", nullptr}, {"name", "Shelter"}}}},
        {"resource", {unnamed}},
    };
    const std::vector<Json> merged = interleave(lanes, plan, 5);
    EXPECT_EQ(order_of(merged), "-/facility -/facility -/resource");
    EXPECT_EQ(merged[0], (Json{{"name", "Shelter"}, {"lane", "facility"}}));
}

TEST(IntentRouter, InterleaveTreatsMissingLaneAsEmpty) {
    const Route plan{{"facility", "guidance"}, {3, 2}, ""};
    const std::map<std::string, std::vector<Json>> lanes = {{"guidance", ranked("G", 5)}};
    EXPECT_EQ(order_of(interleave(lanes, plan, 3)), "G1/guidance G2/guidance G3/guidance");
}

}  // namespace
}  // namespace calvadi::emergency
