// A whole file mapped read-only into memory; unmapped when the object goes.
//
//   MappedFile file(path);          // throws std::system_error when it cannot be opened or mapped
//   std::string_view bytes = file.bytes();
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace calvadi {

class MappedFile {
  public:
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace calvadi
