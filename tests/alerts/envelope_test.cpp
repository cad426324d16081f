/*
 * Exercises parse, display_level, seconds_remaining, is_active and affects_point on envelopes
 * derived from one valid fixture. Each case is an Edit closure that edited applies to a fresh
 * copy. failure_of reduces parse to either the InvalidEnvelope message or "accepted", so tables of
 * cases can compare plain strings. Several checks run the same query on the parsed record and on
 * the raw envelope to show that both give one answer.
 */
#include "alerts/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace calvadi::alerts {
namespace {

using Edit = std::function<void(Json&)>;

// Issued at 12:00Z and expiring at 18:00+02:00, which is 16:00Z, the alert runs four hours; "note"
// is an extra field that parse must copy unchanged.
Json valid_envelope() {
    return Json::parse(R"({
        "id": "nws-1", "seq": 7, "issued": "2025-06-01T12:00:00Z",
        "expires": "2025-06-01T18:00:00+02:00", "source": "nws", "category": "Met",
        "event": "Tornado Warning", "severity": "Severe", "urgency": "Immediate",
        "certainty": "Observed", "area": {"bbox": [29, -91, 31, -89]}, "region_channel": "US-LA",
        "headline": "Tornado warning until 4 PM", "rights": "public-domain", "note": "kept"})");
}

// A new envelope per call keeps one case's edits from reaching the next.
Json edited(const Edit& edit) {
    Json envelope = valid_envelope();
    edit(envelope);
    return envelope;
}

Edit set(const char* field, Json value) {
    // The closure captures field and value by copy, since it runs after set has returned.
    return [=](Json& envelope) { envelope[field] = value; };
}

Edit set_area(Json area) {
    return [=](Json& envelope) { envelope["area"] = area; };
}

// Only InvalidEnvelope is caught; any other exception escapes and fails the case that called this.
std::string failure_of(const Json& envelope) {
    try {
        parse(envelope);
    } catch (const InvalidEnvelope& error) {
        return error.what();
    }
    return "accepted";
}

TEST(Envelope, ParseCopiesEveryFieldAndAddsTheComputedOnes) {
    const Json record = parse(valid_envelope());
    Json expected = valid_envelope();
    // Epoch seconds of the 12:00Z issue time; expiry adds four hours, since 18:00+02:00 is 16:00Z.
    expected["_issued_ts"] = 1748779200.0;
    expected["_expires_ts"] = 1748779200.0 + 4 * 3600;
    // The integer bbox entries must come back as doubles, which the float check below confirms.
    expected["_bbox"] = {29.0, -91.0, 31.0, -89.0};
    // Without a polygon the ring is null.
    expected["_ring"] = nullptr;
    expected["_level"] = 4;
    EXPECT_EQ(record, expected);
    EXPECT_EQ(record.dump(), expected.dump());  // same order: the envelope's fields first
    EXPECT_TRUE(record["_bbox"][0].is_number_float());

    // Polygon points keep their [lat, lon] order and become doubles in the ring.
    const Json with_polygon = parse(edited(set_area(
        {{"bbox", {29, -91, 31, -89}}, {"polygon", {{30, -90}, {30.5, -90}, {30, -89.5}}}})));
    EXPECT_EQ(with_polygon["_ring"], Json({{30.0, -90.0}, {30.5, -90.0}, {30.0, -89.5}}));
}

