// Follows a growing trace file from its end, the way `tail -F` does: hands back whole lines as
// they are appended, starts again from the top when the file is emptied or replaced, and waits
// while it does not exist.
//
//   TraceFollower follower(path);
//   for (const std::string& line : follower.read_new_lines()) show(line);
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"

namespace calvadi::monitor {

class TraceFollower {
  public:
    // Lines already in the file are skipped: only what is appended from now on is read.
    explicit TraceFollower(std::filesystem::path path);

    // Whole lines appended since the last call, without their line feeds. A file that appears
    // later, or that took the place of the followed one, is read from its start.
    std::vector<std::string> read_new_lines();

  private:
    bool open_file();
    void close_file(std::vector<std::string>& lines);
    void read_appended(std::vector<std::string>& lines);

    std::filesystem::path path_;
    std::optional<UniqueFd> file_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t offset_ = 0;     // how far the open file has been read
    std::string partial_;  // the start of a line whose line feed has not arrived yet
};

}  // namespace calvadi::monitor
