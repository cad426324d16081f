/*
 * Checks the mapping between z/x/y tile coordinates and 64-bit tile ids in both directions. It
 * compares against fixed values, checks that each small zoom level maps one to one onto its own
 * block of ids, round-trips random deep tiles, and checks that inputs outside the grid throw
 * std::out_of_range.
 */
#include "tiles/hilbert.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace calvadi::tiles {
namespace {

TEST(Hilbert, IdsMatchThePublishedNumbering) {
    // Values as the npm pmtiles package computes them.
    const struct {
        TileCoord tile;
        std::uint64_t id;
    } cases[] = {
        {{0, 0, 0}, 0},
        {{1, 0, 0}, 1},
        {{1, 0, 1}, 2},
        {{1, 1, 1}, 3},
        {{1, 1, 0}, 4},
        {{2, 0, 0}, 5},
        {{12, 3423, 1763}, 19078479},
        {{14, 8719, 5957}, 317220377},
        {{20, 1, (1u << 20) - 1}, 733007751851},
        {{26, (1u << 26) - 1, (1u << 26) - 1}, 4503599627370495},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zxy_to_tile_id(c.tile), c.id) << c.tile.z << "/" << c.tile.x << "/" << c.tile.y;
        EXPECT_EQ(tile_id_to_zxy(c.id), c.tile) << c.id;
    }
}

TEST(Hilbert, EveryTileOfALevelMapsToItsOwnIdAndBack) {
    for (int z = 0; z <= 6; ++z) {
        const std::uint32_t side = 1u << z;
        // Zoom z holds 4^z tiles, and ids of all lower zooms come first, so its ids start at 1 + 4
        // + ... + 4^(z-1) = (4^z - 1) / 3; for z = 2 that is 5, as in the {2, 0, 0} case above.
        const std::uint64_t first = ((std::uint64_t{1} << (2 * z)) - 1) / 3;
        std::vector<bool> seen(std::size_t{side} * side);
        for (std::uint32_t x = 0; x < side; ++x) {
            for (std::uint32_t y = 0; y < side; ++y) {
                const std::uint64_t id = zxy_to_tile_id({z, x, y});
                ASSERT_GE(id, first);
                ASSERT_LT(id - first, seen.size());
                // Each id must fall inside its level's block of side * side ids and be claimed by
                // one tile only, so the level maps one to one onto that block.
                EXPECT_FALSE(seen[id - first]);
                seen[id - first] = true;
                EXPECT_EQ(tile_id_to_zxy(id), (TileCoord{z, x, y}));
            }
        }
    }
    // Deep zooms up to the last one whose ids fit in 64 bits.
    std::mt19937_64 random(7);
    // These levels are too large to enumerate, so only sampled tiles are round-tripped; the fixed
    // seed draws the same sample on every run.
    for (int z = 20; z <= MAX_TILE_ID_ZOOM; ++z) {
        const std::uint64_t side = std::uint64_t{1} << z;
        for (int i = 0; i < 200; ++i) {
            const TileCoord tile{z, static_cast<std::uint32_t>(random() % side),
                                 static_cast<std::uint32_t>(random() % side)};
            EXPECT_EQ(tile_id_to_zxy(zxy_to_tile_id(tile)), tile);
        }
    }
}

TEST(Hilbert, RejectsTilesOutsideTheGrid) {
    EXPECT_THROW(zxy_to_tile_id({-1, 0, 0}), std::out_of_range);
    EXPECT_THROW(zxy_to_tile_id({32, 0, 0}), std::out_of_range);
    EXPECT_THROW(zxy_to_tile_id({3, 8, 0}), std::out_of_range);
    EXPECT_THROW(zxy_to_tile_id({3, 0, 8}), std::out_of_range);
    // The last id of zoom 31 and the first one past it.
    const std::uint64_t past = ((std::uint64_t{1} << 62) - 1) / 3 + (std::uint64_t{1} << 62);
    EXPECT_EQ(tile_id_to_zxy(past - 1).z, 31);
    EXPECT_THROW(tile_id_to_zxy(past), std::out_of_range);
}

}  // namespace
}  // namespace calvadi::tiles
