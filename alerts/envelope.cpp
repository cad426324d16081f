/*
 * Validates a decoded alert envelope and turns it into the stored record. Missing required fields
 * are reported together; every other check throws InvalidEnvelope at the first failure. parse
 * appends computed fields (_issued_ts, _expires_ts, _bbox, _ring, _level). seconds_remaining and
 * affects_point use those fields and fall back to re-reading and re-validating the raw fields when
 * they are absent or malformed.
 */
#include "alerts/envelope.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alerts/timestamp.h"

namespace calvadi::alerts {
namespace {

// In the order the missing-fields message names them.
constexpr std::array<std::string_view, 14> REQUIRED_FIELDS = {
    "id",       "seq",     "issued",    "expires", "source",         "category", "event",
    "severity", "urgency", "certainty", "area",    "region_channel", "headline", "rights"};

using Ring = std::vector<std::pair<double, double>>;

// The covered area as numbers: min_lat, min_lon, max_lat, max_lon, and the polygon if any.
struct Area {
    std::array<double, 4> bbox{};
    std::optional<Ring> ring;
};

// Marked noreturn so that callers such as timestamp() need no return after calling it.
[[noreturn]] void fail(const std::string& message) { throw InvalidEnvelope(message); }

// An absent field yields a shared static null rather than throwing, so every check can treat "not
// there" and "null" the same way.
const Json& member(const Json& object, std::string_view name) {
    static const Json absent;
    const auto found = object.find(name);
    return found == object.end() ? absent : *found;
}

// Only null or an empty string counts as missing; 0, false or an empty array count as present.
bool is_missing(const Json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

bool is_within(double value, double low, double high) { return low <= value && value <= high; }

// Strings are shown raw and other values as their JSON text, so a numeric severity 3 reads '3'.
std::string quoted(const Json& value) {
    if (value.is_string()) return "'" + value.get<std::string>() + "'";
    return "'" + json::write_utf8(value) + "'";
}

template <std::size_t N>
bool is_member(const Json& value, const std::array<std::string_view, N>& vocabulary) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    // The match is exact and case-sensitive: "severe" does not match "Severe".
    return std::find(vocabulary.begin(), vocabulary.end(), text) != vocabulary.end();
}

template <std::size_t N>
void check_vocabulary(const Json& envelope, std::string_view field,
                      const std::array<std::string_view, N>& vocabulary) {
    const Json& value = member(envelope, field);
    // The error message lists the whole vocabulary, for example "rights: 'free' is not one of
    // ('public-domain', 'link-only')".
    if (is_member(value, vocabulary)) return;
    std::string members;
    for (const std::string_view word : vocabulary) {
        if (!members.empty()) members += ", ";
        members += "'" + std::string(word) + "'";
    }
    fail(std::string(field) + ": " + quoted(value) + " is not one of (" + members + ")");
}

// A JSON integer from 0 to 2^63 - 1: the sequence guard's mark is a signed 64-bit number, so a
// larger value could only be stored wrapped around.
bool is_valid_seq(const Json& seq) {
    // Unsigned values must not exceed INT64_MAX, and signed values must not be negative; a
    // non-integer number passes neither branch.
    if (seq.is_number_unsigned()) {
        return seq.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    return seq.is_number_integer() && seq.get<std::int64_t>() >= 0;
}

// Two upper-case letters, optionally "-" and one to three upper-case letters or digits.
bool is_region_value(const Json& value) {
    return value.is_string() && is_region_code(value.get_ref<const std::string&>());
}

double timestamp(const Json& envelope, std::string_view field) {
    try {
        // InvalidTimestamp is rethrown as InvalidEnvelope, so callers of parse need to catch only
        // one type.
        return parse_timestamp(member(envelope, field), field);
    } catch (const InvalidTimestamp& error) {
        fail(error.what());
    }
}

bool is_number_array(const Json& value, std::size_t size) {
    return value.is_array() && value.size() == size &&
           std::all_of(value.begin(), value.end(),
                       [](const Json& item) { return item.is_number(); });
}

Area validate_area(const Json& area) {
    if (!area.is_object()) fail("area: expected an object");
    const Json& bbox = member(area, "bbox");
    if (!is_number_array(bbox, 4)) fail("area.bbox: expected [min_lat, min_lon, max_lat, max_lon]");
    Area out;
    for (std::size_t i = 0; i < 4; ++i) out.bbox[i] = bbox[i].get<double>();
    const auto [min_lat, min_lon, max_lat, max_lon] = out.bbox;
    // Each bound is checked against the other, so an inverted box such as [10, 20, 5, 30] fails
    // because 10 > 5. Equal bounds pass, giving a box of a single latitude.
    if (!is_within(min_lat, -90, max_lat) || !is_within(max_lat, min_lat, 90)) {
        fail("area.bbox: latitudes out of range or inverted");
    }
    if (!is_within(min_lon, -180, max_lon) || !is_within(max_lon, min_lon, 180)) {
        fail("area.bbox: longitudes out of range or inverted");
    }

    const Json& polygon = member(area, "polygon");
    // The polygon is optional; when it is absent, coverage is decided by the bbox alone.
    if (polygon.is_null()) return out;
    // The ring is not closed explicitly; inside_ring joins the last point back to the first.
    if (!polygon.is_array() || polygon.size() < 3) {
        fail("area.polygon: expected at least 3 [lat, lon] points");
    }
    Ring ring;
    for (const Json& point : polygon) {
        if (!is_number_array(point, 2)) fail("area.polygon: every point must be [lat, lon]");
        const double lat = point[0].get<double>();
        const double lon = point[1].get<double>();
        if (!is_within(lat, -90, 90) || !is_within(lon, -180, 180)) {
            fail("area.polygon: point out of range");
        }
        ring.emplace_back(lat, lon);
    }
    out.ring = std::move(ring);
    return out;
}

void check_magnitude(const Json& envelope) {
    const Json& magnitude = member(envelope, "magnitude");
    if (magnitude.is_null()) return;
    // Only the shape is checked here; the value and unit themselves are not restricted.
    if (!magnitude.is_object() || !member(magnitude, "value").is_number() ||
        !member(magnitude, "unit").is_string()) {
        fail("magnitude: expected {value: number, unit: string}");
    }
}

// The area a record was normalised with, or nothing when it lacks well-formed computed fields.
std::optional<Area> computed_area(const Json& record) {
    const Json& bbox = member(record, "_bbox");
    const Json& ring = member(record, "_ring");
    // Any malformed computed field makes this return nothing, so affects_point re-validates the
    // raw area instead of trusting partial data.
    if (!is_number_array(bbox, 4) || !(ring.is_null() || ring.is_array())) return std::nullopt;
    Area out;
    for (std::size_t i = 0; i < 4; ++i) out.bbox[i] = bbox[i].get<double>();
    if (ring.is_null()) return out;
    Ring points;
    for (const Json& point : ring) {
        if (!is_number_array(point, 2)) return std::nullopt;
        points.emplace_back(point[0].get<double>(), point[1].get<double>());
    }
    out.ring = std::move(points);
    return out;
}

// Even-odd ray casting, latitude as the vertical axis.
bool inside_ring(const Ring& ring, double lat, double lon) {
    bool inside = false;
    // j starts at the last point, so the first edge tested is the closing edge. Edges that do not
    // cross the point's latitude, horizontal ones included, are skipped before the division.
    // Example: square (0,0),(0,10),(10,10),(10,0) and point (5,5): only the edge at longitude 10
    // lies east of lon 5, so there is one toggle and the point is inside.
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        const auto [lat_i, lon_i] = ring[i];
        const auto [lat_j, lon_j] = ring[j];
        if ((lat_i > lat) == (lat_j > lat)) continue;
        const double edge_lon = lon_i + (lon_j - lon_i) * (lat - lat_i) / (lat_j - lat_i);
        if (lon < edge_lon) inside = !inside;
    }
    return inside;
}

// scores[i] belongs to vocabulary[i]; a non-string or unknown value gets `otherwise`.
template <std::size_t N>
int rank(const Json& value, const std::array<std::string_view, N>& vocabulary,
         const std::array<int, N>& scores, int otherwise) {
    if (!value.is_string()) return otherwise;
    const std::string& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
        if (vocabulary[i] == text) return scores[i];
    }
    return otherwise;
}

}  // namespace

