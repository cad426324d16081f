/*
 * Reads CAP alert documents into CapAlert records and turns them into the JSON envelopes the
 * service signs and publishes. parse_cap_alert takes the identifier and info vocabulary and keeps
 * the UTC offset of the sent time. It derives a validity from sent and expires with a one-hour
 * floor, and a bounding box from the first non-empty polygon, otherwise from the circle.
 * envelope_from_cap then dates the event from the given now in that same offset, and derives a
 * source code and a rights label from the sender. Each parse problem it checks throws a
 * runtime_error beginning "CAP document:".
 */
#include "support/signed_alert_service/cap_envelopes.h"

#include <date/date.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <pugixml.hpp>
#include <stdexcept>

#include "alerts/timestamp.h"
#include "base/files.h"
#include "base/text.h"

namespace calvadi::testing {
namespace {

// Kilometres in one degree of latitude; circle_bounds scales it by cos(latitude) for a degree of
// longitude.
constexpr double KM_PER_DEGREE = 111.32;
// CAP documents from before a service went live expire within minutes; the stand-in's alerts
// stay in force for the length of a test.
constexpr std::chrono::seconds LEAST_VALIDITY{3600};

std::runtime_error bad_cap(const std::string& why) {
    return std::runtime_error("CAP document: " + why);
}

std::string child_text(const pugi::xml_node& node, const char* name) {
    return std::string(trim(node.child(name).text().as_string()));
}

// Splits on spaces, tabs, CR and LF; runs of separators yield no empty words, and the views point
// into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto begin = text.find_first_not_of(" \t\r\n", start);
        if (begin == std::string_view::npos) break;
        const auto end = std::min(text.find_first_of(" \t\r\n", begin), text.size());
        found.push_back(text.substr(begin, end - begin));
        start = end;
    }
    return found;
}

double number(std::string_view text) {
    const auto value = parse_decimal_number(text);
    if (!value) throw bad_cap("'" + std::string(text) + "' is not a number");
    return *value;
}

// "38.47,-120.14": a point as CAP writes it.
std::array<double, 2> parse_point(std::string_view pair) {
    const auto comma = pair.find(',');
    if (comma == std::string_view::npos) throw bad_cap("point without a comma");
    return {number(pair.substr(0, comma)), number(pair.substr(comma + 1))};
}

// Each word is one "lat,lon" pair; a closing point that repeats the first counts toward the three.
std::vector<std::array<double, 2>> parse_polygon(std::string_view text) {
    std::vector<std::array<double, 2>> points;
    for (const auto& pair : words(text)) points.push_back(parse_point(pair));
    if (points.size() < 3) throw bad_cap("polygon of fewer than 3 points");
    return points;
}

std::array<double, 4> bounds_of(const std::vector<std::array<double, 2>>& points) {
    // The box is {min lat, min lon, max lat, max lon}, started inverted so the first point sets
    // all four.
    std::array<double, 4> box = {90, 180, -90, -180};
    for (const auto& [lat, lon] : points) {
        box[0] = std::min(box[0], lat);
        box[1] = std::min(box[1], lon);
        box[2] = std::max(box[2], lat);
        box[3] = std::max(box[3], lon);
    }
    return box;
}

// "-16.053,-173.274 25.0": centre and radius in kilometres.
std::array<double, 4> circle_bounds(std::string_view text) {
    const auto parts = words(text);
    if (parts.size() != 2) throw bad_cap("circle is not a centre and a radius");
    const auto [lat, lon] = parse_point(parts[0]);
    const double radius_km = number(parts[1]);
    // For "-16.053,-173.274 25.0": dlat = 25 / 111.32 ≈ 0.2246 and cos(-16.053°) ≈ 0.961, so dlon
    // ≈ 0.2337, giving about {-16.278, -173.508, -15.828, -173.040}. The 0.01 floor stops a
    // division by zero at a pole; results are clamped, not wrapped across the antimeridian.
    const double dlat = radius_km / KM_PER_DEGREE;
    const double dlon =
        radius_km / (KM_PER_DEGREE * std::max(0.01, std::cos(lat * std::numbers::pi / 180)));
    return {std::max(-90.0, lat - dlat), std::max(-180.0, lon - dlon), std::min(90.0, lat + dlat),
            std::min(180.0, lon + dlon)};
}

// The minutes of "+HH:MM" / "-HH:MM" / "Z" at the end of a CAP time.
int offset_minutes(std::string_view stamp) {
    // A trailing "Z" or "z" is offset 0; otherwise the last six characters must read ±HH:MM, so
    // "-05:30" gives -(5 * 60 + 30) = -330.
    if (!stamp.empty() && (stamp.back() == 'Z' || stamp.back() == 'z')) return 0;
    if (stamp.size() < 6) throw bad_cap("time without a UTC offset");
    const std::string_view tail = stamp.substr(stamp.size() - 6);
    if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') {
        throw bad_cap("time without a UTC offset");
    }
    const int minutes =
        std::stoi(std::string(tail.substr(1, 2))) * 60 + std::stoi(std::string(tail.substr(4, 2)));
    return tail[0] == '-' ? -minutes : minutes;
}

}  // namespace

