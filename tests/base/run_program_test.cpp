#include "base/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/files.h"

namespace calvadi {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, GivesTheOutputOnlyOfAProgramThatSucceedsInTime) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"prints and exits 0", {"sh", "-c", "echo 8192; echo 4096"}, "8192\n4096\n"},
        {"standard error is not output", {"sh", "-c", "echo noise >&2; echo out"}, "out\n"},
        {"standard input is empty", {"cat"}, ""},
        {"exits non-zero", {"sh", "-c", "echo partial; exit 3"}, std::nullopt},
        {"killed by a signal", {"sh", "-c", "kill -9 $$"}, std::nullopt},
        {"not on the search path", {"calvadi-no-such-program"}, std::nullopt},
        {"runs past the time-out", {"sleep", "30"}, std::nullopt},
        {"prints more than allowed", {"sh", "-c", "head -c 5000 /dev/zero"}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_program(c.argv, 2s, 4096), c.expected) << c.what;
    }
}

TEST(RunProgram, TheChildSeesNoDescriptorOfOurs) {
    // A descriptor opened without close-on-exec, as a library might: the child must not get it.
    const UniqueFd inherited(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(inherited.valid());
    const auto listing = run_program({"sh", "-c", "ls /proc/$$/fd"}, 5s);
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(*listing, "0\n1\n2\n");
}

}  // namespace
}  // namespace calvadi