TEST(Envelope, RefusesEachFaultWithItsMessage) {
    // Shared by the severity case, whose message lists the whole vocabulary.
    const std::string severities = "('Extreme', 'Severe', 'Moderate', 'Minor', 'Unknown')";
    const struct {
        Edit edit;
        std::string message;
    } cases[] = {
        {[](Json& e) { e = Json::array({1}); }, "expected a JSON object"},
        {[](Json& e) {
             // seq is erased first, yet the message lists id before seq.
             e.erase("seq");
             e.erase("id");
         },
         "missing required field(s): id, seq"},
        {[](Json& e) {
             // Null and empty strings both count as missing; the message lists id, headline,
             // rights, which is neither the order of these edits nor alphabetical.
             e["rights"] = nullptr;
             e["headline"] = "";
             e["id"] = "";
         },
         "missing required field(s): id, headline, rights"},
        // Vocabularies, in the order category, severity, urgency, certainty, rights.
        {set("severity", "Bad"), "severity: 'Bad' is not one of " + severities},
        {[](Json& e) {
             // Both severity and category are wrong, and only category, checked first, is
             // reported.
             e["severity"] = "Bad";
             e["category"] = "met";
         },
         "category: 'met' is not one of ('Geo', 'Met', 'Safety', 'Security', 'Rescue', 'Fire', "
         "'Health', 'Env', 'Transport', 'Infra', 'CBRNE', 'Other', 'Econ')"},
        {set("urgency", 3),
         "urgency: '3' is not one of ('Immediate', 'Expected', 'Future', 'Past', 'Unknown')"},
        {set("certainty", "observed"),
         "certainty: 'observed' is not one of ('Observed', 'Likely', 'Possible', 'Unlikely', "
         "'Unknown')"},
        {[](Json& e) {
             // A bad rights value is reported ahead of a negative seq, so the vocabularies are
             // checked before seq.
             e["rights"] = "cc-by";
             e["seq"] = -1;
         },
         "rights: 'cc-by' is not one of ('public-domain', 'link-only')"},
        // Sequence numbers: whole, not boolean, from 0 to 2^63 - 1.
        {set("seq", -1), "seq: expected a non-negative integer"},
        {set("seq", true), "seq: expected a non-negative integer"},
        {set("seq", 3.0), "seq: expected a non-negative integer"},
        {set("seq", "7"), "seq: expected a non-negative integer"},
        {set("seq", 9223372036854775808ULL), "seq: expected a non-negative integer"},
        {set("seq", 18446744073709551615ULL), "seq: expected a non-negative integer"},
        {set("seq", Json::parse("18446744073709551616")), "seq: expected a non-negative integer"},
        {set("region_channel", "us"), "region_channel: 'us' is not a coarse region code"},
        {set("region_channel", "USA"), "region_channel: 'USA' is not a coarse region code"},
        {set("region_channel", "US-CALI"), "region_channel: 'US-CALI' is not a coarse region code"},
        {set("region_channel", "US-"), "region_channel: 'US-' is not a coarse region code"},
        {set("region_channel", "US\n"), "region_channel: 'US\n' is not a coarse region code"},
        {set("region_channel", 12), "region_channel: '12' is not a coarse region code"},
        {set("issued", "2025-06-01T12:00:00"), "issued: timestamp must carry an offset"},
        {[](Json& e) {
             // With both timestamps unreadable, only issued is reported.
             e["issued"] = "then";
             e["expires"] = "soon";
         },
         "issued: unparseable timestamp 'then'"},
        {set("expires", "soon"), "expires: unparseable timestamp 'soon'"},
        {set("expires", "2025-06-01T11:59:59.9Z"), "expires precedes issued"},
        // Area: shape, then latitudes, then longitudes, then the polygon point by point.
        {set_area("x"), "area: expected an object"},
        {set_area(Json::array()), "area: expected an object"},
        {set_area({{"bbox", {29, -91, 31}}}),
         "area.bbox: expected [min_lat, min_lon, max_lat, max_lon]"},
        {set_area({{"bbox", {29, -91, 31, "-89"}}}),
         "area.bbox: expected [min_lat, min_lon, max_lat, max_lon]"},
        {set_area({{"bbox", {29, -91, 31, true}}}),
         "area.bbox: expected [min_lat, min_lon, max_lat, max_lon]"},
        {set_area({{"polygon", {{0, 0}, {1, 1}, {1, 0}}}}),
         "area.bbox: expected [min_lat, min_lon, max_lat, max_lon]"},
        {set_area({{"bbox", {31, -91, 29, -89}}}), "area.bbox: latitudes out of range or inverted"},
        {set_area({{"bbox", {-91, 181, 31, -89}}}),
         "area.bbox: latitudes out of range or inverted"},
        {set_area({{"bbox", {29, -89, 31, -91}}}),
         "area.bbox: longitudes out of range or inverted"},
        {set_area({{"bbox", {29, -181, 31, -89}}}),
         "area.bbox: longitudes out of range or inverted"},
        {set_area({{"bbox", {29, -91, 31, -89}}, {"polygon", {{30, -90}, {30, -89}}}}),
         "area.polygon: expected at least 3 [lat, lon] points"},
        {set_area({{"bbox", {29, -91, 31, -89}}, {"polygon", "x"}}),
         "area.polygon: expected at least 3 [lat, lon] points"},
        {set_area({{"bbox", {29, -91, 31, -89}},
                   {"polygon", {{30, -90}, Json::array({30}), {31, -89}}}}),
         "area.polygon: every point must be [lat, lon]"},
        {set_area({{"bbox", {29, -91, 31, -89}}, {"polygon", {{30, -90}, {30, -89}, {"31", -89}}}}),
         "area.polygon: every point must be [lat, lon]"},
        {set_area({{"bbox", {29, -91, 31, -89}},
                   {"polygon", {{91, -90}, Json::array({30}), {31, -89}}}}),
         "area.polygon: point out of range"},
        {set_area({{"bbox", {29, -91, 31, -89}},
                   {"polygon", {{30, -90}, {30, 180.5}, Json::array({31})}}}),
         "area.polygon: point out of range"},
        {set("magnitude", 5), "magnitude: expected {value: number, unit: string}"},
        {set("magnitude", {{"value", "5"}, {"unit", "Mw"}}),
         "magnitude: expected {value: number, unit: string}"},
        {set("magnitude", {{"value", 5}}), "magnitude: expected {value: number, unit: string}"},
    };
    // Each case must fail with exactly its message; the dump shows the edited envelope when it
    // does not.
    for (const auto& c : cases) {
        const Json envelope = edited(c.edit);
        EXPECT_EQ(failure_of(envelope), c.message) << envelope.dump();
    }
}