Json parse(Json envelope) {
    if (!envelope.is_object()) fail("expected a JSON object");
    std::string missing;
    // Every missing field is collected before failing, so one message names them all in
    // REQUIRED_FIELDS order.
    for (const std::string_view field : REQUIRED_FIELDS) {
        if (!is_missing(member(envelope, field))) continue;
        if (!missing.empty()) missing += ", ";
        missing += field;
    }
    if (!missing.empty()) fail("missing required field(s): " + missing);

    check_vocabulary(envelope, "category", CATEGORIES);
    check_vocabulary(envelope, "severity", SEVERITIES);
    check_vocabulary(envelope, "urgency", URGENCIES);
    check_vocabulary(envelope, "certainty", CERTAINTIES);
    check_vocabulary(envelope, "rights", RIGHTS);
    if (!is_valid_seq(member(envelope, "seq"))) fail("seq: expected a non-negative integer");
    const Json& region = member(envelope, "region_channel");
    if (!is_region_value(region)) {
        fail("region_channel: " + quoted(region) + " is not a coarse region code");
    }
    const double issued = timestamp(envelope, "issued");
    const double expires = timestamp(envelope, "expires");
    // Equal issued and expires times are accepted.
    if (expires < issued) fail("expires precedes issued");
    const Area area = validate_area(member(envelope, "area"));
    check_magnitude(envelope);

    // Computed before the move below, which leaves `envelope` unusable.
    const int level = display_level(envelope);
    Json record = std::move(envelope);
    record["_issued_ts"] = issued;
    record["_expires_ts"] = expires;
    record["_bbox"] = Json::array();
    for (const double edge : area.bbox) record["_bbox"].push_back(edge);
    record["_ring"] = nullptr;
    if (area.ring) {
        record["_ring"] = Json::array();
        // Each point is stored as a two-element [lat, lon] array, which is the shape computed_area
        // reads back.
        for (const auto& [lat, lon] : *area.ring) record["_ring"].push_back({lat, lon});
    }
    record["_level"] = level;
    return record;
}

