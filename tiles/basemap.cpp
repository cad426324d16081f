/*
 * Opens a PMTiles archive by memory-mapping it and keeps its reader, header and metadata so that
 * info, bounds, tiles and layer names can be answered from it. Each accessor takes the same mutex
 * that close takes, so an unmap cannot happen in the middle of a read. A failed open leaves
 * reader_ null and puts the reason in error_, and each accessor checks reader_ or header_ before
 * it uses them. Two process-wide slots hold the street archive and the default basemap. A slot's
 * get replaces its open archive on reload or on a change of path, and release closes the street
 * archive so that its file can be replaced.
 */
#include "tiles/basemap.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include "base/log.h"
#include "tiles/hilbert.h"

namespace calvadi::tiles {
namespace fs = std::filesystem;
namespace {

// The credit used when the archive's metadata has no usable "attribution" text.
constexpr const char* DEFAULT_ATTRIBUTION = "© OpenStreetMap";

// Used for size_mb. For 12,345,678 bytes, 12.345678 * 10 = 123.45678, which rounds to 123, and 123
// / 10 gives 12.3.
double round_one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

std::string one_decimal_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A metadata text field, or `fallback` when it is missing, not text or empty.
std::string text_or(const Basemap::Json& meta, const char* key, const std::string& fallback) {
    const auto it = meta.find(key);
    if (it == meta.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return fallback;
    }
    return it->get<std::string>();
}

}  // namespace

Basemap::Basemap(fs::path path) : path_(std::move(path)) {
    std::error_code missing;
    // The error_code overload returns false instead of throwing when the path cannot be checked,
    // so an inaccessible path is also reported as "no basemap installed".
    if (!fs::exists(path_, missing)) {
        error_ = "no basemap installed";
        return;
    }
    // Mapping, reading the header and parsing the metadata can each throw, and any of these
    // failures ends in the same unavailable state.
    try {
        file_ = std::make_unique<MappedFile>(path_);
        size_ = file_->bytes().size();
        reader_ = std::make_unique<PmtilesReader>(memory_range_reader(file_->bytes()), size_);
        header_ = reader_->header();
        meta_ = reader_->metadata();
    } catch (const std::exception& failure) {
        error_ = std::string("unreadable basemap: ") + failure.what();
        log_warning("basemap " + path_.string() + " could not be opened: " + failure.what());
        // Resets whatever was built before the failure, so available() reports false and info()
        // gives the reason.
        close();
        return;
    }
    // header_ is set here because the try block finished, so dereferencing it is sound.
    log_info("basemap: " + path_.filename().string() + " (z" + std::to_string(header_->min_zoom) +
             "-" + std::to_string(header_->max_zoom) + ", " +
             one_decimal_text(static_cast<double>(size_) / 1e6) + " MB)");
}

Basemap::~Basemap() { close(); }

bool Basemap::available() const {
    std::lock_guard lock(lock_);
    return reader_ != nullptr;
}

// The reader goes first because it reads through the mapping that file_ owns. meta_ is emptied so
// that layer_names and info find nothing afterwards.
void Basemap::close() {
    std::lock_guard lock(lock_);
    reader_.reset();
    file_.reset();
    header_.reset();
    meta_ = Json::object();
}

std::optional<Basemap::Json> Basemap::bounds() const {
    std::lock_guard lock(lock_);
    return bounds_locked();
}

// The caller must already hold lock_. The header stores degrees times 1e7, so a min_lon_e7 of
// -923456789 becomes -92.3456789.
std::optional<Basemap::Json> Basemap::bounds_locked() const {
    if (!header_) return std::nullopt;
    return Json{{"west", header_->min_lon_e7 / 1e7},
                {"south", header_->min_lat_e7 / 1e7},
                {"east", header_->max_lon_e7 / 1e7},
                {"north", header_->max_lat_e7 / 1e7}};
}

Basemap::Json Basemap::info() const {
    std::lock_guard lock(lock_);
    // An unavailable archive answers with only its reason, which comes from the constructor.
    if (reader_ == nullptr) return Json{{"available", false}, {"reason", error_}};
    return Json{
        {"available", true},
        {"name", text_or(meta_, "name", path_.stem().string())},
        {"minzoom", header_->min_zoom},
        {"maxzoom", header_->max_zoom},
        {"bounds", *bounds_locked()},
        {"attribution", text_or(meta_, "attribution", DEFAULT_ATTRIBUTION)},
        {"size_mb", round_one_decimal(static_cast<double>(size_) / 1e6)},
        {"tiles", header_->addressed_tiles_count},
        {"path", path_.string()},
    };
}

// The range is checked before the shift. Keeping z at or below MAX_TILE_ID_ZOOM keeps 1 << z
// defined, and at z = 2 only x and y in 0..3 pass.
std::optional<std::string> Basemap::tile(int z, std::int64_t x, std::int64_t y) const {
    if (z < 0 || z > MAX_TILE_ID_ZOOM || x < 0 || y < 0 || x >= (std::int64_t{1} << z) ||
        y >= (std::int64_t{1} << z)) {
        return std::nullopt;
    }
    // Computed before locking because it only uses the arguments. The casts are lossless once x
    // and y are known to be below 2^z.
    const std::uint64_t tile_id =
        zxy_to_tile_id({z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)});
    std::lock_guard lock(lock_);
    // Checked under the lock, because close may have run on another thread since the caller got
    // this basemap.
    if (reader_ == nullptr) return std::nullopt;
    try {
        return reader_->tile(tile_id);
    } catch (const std::exception& failure) {
        // Without the tile's coordinates: they would say where on the map the user looks.
        log_info(std::string("basemap: tile read failed: ") + failure.what());
        // A read failure becomes "no tile", the same answer as a tile that is not in the archive.
        return std::nullopt;
    }
}

