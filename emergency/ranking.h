// The ranking order of a semantic search: rows by richness tier first and signature distance
// second, ties in row order. Keys are small (tiers 0-3, distances 0-512), so one counting pass
// gives exactly the order a stable sort by tier * 100000 + distance would, in linear time.
//
//   std::vector<std::uint32_t> order = ranked_order(tiers, distances);   // best row first
//   RankedRows rows(tiers, std::move(distances));   // the same order, sorted as it is read
//   for (std::size_t i = 0; const auto row = rows.at(i); ++i) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace calvadi::emergency {

inline constexpr int TIER_STRIDE = 100000;  // the ranking key is tier * TIER_STRIDE + distance

// `tiers` and `distances` have one entry per row; a tier above 3 counts as 3 and a distance
// outside 0..512 is clamped into it.
std::vector<std::uint32_t> ranked_order(std::span<const std::uint8_t> tiers,
                                        std::span<const std::int32_t> distances);

// The order of ranked_order, put in place only as far as it is read. A search mostly reads the
// first few rows of a large table, so it sorts a first run of the best keys, and the rest only
// when it reads past them; each run costs one pass over the keys.
// One reader at a time; `tiers` must outlive it.
class RankedRows {
  public:
    RankedRows(std::span<const std::uint8_t> tiers, std::vector<std::int32_t> distances);

    // The row at position i of the order; none past the last row.
    std::optional<std::uint32_t> at(std::size_t i) const {
        while (i >= order_.size() && next_bucket_ < count_.size()) extend();
        if (i >= order_.size()) return std::nullopt;
        return order_[i];
    }
    const std::vector<std::int32_t>& distances() const { return distances_; }

  private:
    void extend() const;

    std::span<const std::uint8_t> tiers_;
    std::vector<std::int32_t> distances_;
    std::vector<std::uint32_t> count_;  // rows per key
    // Reading sorts, so these change under const: the sorted head, the first key not yet in
    // it, and the size of the next run.
    mutable std::vector<std::uint32_t> order_;
    mutable std::size_t next_bucket_ = 0;
    mutable std::size_t run_;
};

}  // namespace calvadi::emergency
