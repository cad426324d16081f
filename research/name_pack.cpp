// Opening a pack is a map and a digest check; every lookup is a binary search over the mapped
// records, comparing key bytes.
#include "research/name_pack.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/mapped_file.h"
#include "research/name_pack_format.h"

namespace calvadi::research {
namespace fs = std::filesystem;
using pack_format::Header;
using pack_format::Record;

// The records and strings views point into the mapping held in `file`. Table sits behind a
// unique_ptr, so moving a NamePack keeps the same Table and these pointers stay valid.
struct NamePack::Table {
    NamePackManifest manifest;
    MappedFile file;
    const Record* records = nullptr;
    std::size_t count = 0;
    std::size_t max_words = 0;
    std::string_view strings;

    Table(NamePackManifest m, const fs::path& path) : manifest(std::move(m)), file(path) {}

    // Offsets were checked against the strings area in open, so this substr stays within the
    // mapping.
    std::string_view key(const Record& r) const {
        return strings.substr(r.key_offset, r.key_length);
    }
    // The first record whose key is not less than `folded`.
    const Record* lower_bound(std::string_view folded) const {
        // This needs records sorted by key bytes. string_view compares bytes as unsigned char,
        // which is the same order the format uses.
        return std::partition_point(records, records + count,
                                    [&](const Record& r) { return key(r) < folded; });
    }
};

namespace {

// Any failure returns nullopt and fills `reason`: a missing file, an unreadable file, or a parse
// error or missing or mistyped field, since at() and get() throw and are caught below. Both
// installed and open use it.
std::optional<NamePackManifest> read_manifest(const fs::path& folder, std::string& reason) {
    const fs::path path = folder / pack_format::MANIFEST_FILE;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        reason = "no manifest at " + path.string();
        return std::nullopt;
    }
    try {
        const std::optional<std::string> text = read_file(path);
        if (!text) {
            reason = "cannot read " + path.string();
            return std::nullopt;
        }
        const json::Json doc = json::parse_lenient(*text);
        const json::Json& table = doc.at("table");
        NamePackManifest m{.name = doc.at("name").get<std::string>(),
                           .entries = doc.at("entries").get<std::uint64_t>(),
                           .table_bytes = table.at("bytes").get<std::uint64_t>(),
                           .table_sha256 = table.at("sha256").get<std::string>()};
        return m;
    } catch (const std::exception& e) {
        reason = "malformed manifest " + path.string() + ": " + e.what();
        return std::nullopt;
    }
}

// Marked noreturn so each check in open can act as a guard with no else branch.
[[noreturn]] void fail(const fs::path& folder, const std::string& reason) {
    throw NamePackError("name pack " + folder.string() + " unusable: " + reason);
}

}  // namespace

// This is cheaper than open. It only needs the manifest to parse and the table file to exist; size
// and digest are not checked, and the error_code overload keeps the filesystem call from throwing.
std::optional<NamePackManifest> NamePack::installed(const fs::path& folder) {
    std::string reason;
    std::optional<NamePackManifest> manifest = read_manifest(folder, reason);
    std::error_code ec;
    if (!manifest || !fs::is_regular_file(folder / pack_format::TABLE_FILE, ec)) {
        return std::nullopt;
    }
    return manifest;
}

