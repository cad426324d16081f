// Entries are folded the way lookups fold their text, merged per (phrase, category) and sorted
// by key bytes, the order the reader's binary search assumes.
#include "tools/deid_pack/pack_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "research/name_pack_format.h"

namespace calvadi::deid_pack {
namespace fs = std::filesystem;
using research::pack_format::Header;
using research::pack_format::Record;

namespace {

// rank is the one-based position in an ordered list, and 0 for entries of unordered lists.
struct Value {
    std::uint32_t rank = 0;
    float score = 0;
};

// 1 for the most frequent name, falling with the logarithm of the rank to 0.05 for the rarest
// of the full list, so a name scores the same in every pack.
float rank_score(std::size_t rank, std::size_t list_size) {
    // Scores against the full list size, not the cut one. With 1,000 names, rank 1 gives 1 - 0 =
    // 1, rank 31 gives 1 - 3.434/6.909 ≈ 0.50, and rank 1,000 falls near 0, so it is clamped to
    // 0.05.
    const double s = 1.0 - std::log(static_cast<double>(rank)) /
                               std::log(static_cast<double>(list_size) + 1.0);
    return static_cast<float>(std::clamp(s, 0.05, 1.0));
}

// These strings are the manifest's count keys. "unknown" covers a value outside the listed
// enumerators.
const char* category_key(research::NameCategory c) {
    switch (c) {
        case research::NameCategory::FirstName: return "first_name";
        case research::NameCategory::Surname: return "surname";
        case research::NameCategory::Place: return "place";
        case research::NameCategory::Country: return "country";
        case research::NameCategory::Nationality: return "nationality";
        case research::NameCategory::Group: return "group";
        case research::NameCategory::Medical: return "medical";
    }
    return "unknown";
}

// Counts spaces plus one, so "new york" gives 2. The largest count over all keys goes into the
// header and manifest.
std::size_t word_count(std::string_view key) {
    return static_cast<std::size_t>(std::count(key.begin(), key.end(), ' ')) + 1;
}

std::map<std::pair<std::string, std::uint8_t>, Value> collect(const PackPlan& plan,
                                                              const std::vector<SourceList>& lists) {
    std::map<std::pair<std::string, std::uint8_t>, Value> merged;
    for (const SourceList& list : lists) {
        // Coverage is of the people the list describes (the 1990 surnames cover 90% of the US).
        double total = 0;
        for (const SourceEntry& e : list.entries) total += e.share;
        double covered = 0;
        for (std::size_t i = 0; i < list.entries.size(); ++i) {
            // The check runs before the entry's share is added, so the entry that crosses the
            // threshold is kept. With shares 0.5, 0.3, 0.2 and a threshold of 0.7, the first two
            // are kept and the loop stops at the third. Unordered lists and the large pack are
            // never cut.
            const bool cut = list.ordered && plan.name_coverage < 1;
            if (cut && covered >= plan.name_coverage * total) break;
            const SourceEntry& e = list.entries[i];
            covered += e.share;
            std::string key = research::fold_phrase(e.phrase);
            // A key shorter than two bytes is skipped, but its share has already counted toward
            // coverage.
            if (key.size() < 2) continue;
            Value v = list.ordered ? Value{static_cast<std::uint32_t>(i + 1),
                                           rank_score(i + 1, list.entries.size())}
                                   : Value{0, list.score};
            Value& kept = merged[{std::move(key), research::category_bit(list.category)}];
            // The comparison is strict, so when two entries with equal scores share a key and
            // category, the first one read is kept.
            if (v.score > kept.score) kept = v;
        }
    }
    return merged;
}

std::string table_bytes(const std::map<std::pair<std::string, std::uint8_t>, Value>& merged,
                        std::size_t& max_words) {
    std::string strings;
    std::vector<Record> records;
    max_words = 0;
    std::string_view previous;
    std::uint32_t previous_offset = 0;
    for (const auto& [id, value] : merged) {
        const std::string& key = id.first;
        // The map orders by key and then category, so the categories of one key are adjacent and
        // can share one copy of its bytes. previous points into the map's key, which stays valid
        // because the map is not changed here.
        if (key != previous) {  // one copy of a key shared by its categories
            previous_offset = static_cast<std::uint32_t>(strings.size());
            strings += key;
            previous = key;
        }
        // Each record locates its key by offset and length in the string block, which has no
        // separators between keys.
        records.push_back({previous_offset, static_cast<std::uint16_t>(key.size()), id.second, 0,
                           value.rank, value.score});
        max_words = std::max(max_words, word_count(key));
    }
    Header header{};
    std::memcpy(header.magic, research::pack_format::MAGIC.data(), sizeof header.magic);
    header.entry_count = static_cast<std::uint32_t>(records.size());
    header.max_words = static_cast<std::uint32_t>(max_words);
    // The file is laid out as the header, then every record, then the string block, so the strings
    // start right after the last record.
    header.strings_offset = sizeof header + records.size() * sizeof(Record);
    header.strings_bytes = strings.size();
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(Record));
    bytes += strings;
    return bytes;
}

}  // namespace

PackSummary write_pack(const PackPlan& plan, const std::vector<SourceList>& lists,
                       const fs::path& sources, const fs::path& folder) {
    const auto merged = collect(plan, lists);
    std::size_t max_words = 0;
    const std::string table = table_bytes(merged, max_words);

    json::Json counts = json::Json::object();
    for (const auto& [id, value] : merged) {
        json::Json& n = counts[category_key(static_cast<research::NameCategory>(id.second))];
        // A category's count starts at 1 when first seen and goes up by one for each (key,
        // category) pair after that.
        n = n.is_null() ? 1 : n.get<std::size_t>() + 1;
    }
    json::Json source_files = json::Json::array();
    // Files shared by several lists, such as the countries JSON, are digested and listed once.
    std::set<fs::path> listed;
    for (const SourceList& list : lists) {
        for (const fs::path& file : list.files) {
            if (!listed.insert(file).second) continue;
            const std::optional<std::string> digest = sha256_file_hex(sources / file);
            if (!digest) throw std::runtime_error("cannot read source " + (sources / file).string());
            source_files.push_back({{"file", file.generic_string()}, {"sha256", *digest}});
        }
    }
    const json::Json manifest = {
        {"name", plan.name},
        {"format", research::pack_format::MAGIC},
        {"entries", merged.size()},
        {"max_words", max_words},
        {"name_coverage", plan.name_coverage},
        {"counts", counts},
        {"sources", source_files},
        {"table",
         {{"file", research::pack_format::TABLE_FILE},
          {"bytes", table.size()},
          {"sha256", sha256_hex(table)}}},
    };
    fs::create_directories(folder);
    // The old manifest goes first, so while the table is being replaced no manifest describes it.
    // A run stopped before the last write leaves a folder without one.
    fs::remove(folder / research::pack_format::MANIFEST_FILE);
    write_file_atomic(folder / research::pack_format::TABLE_FILE, table);
    write_file_atomic(folder / research::pack_format::MANIFEST_FILE, json::write_indented(manifest) + "\n");
    return {merged.size(), table.size()};
}

}  // namespace calvadi::deid_pack
