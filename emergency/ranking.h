// The ranking order of a semantic search: rows by richness tier first and signature distance
// second, ties in row order. Keys are small (tiers 0-3, distances 0-512), so one counting pass
// gives exactly the order a stable sort by tier * 100000 + distance would, in linear time.
//
//   std::vector<std::uint32_t> order = ranked_order(tiers, distances);   // best row first
//   RankedRows rows(tiers, distances);   // the same order, sorted as it is read
//   RankedRows hospitals(tiers, distances, hospital_rows);   // that order, those rows only
//   for (std::size_t i = 0; const auto row = rows.at(i); ++i) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace calvadi::emergency {

inline constexpr int TIER_STRIDE = 100000;  // the ranking key is tier * TIER_STRIDE + distance

// The key rows are ranked by, ties in row order: a tier above 3 counts as 3 and a distance
// outside 0..512 is clamped into it.
int rank_key(std::uint8_t tier, std::int32_t distance);

// `tiers` and `distances` have one entry per row.
std::vector<std::uint32_t> ranked_order(std::span<const std::uint8_t> tiers,
                                        std::span<const std::int32_t> distances);

// The order of ranked_order, put in place only as far as it is read. A search mostly reads the
// first few rows of a large table, so it sorts a first run of the best keys, and the rest only
// when it reads past them; each run costs one pass over the keys.
// Given `rows` (ascending row numbers, such as the rows of one kind), it orders those rows
// alone: the full order with every other row left out, at the cost of a pass over them only.
// One reader at a time; `tiers`, `distances` and `rows` must outlive it.
class RankedRows {
  public:
    RankedRows(std::span<const std::uint8_t> tiers, std::span<const std::int32_t> distances);
    RankedRows(std::span<const std::uint8_t> tiers, std::span<const std::int32_t> distances,
               std::span<const std::uint32_t> rows);

    // The row at position i of the order; none past the last row.
    std::optional<std::uint32_t> at(std::size_t i) const {
        while (i >= order_.size() && next_bucket_ < count_.size()) extend();
        if (i >= order_.size()) return std::nullopt;
        return order_[i];
    }

  private:
    void count_keys();
    void extend() const;
    template <typename Visit>
    void each_row(Visit visit) const;

    std::span<const std::uint8_t> tiers_;
    std::span<const std::int32_t> distances_;
    std::optional<std::span<const std::uint32_t>> rows_;  // none: every row
    std::vector<std::uint32_t> count_;  // rows per key
    // Reading sorts, so these change under const: the sorted head, the first key not yet in
    // it, and the size of the next run.
    mutable std::vector<std::uint32_t> order_;
    mutable std::size_t next_bucket_ = 0;
    mutable std::size_t run_;
};

}  // namespace calvadi::emergency
