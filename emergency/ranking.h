// The ranking order of a semantic search: rows by richness tier first and signature distance
// second, ties in row order. Keys are small (tiers 0-3, distances 0-512), so one counting pass
// gives exactly the order a stable sort by tier * 100000 + distance would, in linear time.
//
//   std::vector<std::uint32_t> order = ranked_order(tiers, distances);   // best row first
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace calvadi::emergency {

inline constexpr int TIER_STRIDE = 100000;  // the ranking key is tier * TIER_STRIDE + distance

// `tiers` and `distances` have one entry per row; a tier above 3 counts as 3 and a distance
// outside 0..512 is clamped into it.
std::vector<std::uint32_t> ranked_order(std::span<const std::uint8_t> tiers,
                                        std::span<const std::int32_t> distances);

}  // namespace calvadi::emergency
