#include "tools/agent_monitor/trace_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace calvadi::monitor {

TraceFollower::TraceFollower(std::filesystem::path path) : path_(std::move(path)) {
    struct stat info {};
    if (open_file() && ::fstat(file_->get(), &info) == 0) offset_ = info.st_size;
}

std::vector<std::string> TraceFollower::read_new_lines() {
    std::vector<std::string> lines;
    struct stat named {};
    const bool exists = ::stat(path_.c_str(), &named) == 0;
    const bool same_file = exists && file_ && named.st_dev == device_ && named.st_ino == inode_;
    // Removed or replaced: what was appended to the old file before that still counts.
    if (file_ && !same_file) close_file(lines);
    if (!exists) return lines;
    if (!file_) {
        if (!open_file()) return lines;
    } else if (named.st_size < offset_) {
        offset_ = 0;  // emptied (the tracer does that at start-up to an oversized file)
        partial_.clear();
    }
    read_appended(lines);
    return lines;
}

bool TraceFollower::open_file() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    file_.emplace(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        file_.reset();
        return false;
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;
    offset_ = 0;
    partial_.clear();
    return true;
}

void TraceFollower::close_file(std::vector<std::string>& lines) {
    read_appended(lines);
    if (!partial_.empty()) lines.push_back(std::move(partial_));
    partial_.clear();
    file_.reset();
}

void TraceFollower::read_appended(std::vector<std::string>& lines) {
    char buffer[65536];
    while (true) {
        const ssize_t count = ::pread(file_->get(), buffer, sizeof buffer, offset_);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        offset_ += count;
        partial_.append(buffer, static_cast<std::size_t>(count));
    }
    std::size_t start = 0;
    for (std::size_t end = partial_.find('\n'); end != std::string::npos;
         end = partial_.find('\n', start)) {
        lines.push_back(partial_.substr(start, end - start));
        start = end + 1;
    }
    partial_.erase(0, start);
}

}  // namespace calvadi::monitor
