#include "emergency/record_store.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <future>
#include <stdexcept>
#include <system_error>

#include "base/json_reader.h"
#include "base/mapped_file.h"
#include "base/text.h"
#include "emergency/richness_tier.h"
#include "pellix/pellix.h"

namespace calvadi::emergency {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 18;
constexpr std::size_t PARALLEL_BYTES = std::size_t{8} << 20;
// Parsed lines are let go of in steps of this size: a corpus file is read once at start-up and
// then only a record at a time, so the process never holds much more of it than one step.
constexpr std::size_t RELEASE_BYTES = std::size_t{4} << 20;

enum class Key { Other, MemoryId, Kind, City, State, Country, GeoPrecision, Lat, Lon, DocPath };

// What a member key means here: the field it fills, and its tier bit (bit i for
// AUTHORITATIVE_KEYS[i], bit 16 + i for DETAIL_KEYS[i]).
struct KeyInfo {
    Key key = Key::Other;
    std::uint32_t tier_bit = 0;
};

KeyInfo key_info(std::string_view key) {
    static const std::unordered_map<std::string_view, KeyInfo> keys = [] {
        std::unordered_map<std::string_view, KeyInfo> map = {{"memory_id", {Key::MemoryId}},
                                                             {"kind", {Key::Kind}},
                                                             {"city", {Key::City}},
                                                             {"state", {Key::State}},
                                                             {"country", {Key::Country}},
                                                             {"geo_precision", {Key::GeoPrecision}},
                                                             {"lat", {Key::Lat}},
                                                             {"lon", {Key::Lon}},
                                                             {"doc_path", {Key::DocPath}}};
        for (std::size_t i = 0; i < AUTHORITATIVE_KEYS.size(); ++i) {
            map[AUTHORITATIVE_KEYS[i]].tier_bit = 1U << i;
        }
        for (std::size_t i = 0; i < DETAIL_KEYS.size(); ++i) {
            map[DETAIL_KEYS[i]].tier_bit = 1U << (16 + i);
        }
        return map;
    }();
    const auto it = keys.find(key);
    return it == keys.end() ? KeyInfo{} : it->second;
}

constexpr std::uint32_t AUTHORITATIVE_BITS = 0xFFFFU;

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

std::optional<double> number_of(std::string_view text) { return parse_decimal_number(trim(text)); }

}  // namespace

// Gathers the fields of one record from its members, whichever parser walked them. Members
// that fill no field only mark whether they carry a value; the others are also read as text.
class FieldCollector {
  public:
    FieldCollector(RecordStore& store, std::string_view json) : store_(store) {
        fields_.json = json;
    }

    void mark(const KeyInfo& info, bool present) {
        if (present) presence_ |= info.tier_bit;
    }
    // `written` is the value as text: a string's own text, another value's JSON form, "" for
    // null; `numeric` its number, when it is one or is text holding one.
    void assign(const KeyInfo& info, std::string_view written, std::optional<double> numeric,
                bool null) {
        switch (info.key) {
            case Key::MemoryId: fields_.memory_id = store_.keep(written); break;
            case Key::Kind: fields_.kind = store_.pool_.intern(written); break;
            case Key::City: fields_.city = store_.pool_.intern(written); break;
            case Key::State: fields_.state = store_.pool_.intern(written); break;
            case Key::Country: fields_.country = store_.pool_.intern(written); break;
            case Key::GeoPrecision: fields_.geo_precision = store_.pool_.intern(written); break;
            case Key::Lat:
                lat_ = numeric;
                lat_set_ = !null;
                break;
            case Key::Lon:
                lon_ = numeric;
                lon_set_ = !null;
                break;
            case Key::DocPath: master_doc_ = written.starts_with(MASTER_DATABASE_PREFIX); break;
            case Key::Other: break;
        }
    }

    RecordFields finish() {
        fields_.has_position = lat_ && lon_;
        if (lat_) fields_.lat = *lat_;
        if (lon_) fields_.lon = *lon_;
        fields_.lacks_coordinates = !lat_set_ || !lon_set_;
        const bool content = is_content_kind(store_.pool_.text(fields_.kind));
        const int details = std::popcount(presence_ >> 16);
        fields_.tier = static_cast<std::uint8_t>(
            tier_of(content, master_doc_, (presence_ & AUTHORITATIVE_BITS) != 0, details));
        return fields_;
    }