CapAlert parse_cap_alert(std::string_view document) {
    pugi::xml_document xml;
    // No DOCTYPE handling: a sample that declares entities is read without expanding them.
    if (!xml.load_buffer(document.data(), document.size(), pugi::parse_default)) {
        throw bad_cap("not well-formed XML");
    }
    // With no alert root, alert and info are null nodes, so such a document fails as "no info
    // block".
    const pugi::xml_node alert = xml.child("alert");
    const pugi::xml_node info = alert.child("info");
    if (!info) throw bad_cap("no info block");

    CapAlert cap;
    cap.identifier = child_text(alert, "identifier");
    cap.sender = child_text(alert, "sender");
    cap.category = child_text(info, "category");
    cap.event = child_text(info, "event");
    cap.severity = child_text(info, "severity");
    cap.urgency = child_text(info, "urgency");
    cap.certainty = child_text(info, "certainty");
    cap.headline = child_text(info, "headline");
    cap.instruction = child_text(info, "instruction");
    // headline, instruction and sender may be empty; only these six fields are required.
    if (cap.identifier.empty() || cap.category.empty() || cap.event.empty() ||
        cap.severity.empty() || cap.urgency.empty() || cap.certainty.empty()) {
        throw bad_cap("identifier or info vocabulary missing");
    }

    const std::string sent = child_text(alert, "sent");
    const std::string expires = child_text(info, "expires");
    // A missing sent element is empty, so it fails here as a time without a UTC offset.
    cap.utc_offset_minutes = offset_minutes(sent);
    if (!expires.empty()) {
        // Whole seconds between sent and expires, truncated. An expires five minutes after sent
        // gives 300, which the floor below raises to 3600, as it does any negative window.
        const double seconds =
            alerts::parse_timestamp(expires, "expires") - alerts::parse_timestamp(sent, "sent");
        cap.validity = std::chrono::seconds(static_cast<std::int64_t>(seconds));
    }
    cap.validity = std::max(cap.validity, LEAST_VALIDITY);

    const pugi::xml_node area = info.child("area");
    // Only the first non-empty polygon is used, and a polygon wins over any circle.
    for (const auto& polygon : area.children("polygon")) {
        const std::string_view text = trim(polygon.text().as_string());
        if (text.empty()) continue;
        cap.polygon = parse_polygon(text);
        cap.bbox = bounds_of(cap.polygon);
        return cap;
    }
    // A circle leaves cap.polygon empty, so its envelope carries only a bbox.
    const std::string circle = child_text(area, "circle");
    if (circle.empty()) throw bad_cap("area without a polygon or circle");
    cap.bbox = circle_bounds(circle);
    return cap;
}

CapAlert read_cap_alert(const std::filesystem::path& file) {
    const auto document = read_file(file);
    if (!document) throw std::runtime_error("cannot read " + file.string());
    return parse_cap_alert(*document);
}

// Substring tests run in order, so a sender holding both "nws" and "usgs" gets "nws". Otherwise
// the text after the last '@' is used, or the whole lower-cased sender when there is no '@'.
std::string source_code(std::string_view sender) {
    const std::string lower = to_lower(sender);
    if (lower.find("nws") != std::string::npos) return "nws";
    if (lower.find("usgs") != std::string::npos) return "usgs";
    if (lower.find("ec.gc.ca") != std::string::npos) return "eccc";
    const auto at = lower.rfind('@');
    return at == std::string::npos ? lower : lower.substr(at + 1);
}

json::Json envelope_from_cap(const CapAlert& alert, std::string_view region, std::int64_t seq,
                             std::chrono::system_clock::time_point now) {
    json::Json area = {{"bbox", alert.bbox}};
    if (!alert.polygon.empty()) area["polygon"] = alert.polygon;
    json::Json envelope = {
        {"id", alert.identifier + "." + std::to_string(seq)},
        {"seq", seq},
        {"issued", timestamp_with_offset(now, alert.utc_offset_minutes)},
        {"expires", timestamp_with_offset(now + alert.validity, alert.utc_offset_minutes)},
        {"source", source_code(alert.sender)},
        {"category", alert.category},
        {"event", alert.event},
        {"severity", alert.severity},
        {"urgency", alert.urgency},
        {"certainty", alert.certainty},
        {"area", area},
        {"region_channel", region},
        {"headline", alert.headline},
        // US government works are public domain; other agencies' texts may only be linked.
        {"rights",
         alert.sender.find(".gc.ca") == std::string::npos ? "public-domain" : "link-only"},
    };
    if (!alert.instruction.empty()) envelope["instruction"] = alert.instruction;
    return envelope;
}

std::string timestamp_with_offset(std::chrono::system_clock::time_point instant,
                                  int utc_offset_minutes) {
    // The local wall time is the instant cut to whole seconds plus the offset; with -300 minutes
    // it reads five hours behind UTC and ends "-05:00", and offset 0 ends "+00:00", never "Z".
    const auto local =
        date::floor<std::chrono::seconds>(instant) + std::chrono::minutes(utc_offset_minutes);
    const int magnitude = std::abs(utc_offset_minutes);
    char offset[16];
    std::snprintf(offset, sizeof offset, "%c%02d:%02d", utc_offset_minutes < 0 ? '-' : '+',
                  magnitude / 60, magnitude % 60);
    return date::format("%FT%T", local) + offset;
}

}  // namespace calvadi::testing
