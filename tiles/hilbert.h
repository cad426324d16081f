// Tile ids of PMTiles archives: tiles are numbered zoom by zoom, and within a zoom along a Hilbert
// curve, so tiles that are close on the map are close in the file.
//
//   std::uint64_t id = zxy_to_tile_id({1, 0, 1});   // 2
//   TileCoord tile = tile_id_to_zxy(2);             // {1, 0, 1}
#pragma once

#include <cstdint>

namespace calvadi::tiles {

// The deepest zoom whose ids still fit in 64 bits.
constexpr int MAX_TILE_ID_ZOOM = 31;

struct TileCoord {
    int z = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    bool operator==(const TileCoord&) const = default;
};

// Throws std::out_of_range when z is outside 0..31 or x or y outside 0..2^z-1.
std::uint64_t zxy_to_tile_id(const TileCoord& tile);

// Throws std::out_of_range for ids past the last tile of zoom 31.
TileCoord tile_id_to_zxy(std::uint64_t tile_id);

}  // namespace calvadi::tiles
