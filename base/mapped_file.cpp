#include "base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"

namespace calvadi {

MappedFile::MappedFile(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    if (!S_ISREG(info.st_mode)) {
        throw std::system_error(EISDIR, std::generic_category(), path.string() + " is not a file");
    }
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ == 0) return;  // nothing to map
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (data_ == MAP_FAILED) {
        data_ = nullptr;
        throw std::system_error(errno, std::generic_category(), "cannot map " + path.string());
    }
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace calvadi
