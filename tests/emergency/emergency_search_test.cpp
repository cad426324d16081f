#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "emergency/emergency_index.h"
#include "support/test_support.h"

namespace calvadi::emergency {
namespace {

using testing::index_of;

namespace fs = std::filesystem;
using json::Json;

// One degree of latitude on the search's sphere.
constexpr double KM_PER_DEGREE = 12742.0 / 2 * 3.14159265358979323846 / 180;
constexpr double LAT = 46.0;
constexpr double LON = -92.0;

Json place(Json record, double km_north, const char* precision = nullptr) {
    record["lat"] = LAT + km_north / KM_PER_DEGREE;
    record["lon"] = LON;
    if (precision != nullptr) record["geo_precision"] = precision;
    return record;
}

Json facility(const std::string& id, const std::string& kind, const std::string& text,
              Json extra = Json::object()) {
    Json r{{"memory_id", id}, {"kind", kind}, {"name", id}, {"text", text}};
    for (const auto& [key, value] : extra.items()) r[key] = value;
    return r;
}

std::vector<std::string> ids(const std::vector<Json>& results) {
    std::vector<std::string> out;
    for (const Json& r : results) out.push_back(r["memory_id"]);
    return out;
}

TEST(EmergencySearch, AnEmptyIndexAnswersEverythingWithNothing) {
    const auto index = index_of({});
    EXPECT_TRUE(index->search("stroke").empty());
    EXPECT_TRUE(index->nearest_coords(LAT, LON, 5, "").empty());
    const auto answer = index->query_ex("stroke", std::nullopt, "Duluth, MN");
    EXPECT_TRUE(answer.results.empty());
    EXPECT_EQ(answer.report["location_unplaceable"], true);
}

TEST(EmergencySearch, KindSearchRanksRicherRecordsFirstAndAddsScores) {
    const auto index = index_of({
        facility("close-but-thin", "hospital", "stroke stroke stroke", {{"phone", "1"}}),
        facility("shelter", "shelter", "stroke"),
        facility("rated", "hospital", "eye clinic glasses", {{"cms_rating", 4}}),
    });
    const auto results = index->search("stroke", 5, "hospital");
    EXPECT_EQ(ids(results), (std::vector<std::string>{"rated", "close-but-thin"}));
    EXPECT_EQ(results[0]["richness_tier"], 0);
    EXPECT_EQ(results[1]["richness_tier"], 2);
    const int hamming = results[1]["hamming"];
    EXPECT_DOUBLE_EQ(results[1]["confidence"].get<double>(),
                     std::round(pellix::distance_to_confidence(hamming) * 1000) / 1000);
    EXPECT_FALSE(index->record(0).contains("hamming"));  // stored records never change
}

TEST(EmergencySearch, PlaceFiltersMatchWholeWords) {
    const auto index = index_of({
        facility("indy", "hospital", "hospital", {{"city", "Indianapolis"}, {"country", "USA"}}),
        facility("delhi", "hospital", "hospital", {{"city", "New Delhi"}, {"country", "India"}}),
        facility("nyc", "hospital", "hospital", {{"city", "New York City"}, {"country", "USA"}}),
    });
    PlaceParts india;
    india.city = "india";
    EXPECT_TRUE(index->search("hospital", 5, "hospital", india).empty());
    PlaceParts new_york;
    new_york.city = " New York ";
    EXPECT_EQ(ids(index->search("hospital", 5, std::nullopt, new_york)),
              (std::vector<std::string>{"nyc"}));
    PlaceParts country;
    country.country = "india";
    EXPECT_EQ(ids(index->search("hospital", 5, "hospital", country)),
              (std::vector<std::string>{"delhi"}));
}

TEST(EmergencySearch, NearestOrdersByDistancePlusUncertainty) {
    const auto index = index_of({
        place(facility("city-centre", "hospital", "hospital"), 0.5, "city"),
        place(facility("street", "hospital", "hospital"), 1.1),
        place(facility("county", "hospital", "hospital"), 3.0, "county"),
        place(facility("vet", "veterinary", "animal hospital"), 0.1),
        facility("nowhere", "hospital", "hospital", {{"lat", "north"}, {"lon", 1}}),
    });
    const auto results = index->nearest_coords(LAT, LON, 5, "hospital");
    EXPECT_EQ(ids(results), (std::vector<std::string>{"street", "city-centre", "county"}));
    EXPECT_EQ(results[0]["distance_km"], 1.1);
    EXPECT_FALSE(results[0].contains("distance_max_km"));
    EXPECT_EQ(results[1]["distance_km"], 0.5);
    EXPECT_EQ(results[1]["distance_max_km"], 2.5);
    EXPECT_EQ(results[2]["distance_max_km"], 18.0);
    EXPECT_EQ(ids(index->nearest_coords(LAT, LON, 1, "")), (std::vector<std::string>{"vet"}));
}

TEST(EmergencySearch, NeedReRankKeepsTheThreeNearestAndAddsTheMostRelevant) {
    std::vector<Json> records;
    for (int km = 1; km <= 20; ++km) {
        const bool stroke_centre = km == 15 || km == 18;
        records.push_back(place(
            facility("h" + std::to_string(km), "hospital",
                     stroke_centre
                         ? "comprehensive stroke center, stroke thrombectomy"
                         : "general hospital outpatient surgery number " + std::to_string(km)),
            km));
    }
    const auto index = index_of(records);
    const auto results = index->nearest_coords(LAT, LON, 5, "hospital", "stroke");
    EXPECT_EQ(ids(results), (std::vector<std::string>{"h1", "h2", "h3", "h15", "h18"}));
    for (const Json& r : results) EXPECT_TRUE(r.contains("hamming")) << r.dump();
    // Without a need, or with a pool no larger than k, the nearest come as they are.
    EXPECT_EQ(ids(index->nearest_coords(LAT, LON, 3, "hospital")),
              (std::vector<std::string>{"h1", "h2", "h3"}));
    EXPECT_FALSE(index->nearest_coords(LAT, LON, 3, "hospital")[0].contains("hamming"));
}

TEST(EmergencySearch, LocatedQueriesReportHowThePlaceWasRead) {
    const auto index = index_of({
        facility("paris-fr", "hospital", "hospital emergency",
                 {{"city", "Paris"}, {"country", "France"}}),
        facility("paris-tx", "hospital", "hospital emergency",
                 {{"city", "Paris"}, {"state", "TX"}, {"country", "USA"}}),
        place(facility("shelter-far", "shelter", "emergency shelter"), 9.0),
        place(facility("shelter-near", "shelter", "emergency shelter"), 2.0),
        facility("bleeding", "guidance", "how to stop severe bleeding: apply firm pressure"),
    });

    const auto typed = index->query_ex("", std::nullopt, " 46.0 , -92.0 ");
    EXPECT_EQ(ids(typed.results), (std::vector<std::string>{"shelter-near", "shelter-far"}));
    EXPECT_EQ(typed.report["location_resolved"], true);
    EXPECT_EQ(typed.report["location_precision"], "coordinates");
    EXPECT_EQ(typed.report["location_coords"], Json::array({46.0, -92.0}));

    const auto paris = index->query_ex("hospital", "hospital", "Paris France");
    EXPECT_EQ(ids(paris.results), (std::vector<std::string>{"paris-fr"}));
    EXPECT_EQ(paris.report["location_precision"], "city+country match");
    EXPECT_EQ(paris.report["location_parts"], (Json{{"country", "france"}, {"city", "paris"}}));

    const auto state = index->query_ex("hospital", "hospital", "tx");
    EXPECT_EQ(ids(state.results), (std::vector<std::string>{"paris-tx"}));
    EXPECT_EQ(state.report["location_precision"], "state match");

    const auto nowhere = index->query_ex("hospital", "hospital", "Atlantis");
    EXPECT_EQ(nowhere.results.size(), 2U);  // unfiltered, but answered
    EXPECT_EQ(nowhere.report["location_resolved"], false);
    EXPECT_EQ(nowhere.report["location_unplaceable"], true);
    EXPECT_EQ(nowhere.report["location_warning"],
              "Could not determine where 'Atlantis' is — the facilities below are NOT filtered "
              "by location and may be far away. Say a city (and state or country) for nearby "
              "results.");

    const auto routed = index->query_ex("how to stop bleeding");
    EXPECT_EQ(routed.report["location_resolved"], nullptr);
    EXPECT_EQ(routed.report["routed_lanes"], Json::array({"guidance"}));
    EXPECT_EQ(routed.report["route_reason"], "cues: guidance=3");
    EXPECT_EQ(ids(routed.results), (std::vector<std::string>{"bleeding"}));
    EXPECT_EQ(routed.results[0]["lane"], "guidance");
}

TEST(EmergencySearch, CoordinatesOutOfRangeAreWarnedAboutNotReadAsAPlace) {
    // A corpus town named like the numbers typed must not be taken for them.
    const auto index = index_of({
        facility("numbered-town", "hospital", "hospital", {{"city", "91"}, {"country", "USA"}}),
        place(facility("elsewhere", "hospital", "hospital"), 3.0),
    });
    for (const char* typed : {"91, 181", " -91.5,0 ", "0 , 180.5"}) {
        const auto answer = index->query_ex("hospital", "hospital", typed);
        EXPECT_EQ(answer.results.size(), 2U) << typed;  // unfiltered, but answered
        EXPECT_EQ(answer.report["location_resolved"], false) << typed;
        EXPECT_EQ(answer.report["location_unplaceable"], true) << typed;
        EXPECT_FALSE(answer.report.contains("location_parts")) << typed;
        EXPECT_FALSE(answer.report.contains("location_coords")) << typed;
    }
    EXPECT_EQ(index->query_ex("hospital", "hospital", "91, 181").report["location_warning"],
              "'91, 181' looks like coordinates but is out of range (latitude runs from -90 to 90, "
              "longitude from -180 to 180) — the facilities below are NOT filtered by location "
              "and may be far away. Give the coordinates as latitude, longitude, or say a city "
              "(and state or country).");
    // The routed search without a kind answers the same way.
    EXPECT_EQ(index->query_ex("", std::nullopt, "91, 181").report["location_unplaceable"], true);
    // The town itself is still found by name.
    EXPECT_EQ(index->query_ex("hospital", "hospital", "91").report["location_precision"],
              "city match");
}

// A place filter that few rows pass is answered by gathering the rows that pass once the ranked
// order has been read a while; whichever way, the answer is the full order of the kind or lane
// with every other place left out.
TEST(EmergencySearch, RarePlacesGetTheFullOrderWithTheOtherPlacesLeftOut) {
    const char* kinds[] = {"hospital", "shelter", "emergency_resource", "veterinary"};
    const char* words[] = {"stroke", "burn", "flood", "poison", "dog", "heart", "trauma", "water"};
    std::mt19937 rng(3);
    std::vector<Json> records;
    for (int i = 0; i < 10000; ++i) {
        const std::string kind = kinds[i % 4];
        // A big city, a small one and a rare one; resource rows almost all in one country.
        Json extra{{"city", i % 997 == 5 ? "Ely" : i % 97 == 0 ? "Nome" : "Springfield"},
                   {"country", kind == "emergency_resource" && i % 1000 != 2 ? "USA" : "Canada"}};
        if (i % 5 == 0) extra["phone"] = "1";
        if (i % 11 == 0) extra["cms_rating"] = 3;
        const std::string text = std::string(words[rng() % 8]) + " " + words[rng() % 8];
        records.push_back(facility("r" + std::to_string(i), kind, text, extra));
    }
    const auto index = index_of(records);
    std::vector<PlaceParts> places(4);
    places[0].city = "Ely";
    places[1].city = "Nome";
    places[2].city = "Springfield";
    places[3].country = "Canada";
    // The first six results of `all` in `place`.
    const auto first_in = [](const std::vector<Json>& all, const PlaceParts& place) {
        std::vector<std::string> kept;
        for (const Json& r : all) {
            if ((place.city && r["city"] != *place.city) ||
                (place.country && r["country"] != *place.country))
                continue;
            if (kept.size() < 6) kept.push_back(r["memory_id"]);
        }
        return kept;
    };
    for (const char* need : {"stroke", "flood water", "dog"}) {
        for (const std::optional<std::string_view> kind :
             {std::optional<std::string_view>(), std::optional<std::string_view>("hospital"),
              std::optional<std::string_view>("emergency_resource")}) {
            const auto all = index->search(need, records.size(), kind);
            for (const PlaceParts& place : places) {
                EXPECT_EQ(ids(index->search(need, 6, kind, place)), first_in(all, place))
                    << need << " " << kind.value_or("-") << " " << place.to_json().dump();
            }
        }
        const std::vector<std::string> lanes = {"facility", "resource"};
        const auto all = index->search_lanes(need, records.size(), lanes);
        for (const PlaceParts& place : places) {
            const auto found = index->search_lanes(need, 6, lanes, place);
            for (const std::string& lane : lanes) {
                EXPECT_EQ(ids(found.at(lane)), first_in(all.at(lane), place))
                    << need << " " << lane << " " << place.to_json().dump();
            }
        }
    }
}

}  // namespace
}  // namespace calvadi::emergency
