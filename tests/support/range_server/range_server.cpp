#include "support/range_server/range_server.h"

#include "base/digest.h"
#include "base/text.h"

namespace calvadi::testing {
namespace {

// An empty last means an open-ended range such as "bytes=500-", which runs to the end of the file.
struct ByteRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

// "bytes=N-" or "bytes=N-M"; anything else is treated as no range at all.
std::optional<ByteRange> parse_range(const std::optional<std::string>& header) {
    if (!header || !header->starts_with("bytes=")) return std::nullopt;
    const std::string_view spec = std::string_view(*header).substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = parse_whole_number(spec.substr(0, dash));
    // A start that does not parse as a number, or that is negative, gives no range, so the whole
    // file is served.
    if (!first || *first < 0) return std::nullopt;
    ByteRange range{.first = static_cast<std::uint64_t>(*first), .last = std::nullopt};
    // When the dash is the last character, last stays empty; a last below first cancels the whole
    // range.
    if (dash + 1 < spec.size()) {
        const auto last = parse_whole_number(spec.substr(dash + 1));
        if (!last || *last < *first) return std::nullopt;
        range.last = static_cast<std::uint64_t>(*last);
    }
    return range;
}

std::string digest_value(const RangeServerOptions& options) {
    const std::string digest = options.digest == DigestMode::right
                                   ? sha256_hex(options.content)
                                   : sha256_hex(options.content + " but not this");
    return "\"" + digest + "\"";
}

}  // namespace

std::string patterned_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    // Xorshift maps a nonzero state to a nonzero state, and the fixed seed makes the same size
    // give the same bytes on every run.
    std::uint32_t state = 2463534242u;  // xorshift32
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xffu);
    }
    return bytes;
}

RangeServer::RangeServer(RangeServerOptions options, std::uint16_t port)
    : options_(std::move(options)),
      server_([this](const StandInRequest& request) { return reply(request); }, port) {}

void RangeServer::update(const std::function<void(RangeServerOptions&)>& change) {
    std::lock_guard lock(mutex_);
    change(options_);
}

std::vector<SeenRequest> RangeServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string RangeServer::right_digest() const {
    std::lock_guard lock(mutex_);
    return "\"" + sha256_hex(options_.content) + "\"";
}

std::string RangeServer::options_path() const {
    std::lock_guard lock(mutex_);
    return options_.path;
}

StandInReply RangeServer::reply(const StandInRequest& request) {
    std::lock_guard lock(mutex_);
    // Logged before the method and path checks, so 405 and 404 requests also show up in
    // requests().
    requests_.push_back({request.method, request.path, request.header("range")});
    if (request.method != "GET" && request.method != "HEAD") return {.status = 405};
    if (request.path == "/redirect" + options_.path) {
        StandInReply redirect{.status = 302, .headers = {{"Location", options_.path}}};
        // The redirect always carries the digest unless the mode is none, whatever
        // digest_on_redirect_only says.
        if (options_.digest != DigestMode::none) {
            redirect.headers.emplace_back(options_.digest_header, digest_value(options_));
        }
        return redirect;
    }
    if (request.path != options_.path) return {.status = 404, .body = "not found"};
    // file_reply runs while the lock is still held, so options_ cannot change under it and the
    // increment of gets_served_ is guarded.
    return file_reply(request, options_);
}

StandInReply RangeServer::file_reply(const StandInRequest& request,
                                     const RangeServerOptions& options) {
    StandInReply reply;
    if (options.digest != DigestMode::none && !options.digest_on_redirect_only) {
        reply.headers.emplace_back(options.digest_header, digest_value(options));
    }
    const std::uint64_t size = options.content.size();
    const auto range = options.honour_range ? parse_range(request.header("range")) : std::nullopt;
    if (options.honour_range) reply.headers.emplace_back("Accept-Ranges", "bytes");
    if (range && range->first >= size) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return reply;
    }
    if (range) {
        // For 3000 bytes, "bytes=1000-" and "bytes=1000-9999" both give last 2999, a 2000-byte
        // body and "bytes 1000-2999/3000".
        const std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
        reply.status = 206;
        reply.body = options.content.substr(range->first, last - range->first + 1);
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                        std::to_string(last) + "/" +
                                                        std::to_string(size));
    } else {
        reply.body = options.content;
    }
    reply.bytes_per_second = options.bytes_per_second;
    // The post-increment compares the old count, so with cut_responses 1 the first GET is cut (0 <
    // 1) and the second is not (1 < 1). HEAD requests are never counted.
    if (request.method == "GET" && gets_served_++ < options.cut_responses) {
        reply.cut_after = options.cut_after;
    }
    return reply;
}

}  // namespace calvadi::testing
