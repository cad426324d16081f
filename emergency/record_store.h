// The corpus records in a compact form: each record's JSON text as read, beside the handful of
// fields that searches look at for every row (kind, place, position, which tier keys carry a
// value). A record is parsed whole only when it becomes a result, so a corpus of a few hundred
// thousand records costs its file size plus a small fixed amount per record, and loads at the
// speed of the JSON parser rather than of building a tree per record.
//
//   RecordStore store = RecordStore::read_jsonl("emergency_metadata.jsonl", LineErrors::Throw);
//   std::string_view kind = store.text(store.fields(i).kind);
//   json::Json record = store.record(i);   // a copy; stored records never change
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_writer.h"
#include "base/mapped_file.h"

namespace calvadi::emergency {

// Interned texts: small sets of values (kinds, cities, states) stored once. Id 0 is "".
class StringPool {
  public:
    StringPool();
    std::uint32_t intern(std::string_view text);
    // The id of a text already interned.
    std::optional<std::uint32_t> find(std::string_view text) const;
    std::string_view text(std::uint32_t id) const { return values_[id]; }
    std::size_t size() const { return values_.size(); }

  private:
    std::deque<std::string> values_;  // a deque never moves its elements
    std::unordered_map<std::string_view, std::uint32_t> ids_;
};

// What the searches read of one record without parsing it.
struct RecordFields {
    std::string_view json;       // the record's JSON text; empty for a line that did not parse
    std::string_view memory_id;  // "memory_id" as text ("" when missing or null)
    std::uint32_t kind = 0;      // interned "kind", "city", "state", "country", "geo_precision"
    std::uint32_t city = 0;
    std::uint32_t state = 0;
    std::uint32_t country = 0;
    std::uint32_t geo_precision = 0;
    std::uint8_t tier = 3;           // richness tier
    bool has_position = false;       // "lat" and "lon" both numbers (or numeric text)
    bool lacks_coordinates = false;  // "lat" or "lon" missing or null: a backfill candidate
    bool unreadable = false;         // the line was not JSON
    double lat = 0.0;
    double lon = 0.0;
};

enum class LineErrors { Throw, Keep };

class RecordStore {
  public:
    RecordStore() = default;
    RecordStore(RecordStore&&) = default;
    RecordStore& operator=(RecordStore&&) = default;

    // One record per non-blank line. A line that is not JSON (or not UTF-8) throws
    // std::runtime_error naming the line with LineErrors::Throw; with LineErrors::Keep it
    // becomes an unreadable placeholder, so the rows after it keep their positions. A file
    // that cannot be read throws std::runtime_error naming it.
    static RecordStore read_jsonl(const std::filesystem::path& path, LineErrors errors);

    std::size_t size() const { return fields_.size(); }
    std::size_t unreadable_count() const;
    const RecordFields& fields(std::size_t i) const { return fields_[i]; }
    std::string_view text(std::uint32_t id) const { return pool_.text(id); }
    const StringPool& pool() const { return pool_; }

    // A parsed copy of record i; an unreadable line gives an empty object.
    json::Json record(std::size_t i) const;

    void append(const json::Json& record);
    // Moves every record of `other` to the end of this store.
    void append(RecordStore&& other);
    void replace(std::size_t i, const json::Json& record);
    void truncate(std::size_t n);
    // Keeps the records at `rows`, in that order (a row may repeat).
    void select(const std::vector<std::size_t>& rows);

  private:
    friend class FieldCollector;

    RecordFields fields_of(const json::Json& record, std::string_view json);
    // Parses the lines of the file's bytes [begin, end) onto the end of this store, releasing
    // the bytes it has parsed as it goes.
    void parse_lines(const MappedFile& mapped, std::size_t begin, std::size_t end,
                     const std::filesystem::path& path, LineErrors errors);
    // A copy of `text` that lives as long as the store.
    std::string_view keep(std::string_view text);

    std::vector<RecordFields> fields_;
    StringPool pool_;
    // Owners of the texts the fields point into: mapped files, and blocks of copies.
    std::vector<std::shared_ptr<const MappedFile>> files_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_left_ = 0;
    char* block_next_ = nullptr;
};

}  // namespace calvadi::emergency