  private:
    RecordStore& store_;
    RecordFields fields_;
    std::uint32_t presence_ = 0;
    std::optional<double> lat_, lon_;
    bool lat_set_ = false, lon_set_ = false, master_doc_ = false;
};

namespace {

bool present(const simdjson::dom::element& value) {
    using Type = simdjson::dom::element_type;
    switch (value.type()) {
        case Type::NULL_VALUE: return false;
        case Type::STRING: return !value.get_string().value_unsafe().empty();
        case Type::ARRAY: return value.get_array().value_unsafe().size() != 0;
        case Type::OBJECT: return value.get_object().value_unsafe().size() != 0;
        default: return true;
    }
}

void collect(FieldCollector& out, const simdjson::dom::object& object) {
    using Type = simdjson::dom::element_type;
    for (const auto [key, value] : object) {
        const KeyInfo info = key_info(key);
        out.mark(info, present(value));
        if (info.key == Key::Other) continue;
        switch (value.type()) {
            case Type::STRING: {
                const std::string_view text = value.get_string().value_unsafe();
                out.assign(info, text, number_of(text), false);
                break;
            }
            case Type::NULL_VALUE: out.assign(info, {}, std::nullopt, true); break;
            case Type::INT64:
            case Type::UINT64:
            case Type::DOUBLE: {
                const double number = value.get_double().value_unsafe();
                // Coordinates are read as numbers only; other fields take the number as text.
                const bool coordinate = info.key == Key::Lat || info.key == Key::Lon;
                const std::string written = coordinate ? std::string()
                                            : value.type() == Type::DOUBLE
                                                ? json::Json(number).dump()
                                                : simdjson::minify(value);
                out.assign(info, written, number, false);
                break;
            }
            default: out.assign(info, simdjson::minify(value), std::nullopt, false); break;
        }
    }
}

void collect(FieldCollector& out, const json::Json& record) {
    for (const auto& [key, value] : record.items()) {
        const KeyInfo info = key_info(key);
        out.mark(info, is_present(value));
        if (info.key == Key::Other) continue;
        if (value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            out.assign(info, text, number_of(text), false);
        } else if (value.is_number()) {
            out.assign(info, value.dump(), value.get<double>(), false);
        } else {
            out.assign(info, value.is_null() ? "" : value.dump(), std::nullopt, value.is_null());
        }
    }
}

}  // namespace

StringPool::StringPool() {
    values_.emplace_back();
    ids_.emplace(values_.back(), 0);
}

