// Shared pieces of the map tile tests: the real archive fixture, the independent npm reader, and
// hand-assembled archives for the malformed cases.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "support/test_support.h"
#include "tiles/directory.h"
#include "tiles/header.h"
#include "tiles/hilbert.h"
#include "tiles/pmtiles_writer.h"
#include "tiles_archive_parts.h"

namespace calvadi::tiles::testing {

namespace fs = std::filesystem;
using Zxy = std::tuple<int, std::uint32_t, std::uint32_t>;

// The route tests copy this fixture and expect 108 tiles from it.
inline fs::path firenze_archive() {
    return fs::path(CALVADI_SOURCE_DIR) / "tests/fixtures/tiles/firenze_v3_vector.pmtiles";
}

// What the npm `pmtiles` reader finds in an archive.
struct ReferenceDump {
    // Holds the header and metadata as JSON in the form the script wrote them.
    nlohmann::json header;
    nlohmann::json metadata;
    // Keyed by (z, x, y), with each tile's raw bytes decoded from hex.
    std::map<Zxy, std::string> tiles;
};

// Two hex digits make each byte; an odd trailing digit is dropped because the size is hex.size() /
// 2. For example, "0a41" gives the bytes 10 and 65. A non-hex pair makes std::stoi throw.
inline std::string from_hex(const std::string& hex) {
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

// Runs node on pmtiles_dump.mjs and waits up to 120 seconds. A non-zero exit throws with the
// child's error output, and a missing output file throws too. The output's tiles array holds [z,
// x, y, hex] entries.
inline ReferenceDump reference_dump(const fs::path& archive, const fs::path& scratch) {
    const fs::path out = scratch / "reference.json";
    const fs::path script = fs::path(CALVADI_SOURCE_DIR) / "tests/tiles/pmtiles_dump.mjs";
    calvadi::testing::ChildProcess node({"node", script.string(), archive.string(), out.string()});
    const auto status = node.wait(std::chrono::seconds(120));
    if (status != 0) throw std::runtime_error("npm pmtiles reader failed: " + node.error_output());
    const auto text = read_file(out);
    if (!text) throw std::runtime_error("npm pmtiles reader wrote nothing");
    const auto parsed = nlohmann::json::parse(*text);
    ReferenceDump dump{parsed["header"], parsed["metadata"], {}};
    for (const auto& tile : parsed["tiles"]) {
        dump.tiles[{tile[0].get<int>(), tile[1].get<std::uint32_t>(),
                    tile[2].get<std::uint32_t>()}] = from_hex(tile[3].get<std::string>());
    }
    return dump;
}

// A small archive written by our writer, tiles in any order.
inline void write_archive(
    const fs::path& path, const std::map<Zxy, std::string>& tiles,
    const nlohmann::ordered_json& metadata = nlohmann::ordered_json::object()) {
    // Tiles are re-keyed by tile id, so the writer receives them in ascending id order whatever
    // order the caller used. min_zoom starts at 255 so the first tile lowers it; with no tiles it
    // stays 255.
    std::map<std::uint64_t, std::string> by_id;
    Header header;
    header.min_zoom = 255;
    for (const auto& [zxy, bytes] : tiles) {
        const auto [z, x, y] = zxy;
        by_id[zxy_to_tile_id({z, x, y})] = bytes;
        header.min_zoom = std::min<std::uint8_t>(header.min_zoom, static_cast<std::uint8_t>(z));
        header.max_zoom = std::max<std::uint8_t>(header.max_zoom, static_cast<std::uint8_t>(z));
    }
    PmtilesWriter writer(path);
    for (const auto& [id, bytes] : by_id) writer.add_tile(id, bytes);
    // Finalizing writes the header with the zoom range gathered above, plus the given metadata.
    writer.finalize(header, metadata);
}

}  // namespace calvadi::tiles::testing
