// The header, directory and gzip layers on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tiles/directory.h"
#include "tiles/gzip.h"
#include "tiles/header.h"

namespace calvadi::tiles {
namespace {

TEST(Header, EveryFieldSurvivesARoundTripAtItsByteOffset) {
    Header header;
    header.root_offset = 127;
    // Eight distinct byte values, so the check at offset 16 shows both where the field lands and
    // that it is written lowest byte first.
    header.root_length = 0x0102030405060708;
    header.metadata_offset = 3;
    header.metadata_length = 4;
    header.leaf_directory_offset = 5;
    header.leaf_directory_length = 6;
    header.tile_data_offset = 7;
    header.tile_data_length = 8;
    header.addressed_tiles_count = 9;
    header.tile_entries_count = 10;
    header.tile_contents_count = 11;
    header.clustered = true;
    header.internal_compression = Compression::none;
    header.tile_compression = Compression::zstd;
    header.tile_type = TileType::webp;
    header.min_zoom = 2;
    header.max_zoom = 15;
    header.min_lon_e7 = -1800000000;
    header.min_lat_e7 = -850511287;
    header.max_lon_e7 = 1800000000;
    header.max_lat_e7 = 850511287;
    header.center_zoom = 7;
    header.center_lon_e7 = 112414827;
    header.center_lat_e7 = -437797790;

    const std::string bytes = serialize_header(header);
    ASSERT_EQ(bytes.size(), HEADER_SIZE);
    EXPECT_EQ(bytes.substr(0, 8), std::string("PMTiles\x03", 8));
    // Little-endian at the published offsets.
    EXPECT_EQ(bytes.substr(16, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    // In two's complement, -1800000000 is 0x94B62E00, written here lowest byte first as a signed
    // 32-bit field.
    EXPECT_EQ(bytes.substr(102, 4), std::string("\x00\x2e\xb6\x94", 4));  // -1800000000
    EXPECT_EQ(static_cast<int>(bytes[101]), 15);

    const Header back = parse_header(bytes);
    // Serializing the parsed header again must give identical bytes, so a field the parser drops
    // or misplaces fails here, not only the four fields checked below.
    EXPECT_EQ(serialize_header(back), bytes);
    EXPECT_EQ(back.min_lon_e7, -1800000000);
    EXPECT_EQ(back.center_lat_e7, -437797790);
    EXPECT_EQ(back.tile_type, TileType::webp);
    EXPECT_TRUE(back.clustered);
}

TEST(Header, RejectsWhatIsNotAVersion3Archive) {
    // Each damaged variant starts from a valid default header, so each case breaks exactly one
    // thing; byte 7 is the version byte that follows the magic text.
    const std::string good = serialize_header(Header{});
    std::string version2 = good;
    version2[7] = 2;
    std::string bad_magic = good;
    bad_magic[0] = 'p';
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {good.substr(0, 126), "too short for a PMTiles header (126 bytes)"},
        {bad_magic, "not a PMTiles archive"},
        {version2, "PMTiles version 2 is not supported (only version 3)"},
        {"<!DOCTYPE html>" + std::string(200, ' '), "not a PMTiles archive"},
    };
    for (const auto& c : cases) {
        try {
            parse_header(c.bytes);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const PmtilesError& e) {
            // The exact message is pinned, not just the exception type, so each case proves that
            // it failed at the check it targets.
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Entries are {tile_id, offset, length, run_length}; the last one pushes every column past 32 bits
// or to its 32-bit limit to check the varint encoding.
TEST(Directory, RoundTripsRunsLeavesAndOffsetGaps) {
    const std::vector<Entry> entries = {
        {0, 0, 100, 1},
        {1, 100, 50, 3},    // a run, contiguous with the one before
        {4, 0, 100, 1},     // refers back to stored content
        {300, 7, 1000, 0},  // a leaf directory
        {1ull << 40, 123456789012, 4000000000u, 0xffffffffu},
    };
    const std::string bytes = serialize_directory(entries);
    EXPECT_EQ(parse_directory(bytes), entries);
    EXPECT_EQ(parse_directory(serialize_directory({})), std::vector<Entry>{});

    EXPECT_EQ(find_entry(entries, 0), &entries[0]);
    // Entry 1 has a run of 3 starting at id 1, so it covers ids 1, 2 and 3.
    EXPECT_EQ(find_entry(entries, 3), &entries[1]);  // inside the run
    // Id 4 covers only itself and the next entry starts at 300, so nothing matches 5.
    EXPECT_EQ(find_entry(entries, 5), nullptr);      // after a run, before the leaf
    // An entry with run length 0 is a leaf directory, and it is found for ids after its own, as
    // 301 shows.
    EXPECT_EQ(find_entry(entries, 301), &entries[3]);
    EXPECT_EQ(find_entry(std::vector<Entry>{{10, 0, 1, 1}}, 9), nullptr);
}

TEST(Directory, RejectsMalformedColumns) {
    // A valid two-entry directory; dropping only its final byte checks that truncation is caught
    // at the very end, not just when the input is empty.
    const std::string two = serialize_directory(std::vector<Entry>{{1, 0, 5, 1}, {2, 5, 5, 1}});
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"", "truncated directory"},
        {two.substr(0, two.size() - 1), "truncated directory"},
        // A count far beyond what the bytes could hold: refused before anything is allocated.
        {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 9) + "\x01\x01\x01\x01",
         "truncated directory"},
        {std::string(11, '\xff'), "directory varint overflows"},
        // Two entries with the same id.
        {std::string("\x02\x01\x00\x01\x01\x05\x05\x01\x00", 9), "directory tile ids out of order"},
        // A run length past 32 bits.
        {std::string("\x01\x01\x80\x80\x80\x80\x10\x05\x01", 9),
         "directory run length out of range"},
        // The first entry cannot follow a previous one.
        {std::string("\x01\x01\x01\x05\x00", 5), "directory offset out of range"},
        // Following an entry that already ends at the top of the 64-bit range.
        {std::string("\x02\x01\x01\x01\x01\x02\x02", 7) +
             std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10) + std::string(1, '\0'),
         "directory offset overflows"},
    };
    for (const auto& c : cases) {
        try {
            parse_directory(c.bytes);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const PmtilesError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// The second argument of gzip_decompress is a limit on the output size: a limit one byte below the
// true size must throw, so a small input cannot expand without bound.
TEST(Gzip, RoundTripsAndRefusesDamageAndExpansion) {
    const std::string text(100000, 'a');
    const std::string packed = gzip_compress(text);
    EXPECT_LT(packed.size(), 1000u);
    EXPECT_EQ(gzip_decompress(packed, text.size()), text);
    EXPECT_THROW(gzip_decompress(packed, text.size() - 1), PmtilesError);
    EXPECT_THROW(gzip_decompress(packed.substr(0, packed.size() / 2), text.size()), PmtilesError);
    std::string damaged = packed;
    // Flipping bits inside the stream must be detected rather than yield different text.
    damaged[12] = static_cast<char>(damaged[12] ^ 0x55);
    EXPECT_THROW(gzip_decompress(damaged, text.size()), PmtilesError);
    // Text that is not gzip at all is refused.
    EXPECT_THROW(gzip_decompress("plain text", 100), PmtilesError);
}

}  // namespace
}  // namespace calvadi::tiles
