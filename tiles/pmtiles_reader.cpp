/*
 * Implements PmtilesReader over a caller-supplied byte-range callback. The constructor reads and
 * validates the header, optionally bounds each section by the archive size, and parses the root
 * directory. tile() descends from the root through leaf directories, which leaf_directory parses
 * and keeps in an offset-keyed cache shared under a mutex. All archive reads go through
 * read_section, which bounds a relative range within its section. Each directory and metadata
 * block passes through decompress, which caps the inflated size. tile_entries flattens the whole
 * tree depth-first, rejecting loops, excess depth and unordered ids.
 */
#include "tiles/pmtiles_reader.h"

#include <limits>
#include <set>
#include <utility>

#include "tiles/gzip.h"

namespace calvadi::tiles {
namespace {

// A real planet archive's largest directory is well under a megabyte, its metadata a few
// kilobytes; a directory or metadata block past this size is damage or an attack, not a map.
constexpr std::uint64_t MAX_BLOCK_BYTES = 16u << 20;
// The root and at most three levels of leaves.
constexpr int MAX_DIRECTORY_DEPTH = 4;
// Parsed leaf entries kept in the cache, about 24 MB.
constexpr std::size_t LEAF_CACHE_ENTRIES = 1u << 20;

// Compares length with size - offset only after offset <= size holds, so offset + length is never
// formed and cannot overflow. Example: offset 10, length 5, size 12 fails because 5 > 2.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

std::string range_text(std::uint64_t offset, std::uint64_t length) {
    return std::to_string(offset) + "+" + std::to_string(length);
}

void check_section(std::uint64_t offset, std::uint64_t length, std::uint64_t archive_size,
                   const char* what) {
    if (!fits(offset, length, archive_size)) {
        throw PmtilesError(std::string(what) + " (" + range_text(offset, length) +
                           ") lies outside the file (" + std::to_string(archive_size) + " bytes)");
    }
}

}  // namespace

ByteRangeReader memory_range_reader(std::string_view bytes) {
    return [bytes](std::uint64_t offset, std::uint64_t length) {
        if (!fits(offset, length, bytes.size())) {
            throw PmtilesError("range " + range_text(offset, length) + " lies outside the file (" +
                               std::to_string(bytes.size()) + " bytes)");
        }
        return std::string(bytes.substr(offset, length));
    };
}

PmtilesReader::PmtilesReader(ByteRangeReader read, std::optional<std::uint64_t> archive_size)
    : read_(std::move(read)) {
    // A known-short archive fails here, before the callback is asked for 127 bytes it cannot
    // supply.
    if (archive_size && *archive_size < HEADER_SIZE) {
        throw PmtilesError("too short for a PMTiles header (" + std::to_string(*archive_size) +
                           " bytes)");
    }
    // The callback may return fewer bytes; parse_header then throws for being too short.
    header_ = parse_header(read_(0, HEADER_SIZE));
    if (archive_size) {
        check_section(header_.root_offset, header_.root_length, *archive_size, "root directory");
        check_section(header_.metadata_offset, header_.metadata_length, *archive_size, "metadata");
        check_section(header_.leaf_directory_offset, header_.leaf_directory_length, *archive_size,
                      "leaf directories");
        check_section(header_.tile_data_offset, header_.tile_data_length, *archive_size,
                      "tile data");
    }
    // Unknown is accepted and, like none, passes through decompress unchanged.
    const Compression internal = header_.internal_compression;
    if (internal != Compression::gzip && internal != Compression::none &&
        internal != Compression::unknown) {
        throw PmtilesError("internal compression " + std::to_string(static_cast<int>(internal)) +
                           " is not supported");
    }
    // The cap is checked before the read, so a huge declared length is never fetched.
    if (header_.root_length > MAX_BLOCK_BYTES) throw PmtilesError("root directory too large");
    root_ = std::make_shared<const std::vector<Entry>>(
        parse_directory(decompress(read_section(header_.root_offset, header_.root_length, 0,
                                                header_.root_length, "root directory"),
                                   "root directory")));
}

std::string PmtilesReader::read_section(std::uint64_t section_offset, std::uint64_t section_length,
                                        std::uint64_t offset, std::uint64_t length,
                                        const char* what) const {
    // The second test keeps section_offset + offset from wrapping, since the callback takes
    // absolute offsets.
    if (!fits(offset, length, section_length) ||
        section_offset > std::numeric_limits<std::uint64_t>::max() - offset) {
        throw PmtilesError(std::string(what) + " at " + range_text(offset, length) +
                           " lies outside its section");
    }
    std::string bytes = read_(section_offset + offset, length);
    // Enforces the callback's exactly-`length` contract, for example against a truncated remote
    // response.
    if (bytes.size() != length) {
        throw PmtilesError(std::string("short read of ") + what + " at " +
                           range_text(section_offset + offset, length));
    }
    return bytes;
}

std::string PmtilesReader::decompress(std::string data, const char* what) const {
    if (header_.internal_compression != Compression::gzip) return data;
    try {
        // Caps the inflated output as well, so a small block cannot expand past 16 MiB.
        return gzip_decompress(data, MAX_BLOCK_BYTES);
    } catch (const PmtilesError& e) {
        // Adds the block's name to gzip errors; exceptions of other types pass through unchanged.
        throw PmtilesError(std::string(what) + ": " + e.what());
    }
}

nlohmann::ordered_json PmtilesReader::metadata() const {
    if (header_.metadata_length > MAX_BLOCK_BYTES) throw PmtilesError("metadata too large");
    // An archive without metadata yields an empty object without any read.
    if (header_.metadata_length == 0) return nlohmann::ordered_json::object();
    const std::string text =
        decompress(read_section(header_.metadata_offset, header_.metadata_length, 0,
                                header_.metadata_length, "metadata"),
                   "metadata");
    // Parsing without exceptions returns a discarded value on bad input, which is turned into a
    // PmtilesError below.
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) throw PmtilesError("metadata is not valid JSON");
    if (!parsed.is_object()) throw PmtilesError("metadata is not a JSON object");
    return parsed;
}

