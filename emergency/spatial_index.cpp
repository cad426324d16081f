#include "emergency/spatial_index.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <queue>

#include "emergency/geocode.h"

namespace calvadi::emergency {
namespace {

constexpr double EARTH_DIAMETER_KM = 12742.0;
constexpr std::uint32_t LEAF_SIZE = 16;

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// A bound from the straight-line (chord) distance between unit-sphere points never exceeds the
// haversine distance of the same points; the margin covers the rounding of both computations,
// which is largest near antipodes, so pruning never drops a record that could still be kept.
double lower_bound_km(double chord) {
    const double km = EARTH_DIAMETER_KM * std::asin(std::min(1.0, chord / 2));
    return km * (1 - 1e-9) - 0.01;
}

double squared(double x) { return x * x; }

}  // namespace

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    const double dlat = radians(lat2 - lat1);
    const double dlon = radians(lon2 - lon1);
    const double a = std::pow(std::sin(dlat / 2), 2) + std::cos(radians(lat1)) *
                                                           std::cos(radians(lat2)) *
                                                           std::pow(std::sin(dlon / 2), 2);
    return EARTH_DIAMETER_KM * std::asin(std::sqrt(std::min(1.0, a)));
}

double uncertainty_km(std::string_view precision) {
    if (precision == PRECISION_CITY) return 2.0;
    if (precision == PRECISION_COUNTY) return 15.0;
    return 0.0;
}

SpatialIndex SpatialIndex::build(const RecordStore& records) {
    SpatialIndex index;
    for (std::uint32_t row = 0; row < records.size(); ++row) {
        const RecordFields& f = records.fields(row);
        if (!f.has_position) continue;
        const double lat = radians(f.lat);
        const double lon = radians(f.lon);
        const Point point{{std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon),
                           std::sin(lat)},
                          row,
                          static_cast<float>(uncertainty_km(records.text(f.geo_precision)))};
        // A position that is not finite has no distance from anywhere.
        if (!std::isfinite(point.xyz[0] + point.xyz[1] + point.xyz[2])) continue;
        index.trees_[f.kind].points.push_back(point);
    }
    for (auto& [kind, tree] : index.trees_) {
        tree.points.shrink_to_fit();
        tree.grow(0, static_cast<std::uint32_t>(tree.points.size()));
        tree.nodes.shrink_to_fit();
    }
    return index;
}

// Adds the node over points[begin, end) and its subtree; splits at the median of the axis with
// the widest spread.
std::uint32_t SpatialIndex::Tree::grow(std::uint32_t begin, std::uint32_t end) {
    Node node{{1, 1, 1}, {-1, -1, -1}, begin, end};
    for (std::uint32_t i = begin; i < end; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            node.low[axis] = std::min(node.low[axis], points[i].xyz[axis]);
            node.high[axis] = std::max(node.high[axis], points[i].xyz[axis]);
        }
    }
    const auto id = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(node);
    if (end - begin <= LEAF_SIZE) return id;
    int axis = 0;
    for (int a = 1; a < 3; ++a) {
        if (node.high[a] - node.low[a] > node.high[axis] - node.low[axis]) axis = a;
    }
    const std::uint32_t middle = begin + (end - begin) / 2;
    std::nth_element(points.begin() + begin, points.begin() + middle, points.begin() + end,
                     [axis](const Point& a, const Point& b) { return a.xyz[axis] < b.xyz[axis]; });
    const std::uint32_t left = grow(begin, middle);
    const std::uint32_t right = grow(middle, end);
    nodes[id].left = left;
    nodes[id].right = right;
    return id;
}

std::vector<NearCandidate> SpatialIndex::nearest(const RecordStore& records, double latitude,
                                                 double longitude, std::size_t count,
                                                 std::optional<std::uint32_t> kind) const {
    if (count == 0) return {};
    const double lat = radians(latitude);
    const double lon = radians(longitude);
    const double q[3] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon),
                         std::sin(lat)};
    std::priority_queue<NearCandidate> best;  // the worst kept candidate on top
    // Whether nothing at `bound_km` or beyond can be kept any more.
    const auto beaten = [&](double bound_km) {
        return best.size() == count && bound_km > best.top().bound;
    };
    const auto box_bound = [&](const Node& node) {
        double sum = 0;
        for (int a = 0; a < 3; ++a) {
            sum += squared(std::max({0.0, node.low[a] - q[a], q[a] - node.high[a]}));
        }
        return lower_bound_km(std::sqrt(sum));
    };
    const auto visit_leaf = [&](const Tree& tree, const Node& node) {
        for (std::uint32_t i = node.begin; i < node.end; ++i) {
            const Point& p = tree.points[i];
            const double chord = std::sqrt(squared(p.xyz[0] - q[0]) + squared(p.xyz[1] - q[1]) +
                                           squared(p.xyz[2] - q[2]));
            if (beaten(lower_bound_km(chord))) continue;
            const RecordFields& f = records.fields(p.row);
            const double d = haversine_km(latitude, longitude, f.lat, f.lon);
            if (!std::isfinite(d)) continue;
            const NearCandidate candidate{d + p.uncertainty, p.row, d};
            if (best.size() < count) {
                best.push(candidate);
            } else if (candidate < best.top()) {
                best.pop();
                best.push(candidate);
            }
        }
    };
    // Depth first, the nearer child first, so the kept set tightens early.
    const auto visit = [&](const auto& self, const Tree& tree, std::uint32_t id,
                           double bound_km) -> void {
        if (beaten(bound_km)) return;
        const Node& node = tree.nodes[id];
        if (node.left == 0) {
            visit_leaf(tree, node);
            return;
        }
        const double left = box_bound(tree.nodes[node.left]);
        const double right = box_bound(tree.nodes[node.right]);
        if (left <= right) {
            self(self, tree, node.left, left);
            self(self, tree, node.right, right);
        } else {
            self(self, tree, node.right, right);
            self(self, tree, node.left, left);
        }
    };
    for (const auto& [tree_kind, tree] : trees_) {
        if (kind && tree_kind != *kind) continue;
        if (!tree.nodes.empty()) visit(visit, tree, 0, box_bound(tree.nodes[0]));
    }
    std::vector<NearCandidate> head(best.size());
    for (auto slot = head.rbegin(); slot != head.rend(); ++slot) {
        *slot = best.top();
        best.pop();
    }
    return head;
}

std::size_t SpatialIndex::memory_bytes() const {
    std::size_t bytes = sizeof(*this);
    for (const auto& [kind, tree] : trees_) {
        bytes += sizeof(kind) + sizeof(tree) + tree.points.capacity() * sizeof(Point) +
                 tree.nodes.capacity() * sizeof(Node);
    }
    return bytes;
}

}  // namespace calvadi::emergency
