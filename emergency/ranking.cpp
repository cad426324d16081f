#include "emergency/ranking.h"

#include <algorithm>
#include <array>
#include <limits>

#include "pellix/pellix.h"

namespace calvadi::emergency {
namespace {

constexpr int MAX_TIER = 3;
constexpr int DISTANCES = pellix::SIG_BITS + 1;
constexpr int BUCKETS = (MAX_TIER + 1) * DISTANCES;

int bucket(std::uint8_t tier, std::int32_t distance) { return rank_key(tier, distance); }

// Most searches find their results among the first few thousand rows; one that reads further
// usually reads far (a small lane, a rare place), so the second run takes every row left.
constexpr std::size_t FIRST_RUN = 4096;

}  // namespace

int rank_key(std::uint8_t tier, std::int32_t distance) {
    return std::min<int>(tier, MAX_TIER) * DISTANCES + std::clamp<int>(distance, 0, DISTANCES - 1);
}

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

RankedRows::RankedRows(std::span<const std::uint8_t> tiers, std::span<const std::int32_t> distances)
    : tiers_(tiers.first(std::min(tiers.size(), distances.size()))),
      distances_(distances),
      count_(BUCKETS, 0),
      run_(FIRST_RUN) {
    count_keys();
}

RankedRows::RankedRows(std::span<const std::uint8_t> tiers, std::span<const std::int32_t> distances,
                       std::span<const std::uint32_t> rows)
    : tiers_(tiers.first(std::min(tiers.size(), distances.size()))),
      distances_(distances),
      rows_(rows),
      count_(BUCKETS, 0),
      run_(FIRST_RUN) {
    count_keys();
}

void RankedRows::count_keys() {
    each_row([&](std::uint32_t row) { ++count_[bucket(tiers_[row], distances_[row])]; });
}

// Calls visit(row) for each row ranked, in ascending row order.
template <typename Visit>
void RankedRows::each_row(Visit visit) const {
    if (rows_) {
        for (const std::uint32_t row : *rows_) {
            if (row < tiers_.size()) visit(row);
        }
        return;
    }
    for (std::size_t row = 0; row < tiers_.size(); ++row) visit(static_cast<std::uint32_t>(row));
}

// Sorts the rows of the next keys, at least `run_` rows of them, onto the end of the head.
void RankedRows::extend() const {
    const std::size_t first = next_bucket_;
    std::vector<std::uint32_t> start;  // where each key of the run begins in order_
    std::size_t end = order_.size();
    while (next_bucket_ < count_.size() && (start.empty() || end - order_.size() < run_)) {
        start.push_back(static_cast<std::uint32_t>(end));
        end += count_[next_bucket_++];
    }
    const std::size_t last = next_bucket_;
    order_.resize(end);
    // Rows go to their key in row order, which is what keeps equal keys stable.
    each_row([&](std::uint32_t row) {
        const auto b = static_cast<std::size_t>(bucket(tiers_[row], distances_[row]));
        if (b >= first && b < last) order_[start[b - first]++] = row;
    });
    run_ = std::numeric_limits<std::size_t>::max();
}

}  // namespace calvadi::emergency
