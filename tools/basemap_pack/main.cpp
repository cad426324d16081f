// calvadi-basemap-pack: packs the default basemap's tiles, cut by scripts/basemap/build_tiles.mjs,
// into one PMTiles archive.
//
//   calvadi-basemap-pack --tiles DIR --out data/basemap/us_default.pmtiles
//
// DIR holds tiles.bin (records of u8 z, u32 x, u32 y, u32 length and the uncompressed vector
// tile, little-endian) and metadata.json (the archive's metadata, with "bounds", "center",
// "minzoom" and "maxzoom" for the header). Tiles are gzip-compressed and written in tile-id
// order, so the same input always gives the same archive. The archive is written beside the
// output and renamed over it at the end: an interrupted build never leaves half an archive for
// the program to serve.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "tiles/gzip.h"
#include "tiles/hilbert.h"
#include "tiles/pmtiles_writer.h"

namespace fs = std::filesystem;
using namespace calvadi::tiles;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t RECORD_HEAD = 13;

struct Tile {
    std::uint64_t id;
    std::string_view data;
};

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::vector<Tile> parse_tiles(std::string_view bytes) {
    std::vector<Tile> tiles;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < RECORD_HEAD)
            throw std::runtime_error("tiles.bin ends inside a record");
        const int z = static_cast<unsigned char>(bytes[at]);
        const std::uint32_t x = read_u32(bytes, at + 1);
        const std::uint32_t y = read_u32(bytes, at + 5);
        const std::uint32_t length = read_u32(bytes, at + 9);
        at += RECORD_HEAD;
        if (bytes.size() - at < length) throw std::runtime_error("tiles.bin ends inside a tile");
        tiles.push_back({zxy_to_tile_id({z, x, y}), bytes.substr(at, length)});
        at += length;
    }
    std::sort(tiles.begin(), tiles.end(), [](const Tile& a, const Tile& b) { return a.id < b.id; });
    for (std::size_t i = 1; i < tiles.size(); ++i) {
        if (tiles[i].id == tiles[i - 1].id) throw std::runtime_error("tiles.bin repeats a tile");
    }
    return tiles;
}

std::int32_t e7(const Json& degrees) {
    return static_cast<std::int32_t>(std::lround(degrees.get<double>() * 1e7));
}

Header header_from(const Json& meta) {
    Header header;
    header.tile_type = TileType::mvt;
    header.tile_compression = Compression::gzip;
    header.min_zoom = meta.at("minzoom").get<std::uint8_t>();
    header.max_zoom = meta.at("maxzoom").get<std::uint8_t>();
    const Json& bounds = meta.at("bounds");
    header.min_lon_e7 = e7(bounds.at(0));
    header.min_lat_e7 = e7(bounds.at(1));
    header.max_lon_e7 = e7(bounds.at(2));
    header.max_lat_e7 = e7(bounds.at(3));
    const Json& center = meta.at("center");
    header.center_lon_e7 = e7(center.at(0));
    header.center_lat_e7 = e7(center.at(1));
    header.center_zoom = center.at(2).get<std::uint8_t>();
    return header;
}

void pack(const fs::path& tiles_dir, const fs::path& out) {
    const auto records = calvadi::read_file(tiles_dir / "tiles.bin");
    const auto metadata_text = calvadi::read_file(tiles_dir / "metadata.json");
    if (!records || !metadata_text) throw std::runtime_error("cannot read " + tiles_dir.string());
    const Json metadata = Json::parse(*metadata_text);
    const std::vector<Tile> tiles = parse_tiles(*records);

    fs::create_directories(out.parent_path().empty() ? fs::path(".") : out.parent_path());
    const fs::path partial = out.string() + ".partial";
    {
        PmtilesWriter writer(partial);
        for (const Tile& tile : tiles) writer.add_tile(tile.id, gzip_compress(tile.data));
        writer.finalize(header_from(metadata), metadata);
    }
    fs::rename(partial, out);
    std::printf("{\"tiles\": %zu, \"bytes\": %ju}\n", tiles.size(),
                static_cast<std::uintmax_t>(fs::file_size(out)));
}

}  // namespace

int main(int argc, char** argv) {
    fs::path tiles_dir;
    fs::path out;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--tiles")
            tiles_dir = argv[i + 1];
        else if (flag == "--out")
            out = argv[i + 1];
    }
    if (tiles_dir.empty() || out.empty()) {
        std::fprintf(stderr, "usage: calvadi-basemap-pack --tiles DIR --out FILE\n");
        return 2;
    }
    try {
        pack(tiles_dir, out);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "calvadi-basemap-pack: %s\n", failure.what());
        return 1;
    }
    return 0;
}