std::uint32_t StringPool::intern(std::string_view text) {
    const auto it = ids_.find(text);
    if (it != ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(values_.size());
    values_.emplace_back(text);
    ids_.emplace(values_.back(), id);
    return id;
}

std::optional<std::uint32_t> StringPool::find(std::string_view text) const {
    const auto it = ids_.find(text);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

RecordStore RecordStore::read_jsonl(const fs::path& path, LineErrors errors) {
    RecordStore store;
    std::shared_ptr<const MappedFile> file;
    try {
        file = std::make_shared<const MappedFile>(path, ReadAhead::Whole);
    } catch (const std::system_error& e) {
        throw std::runtime_error(path.filename().string() + ": " + e.what());
    }
    const std::string_view text = file->bytes();
    store.files_.push_back(file);
    // A large file is parsed in two halves at once, split at a line break.
    const std::size_t split =
        text.size() >= PARALLEL_BYTES ? text.find('\n', text.size() / 2) : std::string_view::npos;
    if (split == std::string_view::npos) {
        store.parse_lines(*file, 0, text.size(), path, errors);
        return store;
    }
    RecordStore second;
    second.files_.push_back(file);
    auto later = std::async(std::launch::async, [&] {
        second.parse_lines(*file, split + 1, text.size(), path, errors);
    });
    store.parse_lines(*file, 0, split + 1, path, errors);
    later.get();
    store.append(std::move(second));
    return store;
}

void RecordStore::parse_lines(const MappedFile& mapped, std::size_t begin, std::size_t end,
                              const fs::path& path, LineErrors errors) {
    const std::string_view file = mapped.bytes();
    std::size_t parsed = begin;  // the bytes before it are parsed and released
    simdjson::dom::parser parser;
    std::string padded;  // a copy of a line too close to the end of the mapping
    fields_.reserve(fields_.size() +
                    static_cast<std::size_t>(
                        std::count(file.begin() + static_cast<std::ptrdiff_t>(begin),
                                   file.begin() + static_cast<std::ptrdiff_t>(end), '\n')) +
                    1);
    while (begin < end) {
        const std::size_t stop = std::min(file.find('\n', begin), end);
        const std::string_view line = file.substr(begin, stop - begin);
        const std::size_t line_begin = begin;
        begin = stop + 1;
        if (begin - parsed >= RELEASE_BYTES) {
            mapped.release(parsed, line_begin);
            parsed = line_begin;
        }
        if (blank(line)) continue;

        // The parser reads up to SIMDJSON_PADDING bytes past a line (ignoring them), so a line
        // is parsed where it lies unless it ends too near the end of the file.
        std::string_view input = line;
        if (stop + simdjson::SIMDJSON_PADDING > file.size()) {
            padded.assign(line);
            padded.append(simdjson::SIMDJSON_PADDING, ' ');
            input = std::string_view(padded.data(), line.size());
        }
        simdjson::dom::element element;
        const auto error = parser.parse(input.data(), input.size(), false).get(element);
        if (!error) {
            FieldCollector collector(*this, line);
            simdjson::dom::object object;
            if (!element.get_object().get(object)) collect(collector, object);
            fields_.push_back(collector.finish());
            continue;
        }
        // NaN and Infinity tokens, and numbers beyond 64 bits, need the lenient reader.
        try {
            fields_.push_back(fields_of(json::parse_lenient(line), line));
        } catch (const std::invalid_argument&) {
            if (errors == LineErrors::Throw) {
                const auto number = std::count(file.begin(), file.begin() + line_begin, '\n') + 1;
                throw std::runtime_error(path.filename().string() + " line " +
                                         std::to_string(number) + ": " +
                                         simdjson::error_message(error));
            }
            RecordFields placeholder;
            placeholder.unreadable = true;
            fields_.push_back(placeholder);
        }
    }
    mapped.release(parsed, end);
}

RecordFields RecordStore::fields_of(const json::Json& record, std::string_view json) {
    FieldCollector collector(*this, json);
    if (record.is_object()) collect(collector, record);
    return collector.finish();
}

std::string_view RecordStore::keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > block_left_) {
        const std::size_t bytes = std::max(BLOCK_BYTES, text.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
        block_next_ = blocks_.back().get();
        block_left_ = bytes;
    }
    std::memcpy(block_next_, text.data(), text.size());
    const std::string_view kept(block_next_, text.size());
    block_next_ += text.size();
    block_left_ -= text.size();
    return kept;
}

std::size_t RecordStore::unreadable_count() const {
    return static_cast<std::size_t>(std::count_if(
        fields_.begin(), fields_.end(), [](const RecordFields& f) { return f.unreadable; }));
}

json::Json RecordStore::record(std::size_t i) const {
    const RecordFields& f = fields_.at(i);
    if (f.unreadable) return json::Json::object();
    return json::parse_lenient(f.json);
}

void RecordStore::append(const json::Json& record) {
    const std::string_view json = keep(pellix::metadata_line(record));
    fields_.push_back(fields_of(record, json));
}

void RecordStore::replace(std::size_t i, const json::Json& record) {
    const std::string_view json = keep(pellix::metadata_line(record));
    fields_.at(i) = fields_of(record, json);
}

void RecordStore::append(RecordStore&& other) {
    // The other store's interned ids are renumbered into this store's pool.
    std::vector<std::uint32_t> ids(other.pool_.size());
    for (std::uint32_t id = 0; id < ids.size(); ++id) ids[id] = pool_.intern(other.pool_.text(id));
    fields_.reserve(fields_.size() + other.fields_.size());
    for (RecordFields f : other.fields_) {
        f.kind = ids[f.kind];
        f.city = ids[f.city];
        f.state = ids[f.state];
        f.country = ids[f.country];
        f.geo_precision = ids[f.geo_precision];
        fields_.push_back(f);
    }
    for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
    files_.insert(files_.end(), other.files_.begin(), other.files_.end());
    other = RecordStore();
}

void RecordStore::truncate(std::size_t n) {
    if (n < fields_.size()) fields_.resize(n);
}

void RecordStore::select(const std::vector<std::size_t>& rows) {
    std::vector<RecordFields> kept;
    kept.reserve(rows.size());
    for (const std::size_t row : rows) kept.push_back(fields_.at(row));
    fields_ = std::move(kept);
}

}  // namespace calvadi::emergency
