// Writes a PMTiles version 3 archive from tiles given in ascending tile-id order.
//
// Tile contents are spooled to an anonymous file beside the output as they arrive; identical
// contents are stored once (consecutive tiles with one content become a single run), and
// `finalize` writes the header, the gzip-compressed root and leaf directories and metadata, then
// the tile data, and flushes the file to disk.
//
//   PmtilesWriter writer(path);
//   writer.add_tile(zxy_to_tile_id({0, 0, 0}), gzipped_mvt);
//   writer.finalize(header, metadata);   // header: zooms, bounds, centre, tile type/compression
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "tiles/directory.h"
#include "tiles/header.h"

namespace calvadi::tiles {

class PmtilesWriter {
  public:
    // Creates (or truncates) the output file. Throws std::system_error.
    explicit PmtilesWriter(const std::filesystem::path& path);

    // Throws std::invalid_argument when `tile_id` does not follow the previous one, and
    // std::system_error when the spool cannot be written.
    void add_tile(std::uint64_t tile_id, std::string_view data);

    // Writes the archive. Section offsets, lengths and counts, clustering and the internal
    // compression are filled in here; the rest of `header` is written as given. Throws
    // std::invalid_argument when `metadata` is not an object and std::system_error when the file
    // cannot be written; the writer cannot be used afterwards.
    void finalize(Header header, const nlohmann::ordered_json& metadata);

  private:
    struct StoredContent {
        std::uint64_t offset;
        std::uint32_t length;
    };

    std::optional<StoredContent> find_stored(std::string_view data, std::size_t hash) const;
    void append_to_spool(std::string_view data);

    std::filesystem::path path_;
    UniqueFd output_;
    UniqueFd spool_;
    std::uint64_t spool_size_ = 0;
    std::vector<Entry> entries_;
    std::uint64_t addressed_tiles_ = 0;
    // Contents already stored, by hash; a hash match is confirmed against the spooled bytes.
    std::unordered_multimap<std::size_t, StoredContent> stored_;
    bool finalized_ = false;
};

}  // namespace calvadi::tiles
