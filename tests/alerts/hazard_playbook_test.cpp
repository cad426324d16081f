#include "alerts/hazard_playbook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace calvadi::alerts {
namespace {

Json alert(const std::string& event, const std::string& category = "Met") {
    return {{"id", "a1"}, {"source", "nws"}, {"category", category}, {"event", event}};
}

std::vector<std::string> doc_paths(const Json& binding) {
    std::vector<std::string> paths;
    for (const Json& entry : binding["guidance"]) paths.push_back(entry["doc_path"]);
    return paths;
}

TEST(HazardPlaybook, EventNeedlesThenCategoryThenGeneric) {
    struct Case {
        Json alert;
        std::string label;
    };
    const std::vector<Case> cases = {
        // The narrower hazard is walked first, and needles match in any case.
        {alert("Flash Flood Warning"), "Flash flood"},
        {alert("Flood Watch"), "Flood"},
        {alert("Coastal Flood Advisory"), "Flood"},
        // A smoke advisory is about the air; other smoke and a red flag are fire weather.
        {alert("Dense Smoke Advisory"), "Air quality"},
        {alert("Red Flag Warning", "Fire"), "Wildfire"},
        {alert("Smoke Warning"), "Wildfire"},
        // Stems match inside longer words.
        {alert("Volcanic Ash Advisory", "Geo"), "Volcanic activity"},
        {alert("Radiological Hazard Warning", "CBRNE"), "Hazardous material"},
        {alert("Evacuation Immediate", "Safety"), "Civil emergency"},
        {alert("Drinking water contamination", "Health"), "Water safety"},
        // A needle outranks the category; the category decides only when no needle matches.
        {alert("Tornado Warning", "Geo"), "Tornado"},
        {alert("Ground shaking report", "Geo"), "Earthquake"},
        {alert("Ground shaking report", "Met"), "Emergency"},
        {alert("Anything", "Infra"), "Infrastructure"},
        {alert("", "Other"), "Emergency"},
        {Json{{"category", "Health"}}, "Water safety"},
        {Json{{"event", 42}, {"category", "Env"}}, "Emergency"},
        {Json::array(), "Emergency"},
        // Event names as they appear in CAP alerts from NWS, USGS, IPAWS, Environment Canada
        // and the warning centres.
        {alert("SEVERE THUNDERSTORM"), "Severe storm"},
        {alert("Earthquake", "Geo"), "Earthquake"},
        {alert("Tsunami Warning", "Geo"), "Tsunami"},
        {alert("Tsunami Cancellation", "Geo"), "Tsunami"},
        {alert("Flood Warning"), "Flood"},
        {alert("Flash Flood Watch"), "Flash flood"},
        {alert("Blizzard Warning"), "Winter storm"},
        {alert("snowfall"), "Winter storm"},
        {alert("Civil Emergency Message", "Safety"), "Civil emergency"},
        {alert("Homeland Security Advisory System Update", "Security"), "Civil emergency"},
        {alert("Child Abduction", "Rescue"), "Emergency"},
        {alert("Required Monthly Test", "Safety"), "Emergency"},
        {alert("Administrative Message/Follow up Statement", "Other"), "Emergency"},
        {alert("Storm"), "Emergency"},
        // Only a severe thunderstorm names a needle; a plain one and the French name do not.
        {alert("thunderstorm"), "Emergency"},
        {alert("orages"), "Emergency"},
        // IPAWS files a police search as a Geo "Local Area Emergency": the category decides.
        {alert("Local Area Emergency", "Geo"), "Earthquake"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(playbook_for(c.alert).label, c.label) << json::write_utf8(c.alert);
    }
}

// The CAP samples shipped with the tests, read as they are: every info block's event and
// category picks the expected playbook.
TEST(HazardPlaybook, CapSampleEvents) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> samples = {
        {"sample_thunderstorm.cap", {"Severe storm"}},
        {"sample_earthquake.cap", {"Earthquake"}},
        {"sample_canada.cap", {"Emergency", "Emergency"}},  // "thunderstorm", "orages"
    };
    for (const auto& [file, labels] : samples) {
        pugi::xml_document doc;
        const auto path = std::string(CALVADI_SOURCE_DIR) + "/tests/fixtures/alerts/" + file;
        ASSERT_TRUE(doc.load_file(path.c_str())) << path;
        std::vector<std::string> found;
        for (const auto& info : doc.child("alert").children("info")) {
            const Json record = {{"event", info.child_value("event")},
                                 {"category", info.child_value("category")}};
            found.emplace_back(playbook_for(record).label);
        }
        EXPECT_EQ(found, labels) << file;
    }
}

TEST(HazardPlaybook, InstructionPassedOnWordForWordAndCredited) {
    const auto index = testing::default_corpus_index();
    const std::string words = "TAKE COVER NOW! Move to a basement or an interior room.";

    Json nws = alert("Tornado Warning");
    nws["instruction"] = "  " + words + "\n";
    const Json bound = alerts::bind(*index, nws);
    EXPECT_EQ(bound["instruction"], words);
    EXPECT_EQ(bound["instruction_source"], "National Weather Service");

    struct Case {
        Json source;
        std::string credit;
    };
    const std::vector<Case> sources = {
        {"usgs", "USGS"},
        {"statetravel", "U.S. State Department"},
        {"usembassy", "U.S. Embassy"},
        {"fcdo", "UK Foreign Office (FCDO)"},
        {"metservice", "metservice"},
        {"NWS", "NWS"},  // codes are exact
    };
    for (const Case& c : sources) {
        Json other = nws;
        other["source"] = c.source;
        EXPECT_EQ(alerts::bind(*index, other)["instruction_source"], c.credit) << c.source;
    }

    // Without an instruction the binding adds none of its own, and no credit.
    for (const Json& instruction : {Json(), Json(""), Json(" \t\n"), Json(7)}) {
        Json plain = alert("Tornado Warning");
        if (!instruction.is_null()) plain["instruction"] = instruction;
        const Json result = alerts::bind(*index, plain);
        EXPECT_FALSE(result.contains("instruction")) << instruction;
        EXPECT_FALSE(result.contains("instruction_source")) << instruction;
    }
}

Json record(const std::string& id, const std::string& kind, Json fields) {
    fields["memory_id"] = id;
    fields["kind"] = kind;
    fields["text"] = "tornado shelter take cover interior room basement";
    return fields;
}

// Only guidance is looked up: places that match the hazard's words as well as a guide are never
// attached to a warning, even when there are fewer guides than places.
TEST(HazardPlaybook, GuidanceOnlyNeverFacilities) {
    const Json guide = record("g1", "guidance",
                              {{"title", "Take cover"},
                               {"topic", "Tornadoes"},
                               {"doc_path", "disasters/tornado.html"},
                               {"heading_id", "take-cover"},
                               {"source", "Calvadi guidance library"}});
    Json shelter = record("s2", "shelter", {{"name", "Evacuation centre"}});
    shelter["text"] = "evacuation shelter power outage warming centre chemical hurricane";
    const auto index = testing::index_of({
        record("s1", "shelter", {{"name", "County Storm Shelter"}}),
        record("h1", "hospital", {{"name", "General Hospital"}}),
        record("r1", "resource", {{"name", "Storm hotline"}}),
        shelter,
        guide,
    });
    const Json entry = {{"title", "Take cover"},
                        {"topic", "Tornadoes"},
                        {"doc_path", "disasters/tornado.html"},
                        {"heading_id", "take-cover"},
                        {"source", "Calvadi guidance library"}};
    // Hazards whose words also read as a request for a place to go.
    for (const char* event : {"Tornado Warning", "Evacuation Immediate", "Power Outage",
                              "Chemical Release", "Hurricane Warning"}) {
        EXPECT_EQ(alerts::bind(*index, alert(event))["guidance"], Json::array({entry})) << event;
    }

    // An index with no guide at all still binds the alert.
    const auto places_only = testing::index_of({index->record(0), index->record(1)});
    const Json empty = alerts::bind(*places_only, alert("Tornado Warning"));
    EXPECT_EQ(empty["playbook"], "Tornado");
    EXPECT_EQ(empty["guidance"], Json::array());
}

TEST(HazardPlaybook, GuideTitleFallsBackToNameThenLabel) {
    const auto index = testing::index_of({
        record("g1", "guidance", {{"doc_path", "a.html"}, {"title", "By title"}, {"name", "x"}}),
        record("g2", "guidance", {{"doc_path", "b.html"}, {"name", "By name"}, {"label", "z"}}),
        record("g3", "guidance", {{"doc_path", "c.html"}, {"label", "By label"}}),
    });
    const Json bound = alerts::bind(*index, alert("Tornado Warning"));
    std::vector<std::string> titles;
    for (const Json& entry : bound["guidance"]) {
        titles.push_back(entry["title"]);
        EXPECT_EQ(entry.size(), 5U) << entry;  // title, topic, doc_path, heading_id, source
    }
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"By label", "By name", "By title"}));
}

