/*
 * Compresses through one zlib deflate stream per call, with gzip framing, gathering output 16 KiB
 * at a time into a string. gzip feeds its whole input in one add. gzip_bomb feeds the head and
 * then one reused 1 MiB block of spaces in pieces, so memory stays near one block however large
 * inflated_bytes is. finish sends Z_FINISH and hands over the buffer.
 */
#include "support/signed_alert_service/gzip_body.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace calvadi::testing {
namespace {

constexpr int GZIP_WINDOW = 15 + 16;  // zlib's window bits plus 16: a gzip header and trailer

// Streams pieces through deflate, so that a large inflated size never sits in memory.
class GzipWriter {
  public:
    GzipWriter() {
        if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, GZIP_WINDOW, 9,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("zlib: deflateInit2 failed");
        }
    }
    ~GzipWriter() { deflateEnd(&stream_); }
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    void add(std::string_view bytes, int flush = Z_NO_FLUSH) {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream_.avail_in = static_cast<uInt>(bytes.size());
        unsigned char chunk[16384];
        int result = Z_OK;
        // A full output chunk means deflate may have more to give; under Z_FINISH the loop
        // continues until Z_STREAM_END, so the gzip trailer is written.
        do {
            stream_.next_out = chunk;
            stream_.avail_out = sizeof chunk;
            result = deflate(&stream_, flush);
            if (result == Z_STREAM_ERROR) throw std::runtime_error("zlib: deflate failed");
            out_.append(reinterpret_cast<const char*>(chunk), sizeof chunk - stream_.avail_out);
        } while (stream_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    }
    std::string finish() {
        add({}, Z_FINISH);
        // The buffer is moved out, so the writer has nothing left after this.
        return std::move(out_);
    }

  private:
    z_stream stream_{};
    std::string out_;
};

}  // namespace

std::string gzip(std::string_view bytes) {
    GzipWriter writer;
    writer.add(bytes);
    return writer.finish();
}

std::string gzip_bomb(std::string_view head, std::size_t inflated_bytes) {
    GzipWriter writer;
    writer.add(head);
    const std::string spaces(1 << 20, ' ');
    // left starts at inflated_bytes minus the head; e.g. a 100-byte head and 3 MiB inflated gives
    // pieces of 1 MiB, 1 MiB and 1 MiB less 100. A head at least as long as inflated_bytes gives
    // no spaces.
    for (std::size_t left = inflated_bytes - std::min(head.size(), inflated_bytes); left > 0;) {
        const std::size_t piece = std::min(left, spaces.size());
        writer.add(std::string_view(spaces).substr(0, piece));
        left -= piece;
    }
    return writer.finish();
}

}  // namespace calvadi::testing
