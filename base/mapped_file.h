// A whole file mapped read-only into memory; unmapped when the object goes.
//
//   MappedFile file(path);                           // throws std::system_error
//   MappedFile all(path, ReadAhead::Whole);          // pages read in now, for one pass over it
//   std::string_view bytes = file.bytes();
//
// The mapping shows the file as it is on disk: a file that is replaced must be replaced by
// rename, never truncated in place, while it is mapped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace calvadi {

enum class ReadAhead { No, Whole };

class MappedFile {
  public:
    explicit MappedFile(const std::filesystem::path& path, ReadAhead read_ahead = ReadAhead::No);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace calvadi
