#include "base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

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
    const int flags = MAP_SHARED | (read_ahead == ReadAhead::Whole ? MAP_POPULATE : 0);
    data_ = ::mmap(nullptr, size_, PROT_READ, flags, fd.get(), 0);
    if (data_ == MAP_FAILED) {
        data_ = nullptr;
        throw std::system_error(errno, std::generic_category(), "cannot map into memory");
    }
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace calvadi
