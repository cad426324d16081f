#include "emergency/ranking.h"

#include <algorithm>
#include <array>

#include "pellix/pellix.h"

namespace calvadi::emergency {
namespace {

constexpr int MAX_TIER = 3;
constexpr int DISTANCES = pellix::SIG_BITS + 1;
constexpr int BUCKETS = (MAX_TIER + 1) * DISTANCES;

int bucket(std::uint8_t tier, std::int32_t distance) {
    return std::min<int>(tier, MAX_TIER) * DISTANCES + std::clamp<int>(distance, 0, DISTANCES - 1);
}

}  // namespace

std::vector<std::uint32_t> ranked_order(std::span<const std::uint8_t> tiers,
                                        std::span<const std::int32_t> distances) {
    const std::size_t n = std::min(tiers.size(), distances.size());
    std::array<std::uint32_t, BUCKETS + 1> start{};
    for (std::size_t i = 0; i < n; ++i) ++start[bucket(tiers[i], distances[i]) + 1];
    for (int b = 1; b <= BUCKETS; ++b) start[b] += start[b - 1];
    // Rows go to their bucket in row order, which is what keeps equal keys stable.
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        order[start[bucket(tiers[i], distances[i])]++] = static_cast<std::uint32_t>(i);
    }
    return order;
}

}  // namespace calvadi::emergency
