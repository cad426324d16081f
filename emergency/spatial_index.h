// The records' positions as points on the unit sphere, in one k-d tree per record kind, so that
// a nearest-records search looks only at the parts of the world that can still hold a better
// candidate than the worst one it keeps. How far away the nearest records are no longer
// matters: a point in mid-ocean costs about what a point in a city does.
//
//   const SpatialIndex spatial = SpatialIndex::build(records);
//   auto head = spatial.nearest(records, 46.0, -92.0, 120, hospital_kind_id);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "emergency/record_store.h"

namespace calvadi::emergency {

// Great-circle distance in km by the haversine formula.
double haversine_km(double lat1, double lon1, double lat2, double lon2);

// How far a position may be from the place it stands for, by its "geo_precision".
double uncertainty_km(std::string_view precision);

// A positioned record and its distance from the searched point; candidates order by the bound
// (distance plus position uncertainty), then by row.
struct NearCandidate {
    double bound;
    std::uint32_t row;
    double distance;
    bool operator<(const NearCandidate& other) const {
        return bound != other.bound ? bound < other.bound : row < other.row;
    }
};

class SpatialIndex {
  public:
    static SpatialIndex build(const RecordStore& records);

    // The `count` records of the kind (of any kind when none is given) with a finite distance
    // from (latitude, longitude) that come first by bound then row, in that order. `records`
    // must be the store the index was built from.
    std::vector<NearCandidate> nearest(const RecordStore& records, double latitude,
                                       double longitude, std::size_t count,
                                       std::optional<std::uint32_t> kind) const;

    std::size_t memory_bytes() const;

  private:
    struct Point {
        double xyz[3];
        std::uint32_t row;
        float uncertainty;  // km
    };
    struct Node {
        double low[3];
        double high[3];
        std::uint32_t begin;  // the node's points, or its children's
        std::uint32_t end;
        std::uint32_t left = 0;  // children; 0 for a leaf (the root is never a child)
        std::uint32_t right = 0;
    };
    // The points of one kind and the tree over them; node 0 is the root.
    struct Tree {
        std::vector<Point> points;
        std::vector<Node> nodes;
        std::uint32_t grow(std::uint32_t begin, std::uint32_t end);
    };

    std::unordered_map<std::uint32_t, Tree> trees_;  // by interned kind
};

}  // namespace calvadi::emergency
