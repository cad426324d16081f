/*
 * Implements PmtilesWriter. add_tile finds earlier identical contents by hash, confirming each
 * match against bytes read back from an unnamed spool file. It appends only new contents and folds
 * consecutive ids with the same content into one run. finalize builds the directories, compresses
 * the metadata and fixes the section layout: header, root, metadata, leaves, then tile data. It
 * writes these, copies the spool across and syncs the file. The calls must be add_tile in
 * ascending id order, then finalize once.
 */
#include "tiles/pmtiles_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tiles/gzip.h"

namespace calvadi::tiles {
namespace fs = std::filesystem;
namespace {

// The header and the root directory must come in a reader's first request.
constexpr std::size_t ROOT_DIRECTORY_LIMIT = ROOT_REQUEST_SIZE - HEADER_SIZE;
// Entries per leaf on the first split attempt; each later attempt is a fifth larger: 4096, 4915,
// 5898 and so on.
constexpr std::size_t FIRST_LEAF_SIZE = 4096;

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Loops because write may store only part of the data; EINTR is retried, and a return of 0 is
// treated as failure.
void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw_errno("cannot write " + path.string());
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// pread leaves the file position alone, so later appends through write still land at the spool's
// end. Hitting end of file before `length` bytes is an error.
std::string read_at(int fd, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw_errno("cannot read back the tile spool");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// An unnamed file in the output's folder: it vanishes with the writer, even after a crash.
int open_spool(const fs::path& output) {
    // A bare file name has an empty parent, so the current directory is used.
    const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    std::string pattern = (folder / ".pmtiles-spool-XXXXXX").string();
    // mkostemp writes the real name into `pattern`, which unlink then removes. The file lives only
    // as long as the descriptor.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw_errno("cannot create a tile spool in " + folder.string());
    ::unlink(pattern.c_str());
    return fd;
}

struct Directories {
    std::string root;
    std::string leaves;
};

// One root directory when it fits in the first request; otherwise the entries are cut into
// leaves, made larger until the root that lists them fits.
Directories build_directories(const std::vector<Entry>& entries) {
    // The first attempt puts every entry in the root.
    Directories out{gzip_compress(serialize_directory(entries)), ""};
    if (out.root.size() <= ROOT_DIRECTORY_LIMIT) return out;
    for (std::size_t leaf_size = FIRST_LEAF_SIZE;; leaf_size += leaf_size / 5) {
        std::vector<Entry> root_entries;
        out.leaves.clear();
        // Each leaf takes up to leaf_size consecutive entries; the last may be shorter.
        for (std::size_t start = 0; start < entries.size(); start += leaf_size) {
            const std::size_t count = std::min(leaf_size, entries.size() - start);
            const std::string leaf = gzip_compress(
                serialize_directory(std::span<const Entry>(entries).subspan(start, count)));
            // A run length of 0 marks a leaf pointer in PMTiles. The offset is relative to the
            // leaf section, as the reader expects.
            root_entries.push_back(Entry{entries[start].tile_id, out.leaves.size(),
                                         static_cast<std::uint32_t>(leaf.size()), 0});
            out.leaves += leaf;
        }
        out.root = gzip_compress(serialize_directory(root_entries));
        if (out.root.size() <= ROOT_DIRECTORY_LIMIT) return out;
    }
}

}  // namespace

// Members initialise in declaration order, path_ then output_ then spool_. If the open fails, no
// spool is attempted and errno still holds open's error for the throw below.
PmtilesWriter::PmtilesWriter(const fs::path& path)
    : path_(path),
      output_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
      spool_(output_.valid() ? open_spool(path) : -1) {
    if (!output_.valid()) throw_errno("cannot create " + path.string());
}

std::optional<PmtilesWriter::StoredContent> PmtilesWriter::find_stored(std::string_view data,
                                                                       std::size_t hash) const {
    // Different contents may share a hash, so each candidate is compared byte for byte.
    const auto [first, last] = stored_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        const StoredContent& stored = it->second;
        // Checking the length first avoids reading back candidates that cannot match.
        if (stored.length == data.size() &&
            read_at(spool_.get(), stored.offset, stored.length) == data) {
            return stored;
        }
    }
    return std::nullopt;
}

void PmtilesWriter::append_to_spool(std::string_view data) {
    write_all(spool_.get(), data, path_);
    spool_size_ += data.size();
}

void PmtilesWriter::add_tile(std::uint64_t tile_id, std::string_view data) {
    if (finalized_) throw std::logic_error("tile added after the archive was finalised");
    // A new id must lie beyond the last run. If tile 10 has a run of 3, covering 10 to 12, the
    // next id must be at least 13; gaps are allowed.
    if (!entries_.empty() && tile_id < entries_.back().tile_id + entries_.back().run_length) {
        throw std::invalid_argument("tiles must be added in ascending tile-id order");
    }
    // Entry lengths are 32-bit.
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("tile larger than 4 GiB");
    }
    const std::size_t hash = std::hash<std::string_view>{}(data);
    auto stored = find_stored(data, hash);
    if (!stored) {
        // New content always goes at the current spool end.
        stored = StoredContent{spool_size_, static_cast<std::uint32_t>(data.size())};
        append_to_spool(data);
        stored_.emplace(hash, *stored);
    }
    // Counts every call, including those folded into a run.
    ++addressed_tiles_;
    if (!entries_.empty()) {
        Entry& last = entries_.back();
        // Extends the run only for the same content at the directly following id. Tiles 5, 6 and 7
        // with one content become {5, offset, length, 3}; a repeat after a gap gets a new entry at
        // the same offset.
        if (last.offset == stored->offset && last.tile_id + last.run_length == tile_id &&
            last.run_length < std::numeric_limits<std::uint32_t>::max()) {
            ++last.run_length;
            return;
        }
    }
    entries_.push_back(Entry{tile_id, stored->offset, stored->length, 1});
}

