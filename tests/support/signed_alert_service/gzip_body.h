// gzip bodies for the stand-in alert service: a feed compressed for a client that accepts gzip,
// and a gzip bomb, a few kilobytes on the wire that inflate to many megabytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace calvadi::testing {

std::string gzip(std::string_view bytes);
// `head` followed by spaces up to `inflated_bytes` in all, compressed; throws
// std::runtime_error when zlib fails.
std::string gzip_bomb(std::string_view head, std::size_t inflated_bytes);

}  // namespace calvadi::testing
