#include "base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/files.h"

namespace calvadi {

MappedFile::MappedFile(const std::filesystem::path& path, ReadAhead read_ahead) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "cannot open");
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read its size");
    }
    if (!S_ISREG(info.st_mode)) {
        throw std::system_error(EINVAL, std::generic_category(), "not a file");
    }
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ == 0) return;  // nothing to map; the empty view says so
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (data_ == MAP_FAILED) {
        data_ = nullptr;
        throw std::system_error(errno, std::generic_category(), "cannot map into memory");
    }
    // Reading ahead fills the page cache only, so a pass that releases what it has read never
    // holds the whole file at once. The advice is a hint: a kernel that ignores it reads later.
    if (read_ahead == ReadAhead::Whole) ::madvise(data_, size_, MADV_WILLNEED);
}

void MappedFile::release(std::size_t begin, std::size_t end) const {
    end = std::min(end, size_);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t first = (begin + page - 1) / page * page;
    const std::size_t last = end == size_ ? end : end / page * page;
    if (data_ == nullptr || first >= last) return;
    // Pages of a read-only file mapping are clean: dropping them loses nothing.
    ::madvise(static_cast<char*>(data_) + first, last - first, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace calvadi