std::optional<Compression> Basemap::tile_compression() const {
    std::lock_guard lock(lock_);
    if (!header_) return std::nullopt;
    return header_->tile_compression;
}

std::vector<std::string> Basemap::layer_names() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> names;
    // Entries without a string "id" are skipped, so a malformed layer list gives fewer names
    // instead of an error.
    const auto layers = meta_.find("vector_layers");
    if (layers == meta_.end() || !layers->is_array()) return names;
    for (const Json& layer : *layers) {
        if (layer.is_object() && layer.contains("id") && layer["id"].is_string()) {
            names.push_back(layer["id"].get<std::string>());
        }
    }
    return names;
}

namespace {

// One process-wide open archive and the lock that guards opening, replacing and releasing it.
struct Slot {
    std::mutex lock;
    std::shared_ptr<Basemap> open;

    // Holders of an earlier shared_ptr keep that object alive after it is replaced, but it has
    // been closed, so its accessors answer as unavailable.
    std::shared_ptr<Basemap> get(const fs::path& path, bool reload) {
        std::lock_guard guard(lock);
        // A failed open is still an object at the right path, so it is returned again until reload
        // or a new path.
        if (!open || reload || open->path() != path) {
            if (open) open->close();
            open = std::make_shared<Basemap>(path);
        }
        return open;
    }
};

// Separate slots with separate locks, so replacing or releasing the street archive never touches
// the default basemap.
Slot street_slot;
Slot default_slot;

}  // namespace

std::shared_ptr<Basemap> basemap(const fs::path& path, bool reload) {
    return street_slot.get(path, reload);
}

// Takes the slot's own lock, so a release cannot interleave with a get that is opening or
// replacing the archive.
bool release(const std::optional<fs::path>& path) {
    std::lock_guard lock(street_slot.lock);
    if (!street_slot.open || (path && street_slot.open->path() != *path)) return false;
    street_slot.open->close();
    street_slot.open.reset();
    return true;
}

std::shared_ptr<Basemap> default_basemap(const fs::path& path) {
    return default_slot.get(path, /*reload=*/false);
}

}  // namespace calvadi::tiles
