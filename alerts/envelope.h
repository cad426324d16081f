// Alert envelopes: the JSON object that describes one hazard warning, its validation into the
// normalised alert record the runtime keeps, the 1-5 display level, whether an alert is still in
// force and whether it covers a coordinate.
//
// parse() sees only bytes whose signature has already been checked; nothing here verifies.
//
//   Json record = calvadi::alerts::parse(envelope);   // throws InvalidEnvelope
//   if (is_active(record) && affects_point(record, 29.95, -90.07)) ...
#pragma once

#include <array>
#include <stdexcept>
#include <string_view>

#include "base/json_writer.h"

namespace calvadi::alerts {

using Json = json::Json;

// The vocabularies of CAP 1.2, plus the category Econ (economic instability).
inline constexpr std::array<std::string_view, 13> CATEGORIES = {
    "Geo", "Met",       "Safety", "Security", "Rescue", "Fire", "Health",
    "Env", "Transport", "Infra",  "CBRNE",    "Other",  "Econ"};
inline constexpr std::array<std::string_view, 5> SEVERITIES = {"Extreme", "Severe", "Moderate",
                                                               "Minor", "Unknown"};
inline constexpr std::array<std::string_view, 5> URGENCIES = {"Immediate", "Expected", "Future",
                                                              "Past", "Unknown"};
inline constexpr std::array<std::string_view, 5> CERTAINTIES = {"Observed", "Likely", "Possible",
                                                                "Unlikely", "Unknown"};
inline constexpr std::array<std::string_view, 2> RIGHTS = {"public-domain", "link-only"};

// A structurally invalid envelope. Callers drop the event; it is never shown.
class InvalidEnvelope : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Validates a decoded envelope and returns the normalised record: a copy of every field with
// _issued_ts, _expires_ts (epoch seconds), _bbox, _ring ([lat, lon] pairs or null) and _level.
Json parse(Json envelope);

// 1-5: the severity's base less the larger of the urgency and certainty penalties.
int display_level(const Json& envelope);

// Seconds until expiry, negative once expired; `now` is epoch seconds, the wall clock when left
// out. A record without _expires_ts has its `expires` parsed (and may throw InvalidEnvelope).
double seconds_remaining(const Json& envelope, double now);
double seconds_remaining(const Json& envelope);
bool is_active(const Json& envelope, double now);
bool is_active(const Json& envelope);

// Whether the alert covers the coordinate: inside the bbox (bounds inclusive) and, when there
// is a polygon, inside it by the even-odd rule. Polygons across the antimeridian are not
// handled. A record without _bbox has its `area` validated (and may throw InvalidEnvelope).
bool affects_point(const Json& envelope, double lat, double lon);

// The wall clock as epoch seconds.
double now_seconds();

// A coarse region code as alert records carry it in region_channel: two upper-case letters,
// optionally "-" and one to three upper-case letters or digits ("US", "US-CA").
bool is_region_code(std::string_view code);

}  // namespace calvadi::alerts
