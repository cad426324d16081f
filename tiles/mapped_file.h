// A file opened read-only and mapped into memory for as long as the object lives.
//
//   MappedFile file(path);                    // throws std::system_error
//   std::string_view bytes = file.bytes();
#pragma once

#include <filesystem>
#include <string_view>

#include "base/files.h"

namespace calvadi::tiles {

class MappedFile {
  public:
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

  private:
    UniqueFd fd_;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace calvadi::tiles