void PmtilesWriter::finalize(Header header, const nlohmann::ordered_json& metadata) {
    if (finalized_) throw std::logic_error("archive finalised twice");
    if (!metadata.is_object()) throw std::invalid_argument("metadata must be a JSON object");
    // Set before any writing, so a failure partway still leaves the writer unusable.
    finalized_ = true;
    const Directories directories = build_directories(entries_);
    const std::string packed_metadata = gzip_compress(metadata.dump());

    // Sections follow one another without gaps. With a 500-byte root, metadata starts at 627.
    header.root_offset = HEADER_SIZE;
    header.root_length = directories.root.size();
    header.metadata_offset = header.root_offset + header.root_length;
    header.metadata_length = packed_metadata.size();
    header.leaf_directory_offset = header.metadata_offset + header.metadata_length;
    header.leaf_directory_length = directories.leaves.size();
    header.tile_data_offset = header.leaf_directory_offset + header.leaf_directory_length;
    header.tile_data_length = spool_size_;
    header.addressed_tiles_count = addressed_tiles_;
    header.tile_entries_count = entries_.size();
    // Counts distinct contents, one per spooled copy.
    header.tile_contents_count = stored_.size();
    // Contents are laid out in the order their first tile arrived, which is tile-id order.
    header.clustered = true;
    header.internal_compression = Compression::gzip;

    const int out = output_.get();
    write_all(out, serialize_header(header), path_);
    write_all(out, directories.root, path_);
    write_all(out, packed_metadata, path_);
    write_all(out, directories.leaves, path_);
    // Copies the spool through 1 MiB reads, so the tile data is never held in memory whole.
    constexpr std::size_t CHUNK = 1 << 20;
    for (std::uint64_t offset = 0; offset < spool_size_; offset += CHUNK) {
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, spool_size_ - offset));
        write_all(out, read_at(spool_.get(), offset, length), path_);
    }
    if (::fsync(out) != 0) throw_errno("cannot flush " + path_.string());
}

}  // namespace calvadi::tiles
