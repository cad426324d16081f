/*
 * Compresses and decompresses gzip-wrapped data through zlib. Compression makes a single deflate
 * call into a buffer sized by deflateBound. Decompression inflates in 16 KiB chunks and throws
 * PmtilesError once the output passes max_size, so a small input cannot expand without bound.
 * Truncated or corrupt streams are told apart by zlib's return codes.
 */
#include "tiles/gzip.h"

#include <zlib.h>

#include <climits>
#include <stdexcept>

#include "tiles/header.h"

namespace calvadi::tiles {
namespace {

// zlib's window bits plus 16: a gzip wrapper rather than a zlib one.
constexpr int GZIP_WINDOW_BITS = 15 + 16;

Bytef* input_pointer(std::string_view data) {
    // zlib takes a non-const pointer but never writes through next_in.
    return reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
}

}  // namespace

std::string gzip_compress(std::string_view data) {
    // zlib's avail_in is a uInt, so larger input cannot be passed in one call.
    if (data.size() > UINT_MAX) throw std::length_error("data too large to compress in one piece");
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("cannot start gzip compression");
    }
    // deflateBound is the worst-case output size, which lets a single Z_FINISH call complete the
    // stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = input_pointer(data);
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    // Shrinks the worst-case buffer down to the bytes actually produced.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
    return out;
}

std::string gzip_decompress(std::string_view data, std::size_t max_size) {
    if (data.size() > UINT_MAX) throw PmtilesError("compressed block too large");
    z_stream stream{};
    if (inflateInit2(&stream, GZIP_WINDOW_BITS) != Z_OK) {
        throw std::runtime_error("cannot start gzip decompression");
    }
    // Releases zlib's state on every path, including each throw below.
    struct End {
        z_stream& s;
        ~End() { inflateEnd(&s); }
    } end{stream};

    stream.next_in = input_pointer(data);
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[16384];
    while (true) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        // Checked after each chunk, so the output passes max_size by at most one buffer before the
        // throw.
        if (out.size() > max_size) {
            throw PmtilesError("compressed block expands past " + std::to_string(max_size) +
                               " bytes");
        }
        if (rc == Z_STREAM_END) return out;
        // Z_BUF_ERROR means no progress is possible. The other branch is all input used and output
        // room left without reaching the end of the stream: either way the input stopped early.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)) {
            throw PmtilesError("truncated gzip data");
        }
        if (rc != Z_OK) {
            throw PmtilesError(std::string("corrupt gzip data: ") +
                               (stream.msg != nullptr ? stream.msg : "unknown zlib error"));
        }
    }
}

}  // namespace calvadi::tiles
