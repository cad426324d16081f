// Directories of a PMTiles archive: sorted entries that map tile ids to byte ranges, written as
// varint columns (id deltas, run lengths, lengths, offsets) before compression.
//
// An entry with a run length of n covers tiles tile_id .. tile_id + n - 1, which all share one
// content; a run length of 0 points to a leaf directory instead of tile data.
//
//   std::vector<Entry> entries = parse_directory(uncompressed);   // throws PmtilesError
//   const Entry* hit = find_entry(entries, tile_id);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace calvadi::tiles {

struct Entry {
    std::uint64_t tile_id = 0;
    std::uint64_t offset = 0;  // from the start of the tile data or the leaf directory section
    std::uint32_t length = 0;
    std::uint32_t run_length = 0;
    bool is_leaf() const { return run_length == 0; }
    bool operator==(const Entry&) const = default;
};

// Throws PmtilesError for truncated columns, values out of range, ids out of order and offsets
// that would wrap around.
std::vector<Entry> parse_directory(std::string_view bytes);

// Entries must be in ascending tile-id order.
std::string serialize_directory(std::span<const Entry> entries);

// The entry holding `tile_id`, or the leaf directory that would hold it; nullptr when neither.
const Entry* find_entry(std::span<const Entry> entries, std::uint64_t tile_id);

}  // namespace calvadi::tiles
