/*
 * Maps z/x/y tile coordinates to PMTiles tile ids and back. An id is the number of tiles at all
 * lower zooms plus the position of (x, y) along a Hilbert curve over the 2^z by 2^z grid. Encoding
 * walks the coordinate bits from the highest to the lowest. Decoding rebuilds the coordinates from
 * the lowest quadrant level upward. Both directions share rotate, so changing it affects both and
 * keeps them inverse.
 */
#include "tiles/hilbert.h"

#include <stdexcept>
#include <utility>

namespace calvadi::tiles {
namespace {

// Number of tiles at all zooms below z: 4^0 + ... + 4^(z-1).
std::uint64_t tiles_below_zoom(int z) { return ((std::uint64_t{1} << (2 * z)) - 1) / 3; }

// Turns a quadrant so the curve's sub-squares connect end to start.
void rotate(std::uint64_t side, std::uint64_t& x, std::uint64_t& y, std::uint64_t rx,
            std::uint64_t ry) {
    // Lower quadrants (ry = 0) are transposed, and the lower-right one is also mirrored. The upper
    // quadrants keep their orientation.
    if (ry != 0) return;
    if (rx == 1) {
        x = side - 1 - x;
        y = side - 1 - y;
    }
    std::swap(x, y);
}

}  // namespace

std::uint64_t zxy_to_tile_id(const TileCoord& tile) {
    if (tile.z < 0 || tile.z > MAX_TILE_ID_ZOOM) throw std::out_of_range("zoom out of range");
    const std::uint64_t side = std::uint64_t{1} << tile.z;
    if (tile.x >= side || tile.y >= side) throw std::out_of_range("tile outside its zoom level");
    std::uint64_t x = tile.x;
    std::uint64_t y = tile.y;
    std::uint64_t distance = 0;
    // Each level picks a quadrant from the bit at `half`. The expression (3*rx)^ry maps (0,0),
    // (0,1), (1,1), (1,0) to 0, 1, 2, 3. For {1, 0, 1}: half is 1, rx is 0 and ry is 1, giving
    // distance 1. With tiles_below_zoom(1) = 1 this yields id 2.
    for (std::uint64_t half = side / 2; half > 0; half /= 2) {
        const std::uint64_t rx = (x & half) != 0 ? 1 : 0;
        const std::uint64_t ry = (y & half) != 0 ? 1 : 0;
        distance += half * half * ((3 * rx) ^ ry);
        rotate(side, x, y, rx, ry);
    }
    return tiles_below_zoom(tile.z) + distance;
}

TileCoord tile_id_to_zxy(std::uint64_t tile_id) {
    for (int z = 0; z <= MAX_TILE_ID_ZOOM; ++z) {
        const std::uint64_t first = tiles_below_zoom(z);
        const std::uint64_t count = std::uint64_t{1} << (2 * z);
        // Unsigned wrap makes one comparison cover both bounds: an id below `first` wraps to a
        // huge value and is skipped too. For id 2, zoom 0 is skipped (2 >= 1), and zoom 1 gives
        // rest 1 (1 < 4).
        if (tile_id - first >= count) continue;
        std::uint64_t rest = tile_id - first;
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        for (std::uint64_t side = 1; side < (std::uint64_t{1} << z); side *= 2) {
            // Inverts the quadrant numbering above. For rest 1: rx = 0 and ry = 1, rotate leaves
            // it, and x = 0, y = 1 gives {1, 0, 1}.
            const std::uint64_t rx = 1 & (rest / 2);
            const std::uint64_t ry = 1 & (rest ^ rx);
            rotate(side, x, y, rx, ry);
            x += side * rx;
            y += side * ry;
            rest /= 4;
        }
        return TileCoord{z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    }
    // Reached only for ids at or past the first id beyond zoom 31.
    throw std::out_of_range("tile id beyond the deepest zoom");
}

}  // namespace calvadi::tiles
