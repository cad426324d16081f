#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace calvadi {
namespace fs = std::filesystem;

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> read_file(const fs::path& path) {
    // A folder opens like a file here and reads as empty text; it is not one.
    std::error_code error;
    if (fs::is_directory(path, error)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buffer).str();
}

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view contents) {
    // A unique temporary name per call, so concurrent writers never share one.
    static std::atomic<unsigned> counter{0};
    const fs::path temporary = path.string() + ".tmp." + std::to_string(::getpid()) + "." +
                               std::to_string(counter.fetch_add(1));
    {
        UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (file.get() < 0) throw_errno("cannot create " + temporary.string());
        std::size_t written = 0;
        while (written < contents.size()) {
            const ssize_t n =
                ::write(file.get(), contents.data() + written, contents.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int saved = errno;
                ::unlink(temporary.c_str());
                errno = saved;
                throw_errno("cannot write " + temporary.string());
            }
            written += static_cast<std::size_t>(n);
        }
        if (::fsync(file.get()) != 0) {
            ::unlink(temporary.c_str());
            throw_errno("cannot flush " + temporary.string());
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        throw_errno("cannot replace " + path.string());
    }
}

fs::path executable_path() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

bool is_within(const fs::path& root, const fs::path& path) {
    std::error_code error;
    const fs::path base = fs::weakly_canonical(root, error);
    if (error) return false;
    const fs::path target = fs::weakly_canonical(path, error);
    if (error) return false;
    const auto [base_it, target_it] =
        std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    // A trailing separator on the root leaves one empty element unmatched.
    return base_it == base.end() || (base_it->empty() && std::next(base_it) == base.end());
}

}  // namespace calvadi
