// Facility retrieval on the default corpus: for needs with a typed US place, do the nearest
// appropriate hospitals come first? "Appropriate" is a hospital whose service lines include
// what the need calls for (emergency department, birthing, behavioural, paediatric). For each
// question the benchmark checks the located query's answer against a brute-force scan of the
// corpus: results in distance order, the nearest appropriate hospital among them, and whether
// the first result is appropriate.
//
//   build/bench_facility_retrieval
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "base/log.h"
#include "emergency/emergency_index.h"
#include "emergency/geocode.h"

namespace {

namespace fs = std::filesystem;
using calvadi::json::Json;

struct Question {
    const char* need;
    const char* location;
    const char* service;  // the service-line key an appropriate hospital has
};

constexpr Question QUESTIONS[] = {
    {"stroke", "Duluth, MN", "emergency"},
    {"chest pain heart attack", "Fresno, CA", "emergency"},
    {"labor and delivery", "Austin, TX", "obstetrics_birthing"},
    {"psychiatric emergency", "Denver, CO", "behavioral"},
    {"sick child pediatric hospital", "Columbus, OH", "pediatric"},
    {"severe bleeding trauma", "Springfield, IL", "emergency"},
    {"emergency room", "Billings, MT", "emergency"},
    {"having a baby", "Boise, ID", "obstetrics_birthing"},
    {"suicidal crisis mental health", "Portland, OR", "behavioral"},
    {"broken leg", "Burlington, VT", "emergency"},
    {"stroke", "Anchorage, AK", "emergency"},
    {"overdose", "Albuquerque, NM", "emergency"},
    {"burn injury", "Omaha, NE", "emergency"},
    {"maternity ward", "Tucson, AZ", "obstetrics_birthing"},
};

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    const auto rad = [](double d) { return d * std::numbers::pi / 180.0; };
    const double a =
        std::pow(std::sin(rad(lat2 - lat1) / 2), 2) +
        std::cos(rad(lat1)) * std::cos(rad(lat2)) * std::pow(std::sin(rad(lon2 - lon1) / 2), 2);
    return 12742.0 * std::asin(std::sqrt(std::min(1.0, a)));
}

bool offers(const Json& record, const std::string& service) {
    const auto lines = record.find("service_lines");
    if (lines == record.end() || !lines->is_array()) return false;
    return std::any_of(lines->begin(), lines->end(), [&](const Json& line) {
        return line.is_object() && line.value("key", "") == service;
    });
}

double bound_of(const Json& result) {
    return result.value("distance_max_km", result.value("distance_km", 0.0));
}

}  // namespace

int main() {
    calvadi::set_log_level(calvadi::LogLevel::warning);
    calvadi::emergency::IndexSources sources;
    sources.corpus_dir = fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory";
    sources.geo_dir = fs::path(CALVADI_SOURCE_DIR) / "emergency/geo";
    const calvadi::emergency::EmergencyIndex index(sources);
    const auto& records = index.records();

    int answered = 0, ordered = 0, nearest_found = 0, first_appropriate = 0, with_nearest = 0;
    for (const Question& q : QUESTIONS) {
        const auto answer = index.query_ex(q.need, "hospital", q.location);
        const auto centre = calvadi::emergency::resolve_place(q.location, *sources.geo_dir);
        if (!centre) {
            std::printf("%-32s %-16s place not resolved\n", q.need, q.location);
            continue;
        }
        // The nearest appropriate hospital within the search radius, by brute force.
        std::string nearest_id;
        double nearest_km = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& f = records.fields(i);
            if (records.text(f.kind) != "hospital" || !f.has_position) continue;
            const double km = haversine_km(centre->latitude, centre->longitude, f.lat, f.lon);
            if (km > calvadi::emergency::near_radius_km("hospital") || km >= nearest_km) continue;
            const Json record = records.record(i);
            if (!offers(record, q.service)) continue;
            nearest_km = km;
            nearest_id = record.value("memory_id", "");
        }
        const auto& results = answer.results;
        answered += results.empty() ? 0 : 1;
        const bool in_order =
            std::is_sorted(results.begin(), results.end(),
                           [](const Json& a, const Json& b) { return bound_of(a) < bound_of(b); });
        ordered += in_order ? 1 : 0;
        const bool found = std::any_of(results.begin(), results.end(), [&](const Json& r) {
            return r.value("memory_id", "") == nearest_id;
        });
        if (!nearest_id.empty()) {
            ++with_nearest;
            nearest_found += found ? 1 : 0;
        }
        const bool first_ok = !results.empty() && offers(results[0], q.service);
        first_appropriate += first_ok ? 1 : 0;
        std::printf("%-32s %-16s %zu results, first %.1f km%s, nearest %s at %.1f km: %s\n", q.need,
                    q.location, results.size(), results.empty() ? 0.0 : bound_of(results[0]),
                    first_ok ? " (appropriate)" : "", q.service,
                    std::isfinite(nearest_km) ? nearest_km : -1.0,
                    nearest_id.empty() ? "none in radius"
                    : found            ? "in results"
                                       : "MISSING");
    }
    const int n = static_cast<int>(std::size(QUESTIONS));
    std::printf(
        "\n%d questions: answered %d, distance order %d, nearest appropriate in results "
        "%d/%d, first result appropriate %d\n",
        n, answered, ordered, nearest_found, with_nearest, first_appropriate);
    return 0;
}
