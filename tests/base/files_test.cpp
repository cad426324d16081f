#include "base/files.h"

#include <gtest/gtest.h>

#include "base/mapped_file.h"
#include "support/test_support.h"

namespace calvadi {
namespace {

TEST(ReadFile, ReadsFilesAndRefusesWhatIsNotOne) {
    testing::TempDir dir;
    EXPECT_EQ(read_file(dir.write("a.txt", std::string("x\0y", 3))), std::string("x\0y", 3));
    EXPECT_EQ(read_file(dir.write("empty.txt", "")), "");
    EXPECT_EQ(read_file(dir.path() / "missing.txt"), std::nullopt);
    EXPECT_EQ(read_file(dir.path()), std::nullopt);  // a folder is not an empty file
}

TEST(MappedFile, MapsWholeFilesAndRefusesWhatIsNotOne) {
    testing::TempDir dir;
    EXPECT_EQ(MappedFile(dir.write("a.txt", "line\n")).bytes(), "line\n");
    EXPECT_EQ(MappedFile(dir.write("empty.txt", "")).bytes(), "");
    EXPECT_EQ(MappedFile(dir.write("b.txt", "whole"), ReadAhead::Whole).bytes(), "whole");
    EXPECT_THROW(MappedFile(dir.path() / "missing.txt"), std::system_error);
    EXPECT_THROW(MappedFile{dir.path()}, std::system_error);
}

}  // namespace
}  // namespace calvadi
