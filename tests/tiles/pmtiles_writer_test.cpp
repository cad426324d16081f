/*
 * Tests PmtilesWriter: tiles go in by increasing id, and finalize writes the header and the
 * metadata. The archives are then read back with PmtilesReader and, for the large case, with the
 * npm pmtiles reader. The tests check that each content is stored once, that neighbouring equal
 * tiles form runs, that large sets get leaf directories, that out-of-order ids are refused, that
 * an empty archive still reads, and that a path that cannot be created throws.
 */
#include "tiles/pmtiles_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <stdexcept>

#include "base/mapped_file.h"
#include "tiles/hilbert.h"
#include "tiles/pmtiles_reader.h"
#include "tiles_test_support.h"

namespace calvadi::tiles {
namespace {

namespace fs = std::filesystem;
using calvadi::testing::TempDir;

std::int32_t lon_e7(double x, int z) {
    // Maps tile column x at zoom z to longitude in 1e-7 degrees, truncated toward zero; x = 8600
    // at zoom 14 gives 8600 / 16384 * 360 - 180 = 8.96484375 degrees, so 89648437.
    return static_cast<std::int32_t>((x / (1 << z) * 360 - 180) * 1e7);
}

std::int32_t lat_e7(double y, int z) {
    // Inverse Web Mercator, lat = atan(sinh(pi * (1 - 2y / 2^z))): y = 0 gives about 85.05
    // degrees, and the middle row gives 0.
    const double n = std::numbers::pi * (1 - 2 * y / (1 << z));
    return static_cast<std::int32_t>(std::atan(std::sinh(n)) * 180 / std::numbers::pi * 1e7);
}

std::string random_bytes(std::mt19937& random, std::size_t length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// A pyramid over a 192 x 192 square of zoom 14 tiles (zooms 10 to 14, about 49,000 tiles) with
// holes, a content shared by a fifth of the tiles (sea), and short random contents elsewhere:
// enough directory entries that the root must point to leaves.
TEST(PmtilesWriter, RoundTripThroughBothReadersWithLeavesRunsAndSharedContents) {
    TempDir dir;
    std::mt19937 random(11);
    const std::string sea = random_bytes(random, 40);
    constexpr std::uint32_t X0 = 8600, Y0 = 5900, SIDE = 192;
    std::map<std::uint64_t, std::string> tiles;
    std::vector<std::uint64_t> holes;
    for (int z = 10; z <= 14; ++z) {
        const int shift = 14 - z;
        // The shift maps the zoom-14 square onto coarser zooms: at zoom 10, columns 8600 >> 4 =
        // 537 through 8791 >> 4 = 549.
        for (std::uint32_t x = X0 >> shift; x <= (X0 + SIDE - 1) >> shift; ++x) {
            for (std::uint32_t y = Y0 >> shift; y <= (Y0 + SIDE - 1) >> shift; ++y) {
                const std::uint64_t id = zxy_to_tile_id({z, x, y});
                // Roll 0 makes a hole (about 10%), 1 and 2 give the shared sea content (about
                // 20%), and the rest get 1 to 64 random bytes.
                const auto roll = random() % 10;
                if (roll == 0) {
                    holes.push_back(id);
                } else {
                    tiles[id] = roll <= 2 ? sea : random_bytes(random, 1 + random() % 64);
                }
            }
        }
    }

    Header header;
    header.min_zoom = 10;
    header.max_zoom = 14;
    header.min_lon_e7 = lon_e7(X0, 14);
    header.max_lon_e7 = lon_e7(X0 + SIDE, 14);
    // Tile rows grow southward, so the bottom edge Y0 + SIDE gives the minimum latitude.
    header.min_lat_e7 = lat_e7(Y0 + SIDE, 14);
    header.max_lat_e7 = lat_e7(Y0, 14);
    header.center_zoom = 12;
    const nlohmann::ordered_json metadata = {{"name", "test pyramid"},
                                             {"attribution", "© OpenStreetMap"}};
    const auto path = dir.path() / "pyramid.pmtiles";
    {
        PmtilesWriter writer(path);
        // std::map iterates in id order, which meets the writer's rule of increasing ids.
        for (const auto& [id, bytes] : tiles) writer.add_tile(id, bytes);
        writer.finalize(header, metadata);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no spool file left behind";

    const MappedFile file(path);
    const PmtilesReader reader(memory_range_reader(file.bytes()), file.bytes().size());
    const Header& written = reader.header();
    EXPECT_GT(written.leaf_directory_length, 0u) << "the test must cover leaf directories";
    // The header and root directory must end within the first ROOT_REQUEST_SIZE bytes of the file.
    EXPECT_LE(written.root_offset + written.root_length, ROOT_REQUEST_SIZE);
    std::set<std::string> contents;
    std::uint64_t content_bytes = 0;
    for (const auto& [id, bytes] : tiles) {
        // insert reports true only the first time it sees a content, so each distinct content's
        // size is counted once.
        if (contents.insert(bytes).second) content_bytes += bytes.size();
    }
    EXPECT_EQ(written.addressed_tiles_count, tiles.size());
    EXPECT_EQ(written.tile_contents_count, contents.size());
    EXPECT_EQ(written.tile_data_length, content_bytes) << "each content stored once";
    EXPECT_LT(written.tile_entries_count, tiles.size()) << "neighbouring sea tiles form runs";
    EXPECT_EQ(written.tile_entries_count, reader.tile_entries().size());
    EXPECT_EQ(written.max_lat_e7, header.max_lat_e7);
    EXPECT_EQ(written.center_zoom, 12);
    EXPECT_TRUE(written.clustered);
    EXPECT_EQ(reader.metadata(), metadata);

    std::map<testing::Zxy, std::string> by_zxy;
    for (const auto& [id, bytes] : tiles) {
        ASSERT_EQ(reader.tile(id), bytes) << id;
        const TileCoord tile = tile_id_to_zxy(id);
        by_zxy[{tile.z, tile.x, tile.y}] = bytes;
    }
    for (const std::uint64_t id : holes) ASSERT_EQ(reader.tile(id), std::nullopt) << id;
    // Id 0 is the zoom 0 tile, below this pyramid; the next id is one past the last tile written.
    EXPECT_EQ(reader.tile(0), std::nullopt);
    EXPECT_EQ(reader.tile(tiles.rbegin()->first + 1), std::nullopt);

    const auto reference = testing::reference_dump(path, dir.path());
    EXPECT_TRUE(reference.tiles == by_zxy)
        << "npm reader found " << reference.tiles.size() << " tiles, we wrote " << by_zxy.size();
    EXPECT_EQ(reference.metadata, nlohmann::json::parse(metadata.dump()));
}

TEST(PmtilesWriter, StoresEachContentOnceAndJoinsRuns) {
    TempDir dir;
    const std::string a = "content A", b = "content B, longer", c = "C";
    const auto path = dir.path() / "dedup.pmtiles";
    {
        PmtilesWriter writer(path);
        for (const auto& [id, bytes] : std::vector<std::pair<std::uint64_t, std::string>>{
                 {0, a}, {1, a}, {2, a}, {3, b}, {7, a}, {8, b}, {9, c}}) {
            writer.add_tile(id, bytes);
        }
        writer.finalize(Header{}, nlohmann::ordered_json::object());
    }
    const MappedFile file(path);
    const PmtilesReader reader(memory_range_reader(file.bytes()), file.bytes().size());
    const std::uint32_t la = a.size(), lb = b.size(), lc = c.size();
    // 0 to 2 join into one run of a at offset 0; 3 stores b at la; 7 reuses a at 0 but cannot join
    // the first run because 4 to 6 are missing; 8 reuses b; 9 appends c at la + lb.
    EXPECT_EQ(
        reader.tile_entries(),
        (std::vector<Entry>{
            {0, 0, la, 3}, {3, la, lb, 1}, {7, 0, la, 1}, {8, la, lb, 1}, {9, la + lb, lc, 1}}));
    EXPECT_EQ(reader.header().tile_data_length, la + lb + lc);
    EXPECT_EQ(reader.header().tile_contents_count, 3u);
    EXPECT_EQ(reader.header().addressed_tiles_count, 7u);
    // Tile data is just the distinct contents in first-seen order, running to the end of the file.
    EXPECT_EQ(file.bytes().substr(reader.header().tile_data_offset), a + b + c);
    EXPECT_EQ(reader.tile(2), a);
    EXPECT_EQ(reader.tile(4), std::nullopt);
}

TEST(PmtilesWriter, RefusesTilesOutOfOrderAndWritesAnEmptyArchive) {
    TempDir dir;
    PmtilesWriter writer(dir.path() / "order.pmtiles");
    writer.add_tile(5, "x");
    writer.add_tile(6, "x");  // a run over 5..6
    // Ids must strictly increase: repeating 6 or 5, even with content already seen, or going back
    // to 2 all throw.
    EXPECT_THROW(writer.add_tile(6, "y"), std::invalid_argument);
    EXPECT_THROW(writer.add_tile(5, "x"), std::invalid_argument);
    EXPECT_THROW(writer.add_tile(2, "z"), std::invalid_argument);

    const auto empty = dir.path() / "empty.pmtiles";
    // Finalizing with no tiles still gives a readable archive with an empty directory.
    PmtilesWriter(empty).finalize(Header{}, nlohmann::ordered_json::object());
    const MappedFile file(empty);
    const PmtilesReader reader(memory_range_reader(file.bytes()), file.bytes().size());
    EXPECT_EQ(reader.tile_entries(), std::vector<Entry>{});
    EXPECT_EQ(reader.tile(0), std::nullopt);

    // The constructor already opens its output, so a missing folder fails at once.
    EXPECT_THROW(PmtilesWriter(dir.path() / "missing/folder/x.pmtiles"), std::system_error);
}

}  // namespace
}  // namespace calvadi::tiles