// On the shipped library every hazard finds its own document among its three guides, and
// nearly always first.
TEST(HazardPlaybook, EachHazardFindsItsOwnGuideOnTheDefaultCorpus) {
    struct Case {
        Json alert;
        std::string label;
        std::string document;
    };
    const std::vector<Case> cases = {
        {alert("Tornado Warning"), "Tornado", "disasters/tornado.html"},
        {alert("Hurricane Warning"), "Hurricane", "disasters/hurricane-storm-surge.html"},
        {alert("Tsunami Warning", "Geo"), "Tsunami", "disasters/tsunami.html"},
        {alert("Flash Flood Warning"), "Flash flood", "disasters/flash-flood.html"},
        {alert("Flood Warning"), "Flood", "disasters/flood.html"},
        {alert("Fire Warning", "Fire"), "Wildfire", "disasters/wildfire.html"},
        {alert("Earthquake", "Geo"), "Earthquake", "disasters/earthquake.html"},
        {alert("Volcano Warning", "Geo"), "Volcanic activity", "disasters/volcanic-ash.html"},
        {alert("Excessive Heat Warning"), "Extreme heat", "disasters/extreme-heat.html"},
        {alert("Extreme Cold Warning"), "Extreme cold", "disasters/extreme-cold.html"},
        {alert("Winter Storm Warning"), "Winter storm", "disasters/winter-storm.html"},
        {alert("Severe Thunderstorm Warning"), "Severe storm",
         "disasters/severe-storm-lightning.html"},
        {alert("Dust Storm Warning"), "Dust storm", "disasters/dust-storm.html"},
        {alert("Chemical Hazard Warning", "CBRNE"), "Hazardous material",
         "disasters/hazmat-shelter-in-place.html"},
        {alert("Boil Water Advisory", "Health"), "Water safety",
         "disasters/safe-drinking-water.html"},
        {alert("Travel Advisory", "Safety"), "Travel advisory", "disasters/travel-advisories.html"},
        {alert("Evacuation Immediate", "Safety"), "Civil emergency",
         "disasters/evacuation-civil-emergencies.html"},
        {alert("Power Outage Advisory", "Infra"), "Infrastructure", "disasters/power-outage.html"},
        {alert("Air Quality Alert", "Env"), "Air quality", "disasters/air-quality-smoke.html"},
    };
    const auto index = testing::default_corpus_index();
    std::size_t first = 0;
    for (const Case& c : cases) {
        const Json bound = alerts::bind(*index, c.alert);
        EXPECT_EQ(bound["playbook"], c.label);
        const std::vector<std::string> paths = doc_paths(bound);
        EXPECT_EQ(paths.size(), PLAYBOOK_GUIDES) << c.label;
        EXPECT_NE(std::find(paths.begin(), paths.end(), c.document), paths.end())
            << c.label << " guides: " << json::write_utf8(paths);
        if (!paths.empty() && paths[0] == c.document) {
            ++first;
        } else {
            std::cout << c.label << " leads with " << json::write_utf8(paths) << "\n";
        }
    }
    std::cout << "own guide first for " << first << " of " << cases.size() << " hazards\n";
    EXPECT_GE(first, 17U);
}

}  // namespace
}  // namespace calvadi::alerts
