/*
 * Converts between the fixed 127-byte PMTiles version 3 header and the Header struct. parse_header
 * checks the length, magic and version, then reads every field at a fixed byte position through a
 * little-endian FieldReader; serialize_header writes the same positions into a buffer of the same
 * size. The two functions share one implicit offset table, so moving a field in one requires the
 * same change in the other. Enum bytes are cast as stored, so values outside the named enumerators
 * pass through unchanged.
 */
#include "tiles/header.h"

namespace calvadi::tiles {
namespace {

// Seven characters at bytes 0 to 6; byte 7 holds the version.
constexpr std::string_view MAGIC = "PMTiles";
constexpr std::uint8_t VERSION = 3;

// Little-endian fields at fixed positions.
class FieldReader {
  public:
    // Does no bounds checking of its own: callers must keep at + width within the view.
    // parse_header ensures this by demanding HEADER_SIZE bytes first, and the last field read, at
    // 123 with width 4, ends exactly at 127.
    explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t u64(std::size_t at) const { return little_endian(at, 8); }
    std::int32_t i32(std::size_t at) const {
        // Going through uint32 reinterprets the four bytes as two's complement, so bytes ff ff ff
        // ff give 0xffffffff and then -1.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(at, 4)));
    }
    std::uint8_t u8(std::size_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }

  private:
    std::uint64_t little_endian(std::size_t at, std::size_t width) const {
        std::uint64_t value = 0;
        // Walks from the highest byte down, shifting left each time, so the byte at `at` ends up
        // lowest. For bytes 01 02 the value is 0x02 after i = 1 and 0x0201 after i = 0.
        for (std::size_t i = width; i-- > 0;) {
            value = (value << 8) | static_cast<std::uint8_t>(bytes_[at + i]);
        }
        return value;
    }
    std::string_view bytes_;
};

// Writes the low byte first. `out` must already be long enough, since indexing does not grow the
// string. Writing 0x0201 with width 2 stores 01 then 02.
void put(std::string& out, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

void put_i32(std::string& out, std::size_t at, std::int32_t value) {
    // A value of -1 becomes 0xffffffff and is written as four ff bytes, which i32 reads back as
    // -1.
    put(out, at, static_cast<std::uint32_t>(value), 4);
}

}  // namespace

Header parse_header(std::string_view bytes) {
    // Must come before any field read, because FieldReader indexes without checks.
    if (bytes.size() < HEADER_SIZE) {
        throw PmtilesError("too short for a PMTiles header (" + std::to_string(bytes.size()) +
                           " bytes)");
    }
    if (bytes.substr(0, MAGIC.size()) != MAGIC) throw PmtilesError("not a PMTiles archive");
    const FieldReader field(bytes);
    if (field.u8(7) != VERSION) {
        throw PmtilesError("PMTiles version " + std::to_string(field.u8(7)) +
                           " is not supported (only version 3)");
    }
    Header header;
    header.root_offset = field.u64(8);
    header.root_length = field.u64(16);
    header.metadata_offset = field.u64(24);
    header.metadata_length = field.u64(32);
    header.leaf_directory_offset = field.u64(40);
    header.leaf_directory_length = field.u64(48);
    header.tile_data_offset = field.u64(56);
    header.tile_data_length = field.u64(64);
    header.addressed_tiles_count = field.u64(72);
    header.tile_entries_count = field.u64(80);
    header.tile_contents_count = field.u64(88);
    // Any byte other than exactly 1 reads as not clustered.
    header.clustered = field.u8(96) == 1;
    header.internal_compression = static_cast<Compression>(field.u8(97));
    header.tile_compression = static_cast<Compression>(field.u8(98));
    header.tile_type = static_cast<TileType>(field.u8(99));
    header.min_zoom = field.u8(100);
    header.max_zoom = field.u8(101);
    header.min_lon_e7 = field.i32(102);
    header.min_lat_e7 = field.i32(106);
    header.max_lon_e7 = field.i32(110);
    header.max_lat_e7 = field.i32(114);
    header.center_zoom = field.u8(118);
    header.center_lon_e7 = field.i32(119);
    header.center_lat_e7 = field.i32(123);
    return header;
}

std::string serialize_header(const Header& header) {
    // Zero-filled to full size so that put can index into it. Every byte from 0 to 126 is then
    // overwritten below.
    std::string out(HEADER_SIZE, '\0');
    // Replacing seven characters with seven keeps the length at 127.
    out.replace(0, MAGIC.size(), MAGIC);
    out[7] = static_cast<char>(VERSION);
    put(out, 8, header.root_offset, 8);
    put(out, 16, header.root_length, 8);
    put(out, 24, header.metadata_offset, 8);
    put(out, 32, header.metadata_length, 8);
    put(out, 40, header.leaf_directory_offset, 8);
    put(out, 48, header.leaf_directory_length, 8);
    put(out, 56, header.tile_data_offset, 8);
    put(out, 64, header.tile_data_length, 8);
    put(out, 72, header.addressed_tiles_count, 8);
    put(out, 80, header.tile_entries_count, 8);
    put(out, 88, header.tile_contents_count, 8);
    // Written as exactly 1 or 0, matching parse_header's == 1 test.
    put(out, 96, header.clustered ? 1 : 0, 1);
    put(out, 97, static_cast<std::uint8_t>(header.internal_compression), 1);
    put(out, 98, static_cast<std::uint8_t>(header.tile_compression), 1);
    put(out, 99, static_cast<std::uint8_t>(header.tile_type), 1);
    put(out, 100, header.min_zoom, 1);
    put(out, 101, header.max_zoom, 1);
    put_i32(out, 102, header.min_lon_e7);
    put_i32(out, 106, header.min_lat_e7);
    put_i32(out, 110, header.max_lon_e7);
    put_i32(out, 114, header.max_lat_e7);
    put(out, 118, header.center_zoom, 1);
    put_i32(out, 119, header.center_lon_e7);
    put_i32(out, 123, header.center_lat_e7);
    return out;
}

}  // namespace calvadi::tiles
