// gzip streams for the archive's directories and metadata (zlib).
//
//   std::string packed = gzip_compress(text);
//   std::string text = gzip_decompress(packed, 1 << 20);   // throws PmtilesError past 1 MiB
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace calvadi::tiles {

std::string gzip_compress(std::string_view data);

// Throws PmtilesError for data that is not one complete gzip stream, and when the output would
// exceed `max_size`, so a small hostile stream cannot expand without bound.
std::string gzip_decompress(std::string_view data, std::size_t max_size);

}  // namespace calvadi::tiles
