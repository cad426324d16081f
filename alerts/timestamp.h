// Timestamps as alert envelopes and key certificates carry them: an ISO-8601 calendar date and
// time of day with a UTC offset, read as seconds since the Unix epoch.
//
//   double issued = calvadi::alerts::parse_timestamp(envelope["issued"], "issued");
//   // "2025-06-01T14:00:00.25+02:00" -> 1748779200.25; throws InvalidTimestamp
#pragma once

#include <stdexcept>
#include <string_view>

#include "base/json_writer.h"

namespace calvadi::alerts {

// A timestamp that is missing, malformed or without an offset; the message starts with the
// field name so callers can pass it on unchanged.
class InvalidTimestamp : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Accepts "YYYY-MM-DD" followed by "T", "t" or a space and "HH:MM", optional ":SS" and a
// fraction of any length, then "Z", "z" or "+HH:MM"/"-HH:MM"; surrounding white space is ignored.
// Fractional seconds are kept. The instant must fall within the years 1 to 9999 in UTC.
double parse_timestamp(const json::Json& value, std::string_view field);

}  // namespace calvadi::alerts
