// The fixed 127-byte header at the start of every PMTiles version 3 archive: where the root
// directory, the metadata, the leaf directories and the tile data lie, how they are compressed,
// and the zoom range, bounds and centre of the map.
//
//   Header header = parse_header(first_127_bytes);   // throws PmtilesError
//   std::string bytes = serialize_header(header);
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace calvadi::tiles {

// An archive that is not a readable PMTiles version 3 file.
class PmtilesError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

constexpr std::size_t HEADER_SIZE = 127;
// Readers fetch the header and the root directory in one first request of this size.
constexpr std::size_t ROOT_REQUEST_SIZE = 16384;

enum class Compression : std::uint8_t { unknown = 0, none = 1, gzip = 2, brotli = 3, zstd = 4 };
enum class TileType : std::uint8_t { unknown = 0, mvt = 1, png = 2, jpeg = 3, webp = 4, avif = 5 };

struct Header {
    std::uint64_t root_offset = 0;
    std::uint64_t root_length = 0;
    std::uint64_t metadata_offset = 0;
    std::uint64_t metadata_length = 0;
    std::uint64_t leaf_directory_offset = 0;
    std::uint64_t leaf_directory_length = 0;
    std::uint64_t tile_data_offset = 0;
    std::uint64_t tile_data_length = 0;
    std::uint64_t addressed_tiles_count = 0;
    std::uint64_t tile_entries_count = 0;
    std::uint64_t tile_contents_count = 0;
    bool clustered = false;
    Compression internal_compression = Compression::gzip;
    Compression tile_compression = Compression::gzip;
    TileType tile_type = TileType::mvt;
    std::uint8_t min_zoom = 0;
    std::uint8_t max_zoom = 0;
    std::int32_t min_lon_e7 = 0;
    std::int32_t min_lat_e7 = 0;
    std::int32_t max_lon_e7 = 0;
    std::int32_t max_lat_e7 = 0;
    std::uint8_t center_zoom = 0;
    std::int32_t center_lon_e7 = 0;
    std::int32_t center_lat_e7 = 0;
};

// Throws PmtilesError for fewer than 127 bytes, a wrong magic or a version other than 3.
Header parse_header(std::string_view bytes);

std::string serialize_header(const Header& header);

}  // namespace calvadi::tiles