TEST(Envelope, AcceptsTheBoundaryForms) {
    // Each edit sits just inside a rule refused above: seq 0 and 2^63 - 1, a two-letter region or
    // one with a short suffix, an expiry equal to the issue time, and a polygon reaching outside
    // its bbox.
    const Edit accepted[] = {
        set("seq", 0),
        set("seq", 9223372036854775807LL),
        set("region_channel", "US"),
        set("region_channel", "FR-75A"),
        set("region_channel", "GB-1"),
        set("expires", "2025-06-01T14:00:00+02:00"),  // the instant of issued
        set("id", 0),                                 // zero is present
        set("magnitude", nullptr),
        set("magnitude", {{"value", 5.8}, {"unit", "Mw"}}),
        set_area({{"bbox", {-90, -180, 90, 180}}, {"polygon", nullptr}}),
        // A triangle reaching past its bbox.
        set_area({{"bbox", {29, -91, 31, -89}}, {"polygon", {{0, 0}, {60, 0}, {0, 60}}}}),
    };
    for (const Edit& edit : accepted) {
        const Json envelope = edited(edit);
        EXPECT_EQ(failure_of(envelope), "accepted") << envelope.dump();
    }
}

TEST(Envelope, DisplayLevelTakesTheLargerPenalty) {
    // Extreme, Immediate, Observed gives 5, while Extreme, Future, Unlikely gives 3 and Severe,
    // Past, Observed gives 2. Values outside the vocabularies, such as "Bogus", 42 or null, still
    // yield a level instead of an error.
    const struct {
        Json severity, urgency, certainty;
        int level;
    } cases[] = {
        {"Severe", "Future", "Possible", 3},   {"Extreme", "Immediate", "Observed", 5},
        {"Minor", "Past", "Unlikely", 1},      {"Moderate", "Expected", "Likely", 3},
        {"Extreme", "Future", "Unlikely", 3},  {"Severe", "Past", "Observed", 2},
        {"Unknown", "Unknown", "Unknown", 1},  {"Extreme", "Unknown", "Observed", 4},
        {"Bogus", "Immediate", "Observed", 1}, {"Extreme", 42, nullptr, 4},
    };
    for (const auto& c : cases) {
        // display_level gets only these three fields, without parsing first.
        const Json envelope = {
            {"severity", c.severity}, {"urgency", c.urgency}, {"certainty", c.certainty}};
        EXPECT_EQ(display_level(envelope), c.level) << envelope.dump();
    }
}

