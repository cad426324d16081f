// Alert envelopes built from real CAP documents, so that the stand-in alert service sends the
// event names, vocabularies, texts and areas that upstream sources really issue.
//
// A CAP alert's first info block maps onto the envelope: its category, event, severity, urgency,
// certainty, headline and instruction as they stand; the area's first polygon as the polygon and
// its bounds as the bbox, or for a circle the circle's bounds and no polygon; the sender as the
// source code. The times are moved to the present: issued is now, expires is issued plus the
// alert's own validity (at least an hour), both written in the CAP document's UTC offset.
//
//   CapAlert alert = read_cap_alert(dir / "sample_thunderstorm.cap");
//   Json envelope = envelope_from_cap(alert, "US", 7, std::chrono::system_clock::now());
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace calvadi::testing {

struct CapAlert {
    std::string identifier;
    std::string sender;
    std::string category;
    std::string event;
    std::string severity;
    std::string urgency;
    std::string certainty;
    std::string headline;
    std::string instruction;  // empty when the alert has none
    std::chrono::seconds validity{0};
    int utc_offset_minutes = 0;                  // of the alert's sent time
    std::vector<std::array<double, 2>> polygon;  // [lat, lon] points; empty for a circle
    std::array<double, 4> bbox{};                // min_lat, min_lon, max_lat, max_lon
};

// Reads a CAP 1.1 or 1.2 document; throws std::runtime_error when it lacks what an envelope
// needs (an info block with the vocabularies, a sent time, a polygon or circle).
CapAlert read_cap_alert(const std::filesystem::path& file);
CapAlert parse_cap_alert(std::string_view document);

// The source code for a CAP sender: "nws", "usgs", "eccc", else the sender's mail domain or host.
std::string source_code(std::string_view sender);

// The envelope fields in their usual order; "id" is the CAP identifier and the sequence number.
json::Json envelope_from_cap(const CapAlert& alert, std::string_view region, std::int64_t seq,
                             std::chrono::system_clock::time_point now);

// "2025-06-01T05:00:00-07:00": the instant written in local time at that UTC offset.
std::string timestamp_with_offset(std::chrono::system_clock::time_point instant,
                                  int utc_offset_minutes);

}  // namespace calvadi::testing
