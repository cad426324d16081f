// A dictionary pack of the named-entity recogniser: personal names, places, countries, groups
// and the protected medical vocabulary, as one sorted table in a memory-mapped file.
//
//   NamePack pack = NamePack::open(root / "data" / "deid" / "large");   // throws NamePackError
//   std::string key = fold_phrase("José  García");                      // "jose garcia"
//   for (const NamePack::Match& m : pack.lookup("new york")) ...        // Place, Surname, ...
//
// A pack folder holds `entries.bin` and `manifest.json` (pack name, entry counts by category,
// sources, SHA-256 digest and size of the table). Opening maps the table and checks its digest;
// nothing is parsed, the lookups binary-search the mapped file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace calvadi::research {

// One bit each, so a phrase's categories combine into a mask.
enum class NameCategory : std::uint8_t {
    FirstName = 1,
    Surname = 2,
    Place = 4,        // towns, cities, counties, regions
    Country = 8,      // country names and their common spellings
    Nationality = 16, // nationalities and demonyms ("french", "brazilian")
    Group = 32,       // religious and political groups
    Medical = 64,     // protected medical terms: never removed as a name or place
};

constexpr std::uint8_t category_bit(NameCategory category) {
    return static_cast<std::uint8_t>(category);
}

// The text a lookup key is made of: lower-cased, accents removed (NFD, marks dropped), every
// character that is neither a letter nor a digit nor an apostrophe or hyphen inside a word turned
// into one space, trimmed. The builder folds every entry the same way.
std::string fold_phrase(std::string_view text);

// The pack is missing, unreadable, or fails its digest; `what()` says which.
class NamePackError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What `installed` reads: the manifest alone.
struct NamePackManifest {
    std::string name;                  // "large", "medium" or "small"
    std::uint64_t entries = 0;         // rows of the table
    std::uint64_t table_bytes = 0;     // size of entries.bin
    std::string table_sha256;          // lower-case hex
};

class NamePack {
  public:
    struct Match {
        NameCategory category;
        // 1 for the most frequent entry of its category in frequency-ordered lists (names), 0 for
        // lists without an order (places, countries, groups, medical terms).
        std::uint32_t rank;
        // In (0, 1]: how strongly the phrase signals its category. Names scale with their share
        // of the population (a rare surname scores lower); unordered lists score 1.
        float score;
    };

    // Maps the table and checks it against the manifest; throws NamePackError with the reason.
    static NamePack open(const std::filesystem::path& folder);
    // The manifest when the pack looks present and well formed; reads nothing else. Never throws.
    static std::optional<NamePackManifest> installed(const std::filesystem::path& folder);

    NamePack(NamePack&&) noexcept;
    NamePack& operator=(NamePack&&) noexcept;
    ~NamePack();

    // Every category `folded` (a `fold_phrase` result, one or more words) belongs to, in
    // category order; empty when none.
    std::vector<Match> lookup(std::string_view folded) const;
    // The categories of `folded` as a mask of `category_bit`s; 0 when none.
    std::uint8_t categories(std::string_view folded) const;
    // What a longest-match scan asks of every phrase it tries, from a single search of the
    // table: the phrase's `categories`, its best first-name or surname score, and whether some
    // entry is longer and starts with it followed by a space (so the scan knows when to stop).
    struct Probe {
        std::uint8_t mask = 0;
        float name_score = 0;
        bool extends = false;
    };
    Probe probe(std::string_view folded) const;
    // The most words any entry has.
    std::size_t max_words() const;

    const NamePackManifest& manifest() const;

  private:
    struct Table;
    explicit NamePack(std::unique_ptr<Table> table);
    std::unique_ptr<Table> table_;
};

}  // namespace calvadi::research
