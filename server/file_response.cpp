#include "server/file_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace calvadi::server {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t CHUNK_BYTES = std::size_t{64} * 1024;

bool has_dot_segment(const std::string& relative) {
    const fs::path path(relative);
    return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

}  // namespace

std::string media_type_for(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".pdf", "application/pdf"},
        {".wav", "audio/wav"},
        {".pbf", "application/x-protobuf"},
        {".wasm", "application/wasm"},
    };
    const auto it = types.find(to_lower(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

bool send_file(const fs::path& file, const std::string& media_type, httplib::Response& response) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Shared with the content provider, which outlives this call while the body streams.
    auto handle = std::make_shared<UniqueFd>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;

    response.set_content_provider(
        static_cast<std::size_t>(info.st_size), media_type,
        [handle](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::vector<char> buffer(std::min(length, CHUNK_BYTES));
            ssize_t n;
            do {
                n = ::pread(handle->get(), buffer.data(), buffer.size(),
                            static_cast<off_t>(offset));
            } while (n < 0 && errno == EINTR);
            // A file that shrank or failed mid-read ends the response rather than sending junk.
            if (n <= 0) return false;
            return sink.write(buffer.data(), static_cast<std::size_t>(n));
        });
    return true;
}

void send_file_below(const fs::path& root, const std::string& relative,
                     httplib::Response& response) {
    if (relative.find('\0') != std::string::npos || fs::path(relative).is_absolute() ||
        has_dot_segment(relative) || !is_within(root, root / relative)) {
        response.status = 403;
        response.set_content("forbidden", "text/plain");
        return;
    }
    const fs::path file = root / relative;
    std::error_code error;
    if (!fs::is_regular_file(file, error) || !send_file(file, media_type_for(file), response)) {
        response.status = 404;
        response.set_content("not found", "text/plain");
    }
}

}  // namespace calvadi::server
