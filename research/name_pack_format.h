// The byte layout of a name pack's table, shared by the builder and the reader. Host byte order
// (packs are built on the machine that uses them, at build time).
//
//   header   32 bytes   magic "CDNPACK1", entry count, most words in an entry, strings offset
//   records  16 bytes each, sorted by key bytes, then category
//   strings  the keys, folded text, back to back
#pragma once

#include <cstdint>
#include <string_view>

namespace calvadi::research::pack_format {

inline constexpr std::string_view MAGIC = "CDNPACK1";
inline constexpr std::string_view TABLE_FILE = "entries.bin";
inline constexpr std::string_view MANIFEST_FILE = "manifest.json";

struct Header {
    char magic[8];
    std::uint32_t entry_count;
    std::uint32_t max_words;
    std::uint64_t strings_offset;
    std::uint64_t strings_bytes;
};
static_assert(sizeof(Header) == 32);

struct Record {
    std::uint32_t key_offset;  // into the strings
    std::uint16_t key_length;
    std::uint8_t category;     // one NameCategory bit
    std::uint8_t unused;
    std::uint32_t rank;
    float score;
};
static_assert(sizeof(Record) == 16);

}  // namespace calvadi::research::pack_format
