#include "emergency/spatial_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/json_writer.h"

namespace calvadi::emergency {
namespace {

using json::Json;

// The reference the index must agree with: every positioned record of the kind, sorted by
// bound then row.
std::vector<NearCandidate> plain_scan(const RecordStore& records, double latitude,
                                      double longitude, std::size_t count,
                                      std::optional<std::uint32_t> kind) {
    std::vector<NearCandidate> all;
    for (std::uint32_t row = 0; row < records.size(); ++row) {
        const RecordFields& f = records.fields(row);
        if ((kind && f.kind != *kind) || !f.has_position) continue;
        const double d = haversine_km(latitude, longitude, f.lat, f.lon);
        if (!std::isfinite(d)) continue;
        all.push_back({d + uncertainty_km(records.text(f.geo_precision)), row, d});
    }
    std::sort(all.begin(), all.end());
    all.resize(std::min(count, all.size()));
    return all;
}

std::vector<std::uint32_t> rows_of(const std::vector<NearCandidate>& candidates) {
    std::vector<std::uint32_t> rows;
    for (const NearCandidate& c : candidates) rows.push_back(c.row);
    return rows;
}

constexpr const char* KINDS[] = {"hospital", "shelter", "veterinary"};
constexpr const char* PRECISIONS[] = {"", "city", "county", "address"};

// Records scattered over the whole sphere, in two tight clusters (one straddling the
// antimeridian), on both poles, on the antimeridian itself, and stacked on shared positions so
// that bounds tie; a few have no usable position.
RecordStore mixed_records(std::mt19937& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 2);
    std::uniform_int_distribution<int> precision(0, 3);
    RecordStore records;
    const auto add = [&](Json lat, Json lon) {
        Json r{{"kind", KINDS[kind(rng)]}, {"lat", std::move(lat)}, {"lon", std::move(lon)}};
        if (const char* p = PRECISIONS[precision(rng)]; *p != '\0') r["geo_precision"] = p;
        records.append(r);
    };
    for (int i = 0; i < 600; ++i) {
        add(std::asin(2 * unit(rng) - 1) * 180 / 3.141592653589793, 360 * unit(rng) - 180);
    }
    for (int i = 0; i < 800; ++i) add(39.8 + unit(rng) * 0.3, -89.6 + unit(rng) * 0.3);
    for (int i = 0; i < 400; ++i) add(-17.7 + unit(rng) * 0.4, 179.8 + unit(rng) * 0.4 - 360 *
                                                                  (unit(rng) < 0.5 ? 0 : 1));
    for (int i = 0; i < 30; ++i) {
        add(90.0, 360 * unit(rng) - 180);
        add(-90.0, 360 * unit(rng) - 180);
        add(60 * unit(rng) - 30, i % 2 == 0 ? 180.0 : -180.0);
    }
    for (int i = 0; i < 200; ++i) add(51.5, -0.12);  // one position, many rows
    add("12.5", "-3.25");                            // numeric text counts as a position
    add("north", 1.0);
    add(nullptr, 1.0);
    return records;
}

TEST(SpatialIndex, NearestEqualsThePlainScanEverywhere) {
    std::mt19937 rng(20261216);
    const RecordStore records = mixed_records(rng);
    const SpatialIndex index = SpatialIndex::build(records);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    std::vector<std::pair<double, double>> points = {
        {90, 0},      {-90, 0},     {90, 123.4},   {-89.9999, -180}, {0, 180},
        {0, -180},    {-17.5, 180}, {-17.5, -180}, {-17.5, 179.99},  {-17.5, -179.99},
        {51.5, -0.12},  // on the stacked position
        {-40, 90},      // mid-ocean, far from both clusters
        {-39.9, 90.5},  // the antipode of the first cluster
    };
    for (int i = 0; i < 150; ++i) {
        points.emplace_back(std::asin(2 * unit(rng) - 1) * 180 / 3.141592653589793,
                            360 * unit(rng) - 180);
    }
    std::vector<std::optional<std::uint32_t>> kinds = {std::nullopt};
    for (const char* kind : KINDS) kinds.push_back(records.pool().find(kind));

    for (const auto& [lat, lon] : points) {
        for (const auto& kind : kinds) {
            for (const std::size_t count : {1UL, 5UL, 120UL, 250UL, 5000UL}) {
                const auto expected = plain_scan(records, lat, lon, count, kind);
                const auto found = index.nearest(records, lat, lon, count, kind);
                ASSERT_EQ(rows_of(found), rows_of(expected))
                    << "at " << lat << ", " << lon << " count " << count;
                for (std::size_t i = 0; i < found.size(); ++i) {
                    ASSERT_EQ(found[i].distance, expected[i].distance);
                    ASSERT_EQ(found[i].bound, expected[i].bound);
                }
            }
        }
    }
}

TEST(SpatialIndex, FarFromEveryRecordStillFindsTheNearest) {
    // All records in one town; searched from the other side of the world.
    RecordStore records;
    for (int i = 0; i < 2000; ++i) {
        records.append(Json{{"kind", "hospital"},
                            {"lat", 39.8 + (i % 40) * 0.005},
                            {"lon", -89.6 + (i / 40) * 0.005}});
    }
    const SpatialIndex index = SpatialIndex::build(records);
    const auto kind = records.pool().find("hospital");
    for (const auto& [lat, lon] : {std::pair{-39.8, 90.4}, std::pair{-60.0, 0.0},
                                   std::pair{0.0, 180.0}, std::pair{-90.0, 0.0}}) {
        EXPECT_EQ(rows_of(index.nearest(records, lat, lon, 120, kind)),
                  rows_of(plain_scan(records, lat, lon, 120, kind)))
            << lat << ", " << lon;
    }
    EXPECT_TRUE(index.nearest(records, 0, 0, 0, kind).empty());
    EXPECT_TRUE(SpatialIndex::build(RecordStore()).nearest(records, 0, 0, 5, {}).empty());
}

}  // namespace
}  // namespace calvadi::emergency
