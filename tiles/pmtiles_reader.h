// Reads tiles and metadata from a PMTiles version 3 archive through a byte-range callback, so the
// same reader serves a memory-mapped file and a remote archive fetched by HTTP ranges.
//
//   MappedFile file(path);
//   PmtilesReader reader(memory_range_reader(file.bytes()), file.bytes().size());
//   std::optional<std::string> tile = reader.tile(zxy_to_tile_id({14, 8719, 5957}));
//
// Every offset and length read from the archive is checked against the sections the header
// declares (and the archive's size when known) before it is used, and directory chains are cut
// off after four levels, so a damaged or hostile archive gives a PmtilesError rather than a read
// out of bounds or an endless walk. A reader may be shared between threads when its byte-range
// callback may.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tiles/directory.h"
#include "tiles/header.h"

namespace calvadi::tiles {

// Returns exactly `length` bytes from `offset`, or throws.
using ByteRangeReader = std::function<std::string(std::uint64_t offset, std::uint64_t length)>;

// Serves ranges from bytes in memory (a memory map); throws PmtilesError for a range that runs
// past the end. The bytes must outlive the returned callback.
ByteRangeReader memory_range_reader(std::string_view bytes);

class PmtilesReader {
  public:
    // Reads the header and the root directory. `archive_size`, when known, lets every section
    // be checked against the end of the file. Throws PmtilesError, or what `read` throws.
    explicit PmtilesReader(ByteRangeReader read,
                           std::optional<std::uint64_t> archive_size = std::nullopt);

    const Header& header() const { return header_; }

    // The archive's JSON metadata object.
    nlohmann::ordered_json metadata() const;

    // The stored bytes of a tile, exactly as in the archive; std::nullopt when it holds none.
    std::optional<std::string> tile(std::uint64_t tile_id) const;

    // Every tile entry in tile-id order, with the leaf directories resolved.
    std::vector<Entry> tile_entries() const;

  private:
    using Directory = std::shared_ptr<const std::vector<Entry>>;

    Directory leaf_directory(const Entry& leaf) const;
    std::string read_section(std::uint64_t section_offset, std::uint64_t section_length,
                             std::uint64_t offset, std::uint64_t length, const char* what) const;
    std::string decompress(std::string data, const char* what) const;
    void collect_entries(const std::vector<Entry>& directory, int depth,
                         std::set<std::uint64_t>& visited_leaves, std::vector<Entry>& out) const;

    ByteRangeReader read_;
    Header header_;
    Directory root_;

    // Parsed leaf directories by offset: a map view keeps asking for the same few.
    mutable std::mutex leaf_cache_mutex_;
    mutable std::map<std::uint64_t, Directory> leaf_cache_;
};

}  // namespace calvadi::tiles
