// The offline maps: PMTiles archives, memory-mapped and served tile by tile.
//
// One street archive is open per process at a time, shared by all requests through `basemap`;
// the area download calls `release` before it moves a new archive into place, and
// `basemap(path, true)` after. The default basemap built with the program lies underneath it,
// opened once through `default_basemap`.
//
//   auto map = basemap(config.paths.basemap);
//   if (auto bytes = map->tile(14, 8719, 5957)) send(*bytes);   // gzip-compressed vector tile
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/mapped_file.h"
#include "tiles/header.h"
#include "tiles/pmtiles_reader.h"

namespace calvadi::tiles {

class Basemap {
  public:
    using Json = nlohmann::ordered_json;

    // Opens the archive at `path`. A missing or unreadable file leaves the basemap unavailable
    // with its reason in `error`; nothing is thrown.
    explicit Basemap(std::filesystem::path path);
    ~Basemap();
    Basemap(const Basemap&) = delete;
    Basemap& operator=(const Basemap&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool available() const;
    // Waits for a running tile read, then unmaps and closes the archive.
    void close();
    // {"west", "south", "east", "north"} in degrees; std::nullopt when the archive is not open.
    std::optional<Json> bounds() const;
    // What the map page needs to choose its map and credit the data.
    Json info() const;
    // The tile's stored bytes; std::nullopt when unavailable, outside the tile grid, not in the
    // archive, or unreadable.
    std::optional<std::string> tile(int z, std::int64_t x, std::int64_t y) const;
    // The archive's tile compression, when open.
    std::optional<Compression> tile_compression() const;
    // The ids of the metadata's "vector_layers"; empty when not open or not declared.
    std::vector<std::string> layer_names() const;

  private:
    std::optional<Json> bounds_locked() const;

    const std::filesystem::path path_;
    mutable std::mutex lock_;  // serialises reads of the mapping against close
    std::unique_ptr<MappedFile> file_;
    std::unique_ptr<PmtilesReader> reader_;
    std::optional<Header> header_;
    Json meta_ = Json::object();
    std::uint64_t size_ = 0;
    std::string error_;
};

// The process's basemap for `path`: the open one, unless none is open, `reload` is asked or it
// has another path; then the open one is closed and a new one opened. A failed open is kept and
// returned until the next reload or change of path.
std::shared_ptr<Basemap> basemap(const std::filesystem::path& path, bool reload = false);

// Closes and forgets the process's basemap when one is open and `path` is not given or is its
// path; the next `basemap` call reopens it. True when one was released.
bool release(const std::optional<std::filesystem::path>& path = std::nullopt);

// The process's default basemap for `path`, kept apart from the street archive so that
// replacing or releasing that one never closes it. Opened on first use and when `path` changes;
// a failed open is kept like `basemap`'s.
std::shared_ptr<Basemap> default_basemap(const std::filesystem::path& path);

}  // namespace calvadi::tiles
