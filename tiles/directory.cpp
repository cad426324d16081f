/*
 * Reads and writes PMTiles directories: a count followed by four varint columns, and looks up tile
 * ids in a parsed list. parse_directory rebuilds absolute tile ids from their deltas and offsets
 * from the "0 means right after the previous entry" encoding. It throws PmtilesError on truncation
 * or on any sum that would wrap. serialize_directory applies the same encodings in reverse.
 * find_entry binary-searches the sorted list for the last entry that starts at or before an id.
 */
#include "tiles/directory.h"

#include <algorithm>
#include <limits>

#include "tiles/header.h"

namespace calvadi::tiles {
namespace {

// The smallest an entry can be: four one-byte varints.
constexpr std::size_t MIN_ENTRY_BYTES = 4;

// Reads unsigned LEB128 varints: seven bits per byte, low bits first, with the high bit set on
// every byte except the last.
class VarintReader {
  public:
    explicit VarintReader(std::string_view bytes) : bytes_(bytes) {}

    std::uint64_t next() {
        std::uint64_t value = 0;
        // At most ten bytes. On the tenth byte (shift 63) only one bit still fits in 64, so
        // anything above 1 there overflows.
        for (int shift = 0; shift < 64; shift += 7) {
            if (position_ >= bytes_.size()) throw PmtilesError("truncated directory");
            const auto byte = static_cast<std::uint8_t>(bytes_[position_++]);
            const std::uint64_t bits = byte & 0x7f;
            if (shift == 63 && bits > 1) throw PmtilesError("directory varint overflows");
            value |= bits << shift;
            if ((byte & 0x80) == 0) return value;
        }
        throw PmtilesError("directory varint overflows");
    }

    // Run lengths and lengths are 32-bit in Entry, so larger values are rejected instead of
    // truncated.
    std::uint32_t next_u32(const char* what) {
        const std::uint64_t value = next();
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            throw PmtilesError(std::string("directory ") + what + " out of range");
        }
        return static_cast<std::uint32_t>(value);
    }

    std::size_t remaining() const { return bytes_.size() - position_; }

  private:
    std::string_view bytes_;
    std::size_t position_ = 0;
};

// For example, 300 is written as 0xAC (the low seven bits 0x2C plus the continuation bit) followed
// by 0x02.
void append_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

}  // namespace

std::vector<Entry> parse_directory(std::string_view bytes) {
    VarintReader reader(bytes);
    const std::uint64_t count = reader.next();
    // Checked before allocating, so a forged count cannot ask for more memory than the
    // directory's own bytes justify.
    if (count > reader.remaining() / MIN_ENTRY_BYTES) throw PmtilesError("truncated directory");
    std::vector<Entry> entries(count);

    std::uint64_t tile_id = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint64_t delta = reader.next();
        // Ids must strictly increase. Only the first delta may be 0, which gives tile id 0.
        if (i > 0 && delta == 0) throw PmtilesError("directory tile ids out of order");
        if (delta > std::numeric_limits<std::uint64_t>::max() - tile_id) {
            throw PmtilesError("directory tile id overflows");
        }
        tile_id += delta;
        entries[i].tile_id = tile_id;
    }
    // The columns are read whole and in order, because that is how the bytes are laid out.
    for (auto& entry : entries) entry.run_length = reader.next_u32("run length");
    for (auto& entry : entries) entry.length = reader.next_u32("length");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint64_t value = reader.next();
        if (value == 0 && i > 0) {
            // Zero means "right after the previous entry".
            const Entry& previous = entries[i - 1];
            if (previous.offset > std::numeric_limits<std::uint64_t>::max() - previous.length) {
                throw PmtilesError("directory offset overflows");
            }
            entries[i].offset = previous.offset + previous.length;
        } else if (value == 0) {
            throw PmtilesError("directory offset out of range");
        } else {
            // Stored offsets are shifted up by one so that 0 is free for "contiguous". A stored 1
            // means offset 0.
            entries[i].offset = value - 1;
        }
    }
    return entries;
}

std::string serialize_directory(std::span<const Entry> entries) {
    std::string out;
    append_varint(out, entries.size());
    std::uint64_t previous_id = 0;
    for (const auto& entry : entries) {
        // Entries must already be sorted, otherwise this unsigned subtraction wraps.
        append_varint(out, entry.tile_id - previous_id);
        previous_id = entry.tile_id;
    }
    for (const auto& entry : entries) append_varint(out, entry.run_length);
    for (const auto& entry : entries) append_varint(out, entry.length);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool follows_previous =
            i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length;
        // For entries at offset 0 with length 100 and then at offset 100, the second is written as
        // 0 and the first as 1, even though its offset is 0.
        append_varint(out, follows_previous ? 0 : entries[i].offset + 1);
    }
    return out;
}

const Entry* find_entry(std::span<const Entry> entries, std::uint64_t tile_id) {
    // The last entry that starts at or before the tile.
    const auto after =
        std::upper_bound(entries.begin(), entries.end(), tile_id,
                         [](std::uint64_t id, const Entry& entry) { return id < entry.tile_id; });
    if (after == entries.begin()) return nullptr;
    const Entry& entry = *(after - 1);
    // An entry with id 10 and run length 3 holds tiles 10 to 12, and tile 13 gives 13 - 10 = 3,
    // which is not below 3. A leaf entry is returned for any id from its own up to the next
    // entry's.
    if (entry.is_leaf() || tile_id - entry.tile_id < entry.run_length) return &entry;
    return nullptr;
}

}  // namespace calvadi::tiles