// Example: Severe (4) with Expected urgency (0) and Possible certainty (1) gives 4 - 1 = 3. Minor
// (2) with Past urgency (2) gives 0, which is clamped to 1. A missing severity starts at 1.
int display_level(const Json& envelope) {
    const int base = rank(member(envelope, "severity"), SEVERITIES, {5, 4, 3, 2, 1}, 1);
    const int urgency = rank(member(envelope, "urgency"), URGENCIES, {0, 0, 1, 2, 1}, 1);
    const int certainty = rank(member(envelope, "certainty"), CERTAINTIES, {0, 0, 1, 2, 1}, 1);
    return std::clamp(base - std::max(urgency, certainty), 1, 5);
}

double seconds_remaining(const Json& envelope, double now) {
    const Json& computed = member(envelope, "_expires_ts");
    // A raw envelope without _expires_ts has its expires text parsed, which can throw
    // InvalidEnvelope.
    const double expires =
        computed.is_number() ? computed.get<double>() : timestamp(envelope, "expires");
    return expires - now;
}

double seconds_remaining(const Json& envelope) {
    return seconds_remaining(envelope, now_seconds());
}

// The check is strict, so an alert is no longer active at its exact expiry second.
bool is_active(const Json& envelope, double now) { return seconds_remaining(envelope, now) > 0; }

bool is_active(const Json& envelope) { return is_active(envelope, now_seconds()); }

bool affects_point(const Json& envelope, double lat, double lon) {
    std::optional<Area> area = computed_area(envelope);
    if (!area) area = validate_area(member(envelope, "area"));
    const auto [min_lat, min_lon, max_lat, max_lon] = area->bbox;
    // The bbox bounds are inclusive, and the bbox test runs first, so the polygon is tested only
    // for points inside the box.
    if (!is_within(lat, min_lat, max_lat) || !is_within(lon, min_lon, max_lon)) return false;
    return !area->ring || inside_ring(*area->ring, lat, lon);
}

bool is_region_code(std::string_view code) {
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto upper_or_digit = [&](char c) { return upper(c) || (c >= '0' && c <= '9'); };
    if (code.size() < 2 || !upper(code[0]) || !upper(code[1])) return false;
    if (code.size() == 2) return true;
    // "US" and "US-CA" pass; "US-" (3 characters), "US-ABCD" (7 characters) and lower-case "us"
    // fail.
    if (code.size() < 4 || code.size() > 6 || code[2] != '-') return false;
    return std::all_of(code.begin() + 3, code.end(), upper_or_digit);
}

double now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Fractional seconds are kept, so expiry comparisons work at sub-second resolution.
    return std::chrono::duration<double>(since_epoch).count();
}

}  // namespace calvadi::alerts