// The checks run from cheapest to dearest: the manifest, then the file size against the manifest
// (before mapping), then the digest over every byte, then the header layout, then every record's
// key range. No pointer into the mapping is trusted until all of them pass.
NamePack NamePack::open(const fs::path& folder) {
    std::string reason;
    std::optional<NamePackManifest> manifest = read_manifest(folder, reason);
    if (!manifest) fail(folder, reason);

    const fs::path table_path = folder / pack_format::TABLE_FILE;
    std::error_code ec;
    const auto size = fs::file_size(table_path, ec);
    if (ec) fail(folder, "no table at " + table_path.string());
    if (size != manifest->table_bytes) {
        fail(folder, "table is " + std::to_string(size) + " bytes, the manifest says " +
                         std::to_string(manifest->table_bytes));
    }
    std::unique_ptr<Table> t;
    try {
        t = std::make_unique<Table>(std::move(*manifest), table_path);
    } catch (const std::system_error& e) {
        fail(folder, std::string("cannot map the table: ") + e.what());
    }
    const std::string_view bytes = t->file.bytes();
    if (sha256_hex(bytes) != t->manifest.table_sha256) {
        fail(folder, "the table's SHA-256 digest does not match the manifest (corrupt pack)");
    }

    // The digest vouches for the content; the layout is still checked so that a pack built by a
    // faulty builder cannot send a lookup outside the mapping.
    Header header{};
    if (bytes.size() < sizeof header) fail(folder, "table shorter than its header");
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::string_view(header.magic, sizeof header.magic) != pack_format::MAGIC) {
        fail(folder, "not a name pack table (bad magic)");
    }
    // The sum is done in 64 bits. For example, 1000 entries give 32 + 16000 = 16032, which must
    // not pass strings_offset, and the strings must end exactly at the file's end.
    const std::uint64_t records_end = sizeof header + std::uint64_t{header.entry_count} * sizeof(Record);
    if (header.entry_count != t->manifest.entries || records_end > header.strings_offset ||
        header.strings_offset + header.strings_bytes != bytes.size()) {
        fail(folder, "table layout does not match its header or manifest");
    }
    t->records = reinterpret_cast<const Record*>(bytes.data() + sizeof header);
    t->count = header.entry_count;
    t->max_words = header.max_words;
    t->strings = bytes.substr(header.strings_offset);
    // This is a linear pass at open, so lookup, categories and probe never need to bounds-check a
    // key.
    for (std::size_t i = 0; i < t->count; ++i) {
        const Record& r = t->records[i];
        if (std::uint64_t{r.key_offset} + r.key_length > t->strings.size()) {
            fail(folder, "record " + std::to_string(i) + " points outside the table");
        }
    }
    return NamePack(std::move(t));
}

// The move operations and the destructor are defined here, where Table is complete, because
// unique_ptr<Table> needs the full type to destroy it.
NamePack::NamePack(std::unique_ptr<Table> table) : table_(std::move(table)) {}
NamePack::NamePack(NamePack&&) noexcept = default;
NamePack& NamePack::operator=(NamePack&&) noexcept = default;
NamePack::~NamePack() = default;

// Equal keys sit next to each other after lower_bound, and the format orders them by category, so
// matches come out in category order.
std::vector<NamePack::Match> NamePack::lookup(std::string_view folded) const {
    std::vector<Match> matches;
    const Record* end = table_->records + table_->count;
    for (const Record* r = table_->lower_bound(folded); r != end && table_->key(*r) == folded; ++r) {
        matches.push_back({static_cast<NameCategory>(r->category), r->rank, r->score});
    }
    return matches;
}

// This is the same walk as lookup, but it only ORs the category bits together.
std::uint8_t NamePack::categories(std::string_view folded) const {
    std::uint8_t mask = 0;
    const Record* end = table_->records + table_->count;
    for (const Record* r = table_->lower_bound(folded); r != end && table_->key(*r) == folded; ++r) {
        mask |= r->category;
    }
    return mask;
}

NamePack::Probe NamePack::probe(std::string_view folded) const {
    constexpr std::uint8_t name_bits =
        category_bit(NameCategory::FirstName) | category_bit(NameCategory::Surname);
    Probe probe;
    const Record* end = table_->records + table_->count;
    const Record* r = table_->lower_bound(folded);
    for (; r != end && table_->key(*r) == folded; ++r) {
        probe.mask |= r->category;
        if (r->category & name_bits) probe.name_score = std::max(probe.name_score, r->score);
    }
    // Keys compare as unsigned bytes and folded text holds nothing below a space, so the longer
    // entries that start with `folded` and a space come right after the equal ones.
    if (r != end) {
        const std::string_view next = table_->key(*r);
        probe.extends = next.size() > folded.size() && next.starts_with(folded) &&
                        next[folded.size()] == ' ';
    }
    return probe;
}

std::size_t NamePack::max_words() const { return table_->max_words; }

const NamePackManifest& NamePack::manifest() const { return table_->manifest; }

}  // namespace calvadi::research
