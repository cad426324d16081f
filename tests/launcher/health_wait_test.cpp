#include "launcher/health_wait.h"

#include <gtest/gtest.h>

#include "launcher/platform.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace calvadi::launcher {
namespace {

using namespace std::chrono_literals;

TEST(HealthWait, SucceedsWithTheTokenAndTimesOutOnAnyOtherAnswer) {
    testing::TempDir dir;
    testing::RunningApp running(testing::test_config(dir.path()), "right");
    EXPECT_TRUE(wait_for_health(running.port(), "right", 5s));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_health(running.port(), "wrong", 1500ms));  // 401 is not "up"
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);

    EXPECT_FALSE(wait_for_health(pick_free_port(), "right", 600ms));  // nothing listening
}

}  // namespace
}  // namespace calvadi::launcher