TEST(Envelope, ActiveStrictlyBeforeExpiry) {
    const Json record = parse(valid_envelope());
    // The 16:00Z expiry in epoch seconds, as computed by parse.
    const double expires = record["_expires_ts"].get<double>();
    EXPECT_DOUBLE_EQ(seconds_remaining(record, expires - 90), 90);
    // Half a second before expiry the alert is active; at the expiry instant itself it is not.
    EXPECT_TRUE(is_active(record, expires - 0.5));
    EXPECT_FALSE(is_active(record, expires));
    // After expiry the remaining time goes negative rather than stopping at zero.
    EXPECT_DOUBLE_EQ(seconds_remaining(record, expires + 1), -1);

    // The raw envelope gives the same answers from its text.
    EXPECT_DOUBLE_EQ(seconds_remaining(valid_envelope(), expires - 90), 90);
    // Issued and expiring at the same instant: never in force.
    const Json instant = parse(edited(set("expires", "2025-06-01T12:00:00Z")));
    // Checked at its own issue time, an alert that expires the instant it is issued is inactive.
    EXPECT_FALSE(is_active(instant, instant["_issued_ts"].get<double>()));

    // Without a time argument, a far-future expiry counts as active and the fixture's expiry as
    // past.
    EXPECT_TRUE(is_active(edited(set("expires", "2999-01-01T00:00:00Z"))));
    EXPECT_FALSE(is_active(valid_envelope()));
    // An expiry without an offset makes the raw form throw, but once _expires_ts is present it is
    // used instead of the text.
    Json raw = edited(set("expires", "2025-06-01T18:00:00"));
    EXPECT_THROW(seconds_remaining(raw, 0), InvalidEnvelope);
    raw["_expires_ts"] = expires;
    EXPECT_DOUBLE_EQ(seconds_remaining(raw, expires), 0);
}

TEST(Envelope, CoverageNeedsTheBboxThenThePolygon) {
    // A U shape open to the north: its notch (lat 3-10, lon 3-7) is outside.
    const Json u_shape = {
        {"bbox", {0, 0, 10, 10}},
        {"polygon", {{0, 0}, {10, 0}, {10, 3}, {3, 3}, {3, 7}, {10, 7}, {10, 10}, {0, 10}}}};
    // This bbox covers only lat and lon 0 to 5, one corner of the triangle.
    const Json triangle = {{"bbox", {0, 0, 5, 5}}, {"polygon", {{0, 0}, {20, 0}, {0, 20}}}};
    const Json no_polygon = {{"bbox", {29, -91, 31, -89}}};
    const struct {
        Json area;
        double lat, lon;
        bool covered;
    } cases[] = {
        {no_polygon, 29, -91, true},  // on the boundary
        {no_polygon, 31, -89, true},     {no_polygon, 30, -88.99, false},
        {no_polygon, 28.99, -90, false}, {u_shape, 5, 1, true},
        {u_shape, 1, 5, true},           {u_shape, 5, 5, false},
        {u_shape, 9, 8.5, true},         {triangle, 4, 4, true},
        {triangle, 8, 1, false},  // inside the triangle, outside its bbox
    };
    // Bbox edges count as covered, so (29, -91) is inside. (8, 1) lies in the triangle but outside
    // its bbox and is not covered, so the bbox must hold before the polygon counts. (5, 5) falls
    // in the U's notch, while (9, 8.5) is in its right arm.
    for (const auto& c : cases) {
        const Json envelope = edited(set_area(c.area));
        EXPECT_EQ(affects_point(parse(envelope), c.lat, c.lon), c.covered)
            << c.area.dump() << " " << c.lat << "," << c.lon;
        EXPECT_EQ(affects_point(envelope, c.lat, c.lon), c.covered) << "raw " << c.area.dump();
    }
    // A raw envelope with an inverted bbox makes affects_point throw instead of answering false.
    EXPECT_THROW(affects_point(edited(set_area({{"bbox", {31, 0, 29, 1}}})), 30, 0.5),
                 InvalidEnvelope);
}

}  // namespace
}  // namespace calvadi::alerts
