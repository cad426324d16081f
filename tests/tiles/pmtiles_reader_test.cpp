/*
 * Tests PmtilesReader on a real archive and on hand-built ones. Every reader reads through a
 * callable that returns the bytes at (offset, length), and may also be given the file size;
 * memory_range_reader wraps a byte buffer as such a callable. The real archive is checked field by
 * field and tile by tile against the npm pmtiles reader. Hand-built archives from ArchiveParts
 * place one flaw at a chosen spot, and the reader must answer with an exact PmtilesError text
 * instead of reading outside its sections, looping or failing in another way.
 */
#include "tiles/pmtiles_reader.h"

#include <gtest/gtest.h>

#include <set>

#include "base/mapped_file.h"
#include "tiles/hilbert.h"
#include "tiles_test_support.h"

namespace calvadi::tiles {
namespace {

using calvadi::testing::TempDir;
using testing::ArchiveParts;
using testing::assemble_archive;

// The error text of `action`, or "no error".
template <typename Action>
std::string failure_of(Action action) {
    // Only PmtilesError is turned into text; any other exception still escapes and fails the test.
    try {
        action();
    } catch (const PmtilesError& e) {
        return e.what();
    }
    // A fixed string, so a case that wrongly succeeds shows up as a readable mismatch in the
    // assertion.
    return "no error";
}

TEST(PmtilesReaderFirenze, HeaderFieldsAreAsPublished) {
    const MappedFile file(testing::firenze_archive());
    // Passing the size lets the reader check each section against the end of the file.
    const PmtilesReader reader(memory_range_reader(file.bytes()), file.bytes().size());
    const Header& h = reader.header();
    EXPECT_EQ(h.min_zoom, 0);
    EXPECT_EQ(h.max_zoom, 14);
    EXPECT_EQ(h.min_lon_e7, 111540260);
    EXPECT_EQ(h.min_lat_e7, 437270125);
    EXPECT_EQ(h.max_lon_e7, 113289395);
    EXPECT_EQ(h.max_lat_e7, 438325455);
    EXPECT_EQ(h.center_lon_e7, 112414827);
    EXPECT_EQ(h.center_lat_e7, 437797790);
    EXPECT_EQ(h.addressed_tiles_count, 108u);
    EXPECT_EQ(h.tile_entries_count, 108u);
    EXPECT_EQ(h.tile_contents_count, 106u);
    EXPECT_TRUE(h.clustered);
    EXPECT_EQ(h.internal_compression, Compression::gzip);
    EXPECT_EQ(h.tile_compression, Compression::gzip);
    EXPECT_EQ(h.tile_type, TileType::mvt);
    EXPECT_EQ(h.root_offset, 127u);
    // Tile data is the last section and ends exactly at the end of the file.
    EXPECT_EQ(h.tile_data_offset + h.tile_data_length, file.bytes().size());

    const auto metadata = reader.metadata();
    EXPECT_NE(metadata.at("attribution").get<std::string>().find("OpenStreetMap"),
              std::string::npos);
}

// Every tile the archive addresses is read, and the npm pmtiles package, asked for every tile
// around the archive's bounds, finds exactly the same tiles with the same bytes.
TEST(PmtilesReaderFirenze, EveryTileMatchesTheIndependentReader) {
    TempDir scratch;
    const MappedFile file(testing::firenze_archive());
    const PmtilesReader reader(memory_range_reader(file.bytes()), file.bytes().size());

    std::map<testing::Zxy, std::string> ours;
    std::set<std::string> contents;
    for (const Entry& entry : reader.tile_entries()) {
        // A run entry stands for run_length consecutive ids that all share one content, so each id
        // in the range is read and must have the entry's length.
        for (std::uint64_t id = entry.tile_id; id < entry.tile_id + entry.run_length; ++id) {
            const auto bytes = reader.tile(id);
            ASSERT_TRUE(bytes) << id;
            ASSERT_EQ(bytes->size(), entry.length);
            // The reader returns tile contents as stored, without undoing tile compression; 1f 8b
            // is the gzip magic.
            EXPECT_EQ(bytes->substr(0, 2), "\x1f\x8b") << "stored gzip-compressed";
            const TileCoord tile = tile_id_to_zxy(id);
            ours[{tile.z, tile.x, tile.y}] = *bytes;
            contents.insert(*bytes);
        }
    }
    EXPECT_EQ(ours.size(), 108u);
    // 108 addressed tiles but only 106 distinct contents, matching the header counts above.
    EXPECT_EQ(contents.size(), 106u);

    const auto reference = testing::reference_dump(testing::firenze_archive(), scratch.path());
    EXPECT_EQ(reference.tiles.size(), ours.size());
    EXPECT_TRUE(reference.tiles == ours) << "tile bytes differ from the npm reader's";
    EXPECT_EQ(reference.header["numTileContents"], reader.header().tile_contents_count);
    // Both sides go through text so that they compare as the same JSON type.
    EXPECT_EQ(reference.metadata, nlohmann::json::parse(reader.metadata().dump()));
}

TEST(PmtilesReader, AByteRangeCallbackReadsTheSameTilesInFewRequests) {
    const MappedFile file(testing::firenze_archive());
    const PmtilesReader mapped(memory_range_reader(file.bytes()), file.bytes().size());
    int requests = 0;
    const auto memory = memory_range_reader(file.bytes());
    // No file size is given, so the reader relies on the callback alone.
    const PmtilesReader ranged([&](std::uint64_t offset, std::uint64_t length) {
        ++requests;
        return memory(offset, length);
    });
    // Construction already reads the header and the root directory, one request each, before any
    // tile is asked for.
    EXPECT_EQ(requests, 2) << "header, then root directory";
    for (const Entry& entry : mapped.tile_entries()) {
        EXPECT_EQ(ranged.tile(entry.tile_id), mapped.tile(entry.tile_id));
    }
    // A tile outside the archive's bounds is reported as absent, not as an error.
    EXPECT_EQ(ranged.tile(zxy_to_tile_id({14, 0, 0})), std::nullopt);

    // A source that comes back one byte short on tile data.
    const std::uint64_t tile_data = mapped.header().tile_data_offset;
    const PmtilesReader short_reads([&](std::uint64_t offset, std::uint64_t length) {
        std::string bytes = memory(offset, length);
        // Every request at or past the tile data comes back one byte short; the message must name
        // the absolute range asked for, tile_data_offset + entry offset, plus its length.
        if (offset >= tile_data) bytes.pop_back();
        return bytes;
    });
    const Entry first = mapped.tile_entries().front();
    EXPECT_EQ(failure_of([&] { short_reads.tile(first.tile_id); }),
              "short read of tile at " +
                  std::to_string(mapped.header().tile_data_offset + first.offset) + "+" +
                  std::to_string(first.length));
}

Header small_header() {
    Header header;
    // Gzip-compressed directories, so some cases can damage a gzip stream.
    header.internal_compression = Compression::gzip;
    header.max_zoom = 2;
    return header;
}

TEST(PmtilesReader, MalformedArchivesAreRejectedWithAClearError) {
    ArchiveParts valid{
        small_header(), {{0, 0, 3, 1}, {1, 3, 2, 1}}, {}, R"({"name":"x"})", "abcde"};
    const std::string good = assemble_archive(valid);
    const auto open = [](const std::string& bytes) {
        // The closure keeps its own copy of the bytes; asking for metadata makes the reader load
        // the header, the root directory and the metadata.
        return [bytes] { PmtilesReader(memory_range_reader(bytes), bytes.size()).metadata(); };
    };
    ASSERT_EQ(failure_of(open(good)), "no error");

    // Overwrites 8 bytes at `at` with `value`, lowest byte first; offset 16 holds root_length and
    // offset 56 holds tile_data_offset, as the messages below confirm.
    const auto patched = [&](std::size_t at, std::uint64_t value) {
        std::string bytes = good;
        for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
        return bytes;
    };
    ArchiveParts brotli = valid;
    brotli.header.internal_compression = Compression::brotli;
    ArchiveParts not_json = valid;
    not_json.metadata = "{name";
    ArchiveParts array = valid;
    array.metadata = "[1]";
    const Header h = parse_header(good);

    const struct {
        std::string name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"empty file", "", "too short for a PMTiles header (0 bytes)"},
        {"html page", "<html>" + std::string(300, ' '), "not a PMTiles archive"},
        {"root past the end", patched(16, 100000),
         "root directory (127+100000) lies outside the file (" + std::to_string(good.size()) +
             " bytes)"},
        {"offset wraps around", patched(56, ~std::uint64_t{0} - 2),
         "tile data (18446744073709551613+5) lies outside the file (" +
             std::to_string(good.size()) + " bytes)"},
        {"truncated root", patched(16, h.root_length - 4), "root directory: truncated gzip data"},
        {"file cut short", good.substr(0, good.size() - 1),
         "tile data (" + std::to_string(h.tile_data_offset) + "+5) lies outside the file (" +
             std::to_string(good.size() - 1) + " bytes)"},
        {"brotli directories", assemble_archive(brotli), "internal compression 3 is not supported"},
        {"metadata not JSON", assemble_archive(not_json), "metadata is not valid JSON"},
        {"metadata an array", assemble_archive(array), "metadata is not a JSON object"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(open(c.bytes)), c.message) << c.name;
}

TEST(PmtilesReader, EntriesPointingOutsideTheirSectionAreNotRead) {
    // The second tile claims bytes past the tile data, the leaf lies past the leaf section.
    ArchiveParts parts{
        small_header(), {{0, 0, 3, 1}, {1, 3, 9, 1}, {5, 40, 10, 0}}, {}, "{}", "abcde"};
    // Tile 1 needs bytes 3 to 11 of a 5-byte section, and id 6 falls under the leaf entry at 5,
    // whose offset 40 lies in an empty leaf section.
    const std::string bytes = assemble_archive(parts);
    // Both with and without a file size, so the bounds must come from the header's sections, not
    // from the file's end.
    for (const bool size_known : {true, false}) {
        const PmtilesReader reader(
            memory_range_reader(bytes),
            size_known ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt);
        // Bad entries fail only when they are used; a valid neighbour still reads.
        EXPECT_EQ(reader.tile(0), "abc");
        EXPECT_EQ(failure_of([&] { reader.tile(1); }), "tile at 3+9 lies outside its section");
        EXPECT_EQ(failure_of([&] { reader.tile(6); }),
                  "leaf directory at 40+10 lies outside its section");
    }
}

// Uncompressed single-entry directories with small values take five bytes each, so leaf k of a
// chain starts at 5 * k.
ArchiveParts leaf_chain(int leaves) {
    // The root points to leaf 0, each leaf except the last points to the next one, and the last
    // leaf holds tile 0 as "xyz".
    ArchiveParts parts{small_header(), {{0, 0, 5, 0}}, {}, "{}", "xyz"};
    parts.header.internal_compression = Compression::none;
    for (int k = 0; k + 1 < leaves; ++k) {
        parts.leaves.push_back({{0, static_cast<std::uint64_t>(5 * (k + 1)), 5, 0}});
    }
    parts.leaves.push_back({{0, 0, 3, 1}});
    return parts;
}

TEST(PmtilesReader, LeafChainsAreFollowedToFourLevelsAndLoopsEndInAnError) {
    // A root and 3 leaves make four levels, the most that is accepted; 4 leaves make five levels
    // and are refused.
    const std::string three_leaves = assemble_archive(leaf_chain(3));
    const PmtilesReader deep(memory_range_reader(three_leaves), three_leaves.size());
    EXPECT_EQ(deep.tile(0), "xyz");
    // tile_entries walks through the leaves and lists only the final tile entry.
    EXPECT_EQ(deep.tile_entries(), (std::vector<Entry>{{0, 0, 3, 1}}));

    const std::string four_leaves = assemble_archive(leaf_chain(4));
    const PmtilesReader too_deep(memory_range_reader(four_leaves), four_leaves.size());
    EXPECT_EQ(failure_of([&] { too_deep.tile(0); }), "directories nest deeper than 4 levels");

    // A leaf that lists itself, and two leaves that list each other.
    for (const auto& leaves : {std::vector<std::vector<Entry>>{{{0, 0, 5, 0}}},
                               std::vector<std::vector<Entry>>{{{0, 5, 5, 0}}, {{0, 0, 5, 0}}}}) {
        ArchiveParts parts = leaf_chain(1);
        parts.leaves = leaves;
        const std::string bytes = assemble_archive(parts);
        const PmtilesReader loop(memory_range_reader(bytes), bytes.size());
        EXPECT_EQ(failure_of([&] { loop.tile(0); }), "directories nest deeper than 4 levels");
        // tile() stops at the depth limit, while tile_entries must name the loop itself.
        EXPECT_NE(failure_of([&] { loop.tile_entries(); }).find("a directory loop"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace calvadi::tiles
