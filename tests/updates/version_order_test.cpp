#include "updates/version_order.h"

#include <gtest/gtest.h>

#include "updates/host_platform.h"

namespace calvadi::updates {
namespace {

struct VersionCase {
    const char* older_or_same;
    const char* other;
    int order;  // of the first against the second: -1 before, 0 the same
};

TEST(VersionOrder, ComparesDottedPiecesAsNumbers) {
    const VersionCase cases[] = {
        {"0.6.5", "0.6.10", -1},  // numbers, not text
        {"0.6.9", "0.7", -1},
        {"1.0", "1.0.0", 0},  // the shorter list is padded with zeros
        {"1", "1.0.0.0.0", 0},
        {"1", "1.0.0.0.1", -1},
        {"0.6.5rc1", "0.6.0", 0},  // a suffixed piece counts as 0
        {"0.6.5rc1", "0.6.1", -1},
        {"0.6.beta", "0.6", 0},
        {"", "0", 0},  // an empty version is 0
        {"", "0.0.1", -1},
        {"  0.6.5\n", "0.6.5", 0},  // trimmed
        {"1..2", "1.0.2", 0},       // an empty piece is 0
        {".", "0", 0},
        {"+1", "0", 0},  // signs make a piece that is not a whole number
        {"-1", "0", 0},
        {"1.+2", "1.0", 0},
        {"1. 2", "1.0", 0},      // so does a blank inside a piece
        {"007.010", "7.10", 0},  // leading zeros
        {"0.000", "0", 0},
        {"1234567890123456789012344", "1234567890123456789012345", -1},  // 25 digits, no overflow
        {"9999999999999999999999999", "10000000000000000000000000", -1},
        {"0.18446744073709551615", "0.18446744073709551616", -1},
        {"0.0000000000000000000000001", "0.1", 0},
        {"١.٢", "0", 0},   // Arabic-Indic digits are not ASCII digits
        {"１.0", "0", 0},  // nor are full-width ones
        {"²", "0", 0},
    };
    for (const VersionCase& c : cases) {
        EXPECT_EQ(compare_versions(c.older_or_same, c.other), c.order)
            << '"' << c.older_or_same << "\" against \"" << c.other << '"';
        EXPECT_EQ(compare_versions(c.other, c.older_or_same), -c.order)
            << '"' << c.other << "\" against \"" << c.older_or_same << '"';
    }
}

TEST(HostPlatform, MachineNamesFoldToTheManifestsNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"x86_64", "x86_64"},   {"AMD64", "x86_64"},    {"amd64", "x86_64"},  {"x64", "x86_64"},
        {"X64", "x86_64"},      {"aarch64", "arm64"},   {"ARM64", "arm64"},   {"arm64", "arm64"},
        {"riscv64", "riscv64"}, {"PPC64LE", "ppc64le"}, {"armv7l", "armv7l"}, {"i686", "i686"},
    };
    for (const auto& [machine, arch] : cases) EXPECT_EQ(normalise_arch(machine), arch) << machine;
}

TEST(HostPlatform, ThisComputerIsLinuxOnItsOwnProcessor) {
    const HostPlatform host = host_platform();
    EXPECT_EQ(host.platform, "linux");
#if defined(__x86_64__)
    EXPECT_EQ(host.arch, "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(host.arch, "arm64");
#endif
}

}  // namespace
}  // namespace calvadi::updates