// The lock is released during the read and parse, so other lookups proceed meanwhile. Two threads
// missing on one offset both parse it; emplace keeps the first one stored.
PmtilesReader::Directory PmtilesReader::leaf_directory(const Entry& leaf) const {
    {
        std::lock_guard lock(leaf_cache_mutex_);
        // Keyed by offset alone, so two leaf entries with one offset but different lengths share a
        // cache slot.
        const auto cached = leaf_cache_.find(leaf.offset);
        if (cached != leaf_cache_.end()) return cached->second;
    }
    if (leaf.length > MAX_BLOCK_BYTES) throw PmtilesError("leaf directory too large");
    auto directory = std::make_shared<const std::vector<Entry>>(parse_directory(
        decompress(read_section(header_.leaf_directory_offset, header_.leaf_directory_length,
                                leaf.offset, leaf.length, "leaf directory"),
                   "leaf directory")));

    std::lock_guard lock(leaf_cache_mutex_);
    // Totals the entries cached plus the new directory, then evicts from the lowest offset upward,
    // not by use. Example: 1,000,000 cached plus 100,000 new exceeds 1,048,576, so low-offset
    // directories go until the total fits.
    std::size_t cached_entries = directory->size();
    for (const auto& [offset, entries] : leaf_cache_) cached_entries += entries->size();
    while (!leaf_cache_.empty() && cached_entries > LEAF_CACHE_ENTRIES) {
        cached_entries -= leaf_cache_.begin()->second->size();
        leaf_cache_.erase(leaf_cache_.begin());
    }
    // Once the cache is empty, a single directory larger than the limit fails this test: it is
    // returned but not cached.
    if (cached_entries <= LEAF_CACHE_ENTRIES) leaf_cache_.emplace(leaf.offset, directory);
    return directory;
}

std::optional<std::string> PmtilesReader::tile(std::uint64_t tile_id) const {
    // The shared pointer keeps a leaf alive for this walk even if another thread evicts it from
    // the cache.
    Directory directory = root_;
    for (int depth = 0; depth < MAX_DIRECTORY_DEPTH; ++depth) {
        const Entry* entry = find_entry(*directory, tile_id);
        if (entry == nullptr) return std::nullopt;
        if (!entry->is_leaf()) {
            // Tile offsets are relative to the tile data section, and leaf offsets to the leaf
            // directory section.
            return read_section(header_.tile_data_offset, header_.tile_data_length, entry->offset,
                                entry->length, "tile");
        }
        directory = leaf_directory(*entry);
    }
    // Reached after four directories in a row yielded only leaf entries.
    throw PmtilesError("directories nest deeper than " + std::to_string(MAX_DIRECTORY_DEPTH) +
                       " levels");
}

std::vector<Entry> PmtilesReader::tile_entries() const {
    std::vector<Entry> out;
    std::set<std::uint64_t> visited_leaves;
    // One set serves the whole walk, so a leaf offset repeated anywhere in the tree is caught.
    collect_entries(*root_, 0, visited_leaves, out);
    return out;
}

void PmtilesReader::collect_entries(const std::vector<Entry>& directory, int depth,
                                    std::set<std::uint64_t>& visited_leaves,
                                    std::vector<Entry>& out) const {
    if (depth >= MAX_DIRECTORY_DEPTH) {
        throw PmtilesError("directories nest deeper than " + std::to_string(MAX_DIRECTORY_DEPTH) +
                           " levels");
    }
    for (const Entry& entry : directory) {
        if (entry.is_leaf()) {
            // Each leaf belongs to one place in the tree; meeting one again means a loop.
            if (!visited_leaves.insert(entry.offset).second) {
                throw PmtilesError("leaf directory at " + std::to_string(entry.offset) +
                                   " is listed twice (a directory loop)");
            }
            collect_entries(*leaf_directory(entry), depth + 1, visited_leaves, out);
            continue;
        }
        // Ids must rise strictly across all leaves together, so a duplicate or a leaf starting
        // behind an earlier one is rejected. Run lengths are not compared.
        if (!out.empty() && entry.tile_id <= out.back().tile_id) {
            throw PmtilesError("directory entries out of order");
        }
        out.push_back(entry);
    }
}

}  // namespace calvadi::tiles
