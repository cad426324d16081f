// A whole file mapped read-only into memory; unmapped when the object goes.
//
//   MappedFile file(path);                           // throws std::system_error
//   MappedFile all(path, ReadAhead::Whole);          // read ahead, for one pass over it
//   std::string_view bytes = file.bytes();
//   all.release(0, 1 << 20);                         // that part is read again when touched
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

    // Lets go of the memory holding bytes [begin, end) (the whole pages inside it): a pass that
    // is done with them keeps the process small, and a later read fetches them from the file
    // again. The bytes seen never change.
    void release(std::size_t begin, std::size_t end) const;

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace calvadi
