// The throttle seen from several threads at once: passes one at a time, the interval apart, a
// hold after Retry-After, and a cancel that ends a wait.
#include "research/throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace calvadi::research {
namespace {

using namespace std::chrono_literals;
using Clock = Throttle::Clock;

TEST(Throttle, CallersFromManyThreadsPassTheIntervalApart) {
    Throttle throttle(100ms);
    std::mutex mutex;
    std::vector<Clock::time_point> passes;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2; ++i) {
                ASSERT_TRUE(throttle.pass());
                const std::lock_guard lock(mutex);
                passes.push_back(Clock::now());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::sort(passes.begin(), passes.end());
    ASSERT_EQ(passes.size(), 12u);
    for (std::size_t i = 1; i < passes.size(); ++i) EXPECT_GE(passes[i] - passes[i - 1], 100ms) << i;
}

TEST(Throttle, AHoldDelaysTheNextPassAndACancelEndsTheWait) {
    Throttle unspaced(Clock::duration::zero());
    EXPECT_TRUE(unspaced.pass());
    unspaced.hold_for(300ms);
    unspaced.hold_for(10ms);  // a shorter hold does not cut the longer one
    auto started = Clock::now();
    EXPECT_TRUE(unspaced.pass());
    EXPECT_GE(Clock::now() - started, 290ms);

    unspaced.hold_for(1h);  // cut to the longest hold; the cancel ends the wait long before
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    started = Clock::now();
    EXPECT_FALSE(unspaced.pass(&cancel));
    EXPECT_LT(Clock::now() - started, 1s);
    canceller.join();
}

}  // namespace
}  // namespace calvadi::research
