/*
 * Checks the pure timing rules behind the alert receiver's poll and stream reconnect loops, and
 * the StopSignal that ends a wait early. The poll interval is raised to a least value. A failure
 * doubles the poll back-off up to a longest value, and a success returns it to the interval.
 * poll_wait scales a back-off by a factor picked from a fraction in [0, 1), between 0.85 and 1.15.
 * The stream back-off doubles from a first value to a cap, and stream_wait picks a point at or
 * below it. seeded_random supplies the fractions, and another thread's stop ends a StopSignal
 * wait.
 */
#include "alerts/receiver_timing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace calvadi::alerts {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

TEST(ReceiverTiming, PollBackOffDoublesFromTheIntervalToTheLongestAndASuccessResetsIt) {
    const ReceiverTiming timing;
    const Duration interval = effective_poll_interval(timing.poll_interval, timing);
    // The loop's own steps: a failure doubles, a success returns to the interval; the wait is
    // the back-off times the jitter factor, 1 at the middle of the random range.
    std::vector<Duration> waits;
    // The back-off starts at the interval, so the first failure gives 120s. The sequence is 120,
    // 240, 480, then 960 capped at 900, and 900 again; the one success resets it to the 60s
    // interval.
    Duration backoff = interval;
    for (const bool failed : {true, true, true, true, true, false}) {
        backoff = failed ? next_poll_backoff(backoff, interval, timing) : interval;
        // A fraction of 0.5 gives a factor of exactly 1, so each wait equals the back-off and the
        // expected list holds whole seconds.
        waits.push_back(poll_wait(backoff, 0.5));
    }
    EXPECT_EQ(waits, (std::vector<Duration>{seconds(120), seconds(240), seconds(480), seconds(900),
                                            seconds(900), seconds(60)}));
}

TEST(ReceiverTiming, PollIntervalHasAFloorAndWaitsSpreadByFifteenPercent) {
    const ReceiverTiming timing;
    // 5s is below the 20s floor and is raised to it, while 45s is already above the floor and
    // passes unchanged.
    EXPECT_EQ(effective_poll_interval(seconds(5), timing), seconds(20));
    EXPECT_EQ(effective_poll_interval(seconds(45), timing), seconds(45));
    // A fraction of 0 gives 0.85 × 20s = 17s; a fraction just under 1 gives just under 1.15 × 20s,
    // which comes out as 23s.
    EXPECT_EQ(poll_wait(seconds(20), 0.0), seconds(17));
    EXPECT_EQ(poll_wait(seconds(20), 0.999999), seconds(23));
    // Back-off from a short interval still starts at twice that interval.
    EXPECT_EQ(next_poll_backoff(seconds(20), seconds(20), timing), seconds(40));

    ReceiverTiming quick;  // tests run the same rules in milliseconds
    quick.poll_least_interval = 20ms;
    quick.poll_longest_backoff = 90ms;
    EXPECT_EQ(effective_poll_interval(5ms, quick), 20ms);
    // 80ms doubled is 160ms, which is capped at the 90ms longest back-off.
    EXPECT_EQ(next_poll_backoff(80ms, 20ms, quick), 90ms);
}

TEST(ReceiverTiming, StreamBackOffDoublesFromOneSecondToFiveMinutesWithWaitsBelowIt) {
    const ReceiverTiming timing;
    // The back-off doubles from 1s up to 256s; the next doubling, 512s, is capped at 300s, and the
    // back-off stays there.
    std::vector<Duration> backoffs{timing.stream_first_backoff};
    while (backoffs.size() < 11) backoffs.push_back(next_stream_backoff(backoffs.back(), timing));
    EXPECT_EQ(backoffs, (std::vector<Duration>{seconds(1), seconds(2), seconds(4), seconds(8),
                                               seconds(16), seconds(32), seconds(64), seconds(128),
                                               seconds(256), seconds(300), seconds(300)}));
    // The wait is the fraction times the back-off: 0 × 4s = 0ms and 0.25 × 4s = 1000ms, so it
    // never exceeds the back-off.
    EXPECT_EQ(stream_wait(seconds(4), 0.0), 0ms);
    EXPECT_EQ(stream_wait(seconds(4), 0.25), 1000ms);
    EXPECT_LE(stream_wait(seconds(4), 0.999999), seconds(4));
}

TEST(ReceiverTiming, SeededRandomStaysInTheUnitRange) {
    RandomSource random = seeded_random();
    double low = 1, high = 0;
    // Each of 10,000 draws must lie in [0, 1), and the draws must come within 0.01 of both ends, a
    // coarse check that the values cover the whole range.
    for (int i = 0; i < 10'000; ++i) {
        const double value = random();
        ASSERT_GE(value, 0.0);
        ASSERT_LT(value, 1.0);
        low = std::min(low, value);
        high = std::max(high, value);
    }
    EXPECT_LT(low, 0.01);
    EXPECT_GT(high, 0.99);
}

TEST(StopSignal, EndsAWaitInProgress) {
    StopSignal signal;
    // With no stop, wait_for runs out its timeout and returns false.
    EXPECT_FALSE(signal.wait_for(10ms)) << "a wait without a stop runs out";
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        signal.stop();
    });
    const auto started = std::chrono::steady_clock::now();
    // The stop arrives about 50ms in; wait_for returns true well before 60s, which the 30s bound
    // below confirms.
    EXPECT_TRUE(signal.wait_for(60s));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "ended by the stop";
    // The stop stays set, so every later wait returns true at once.
    EXPECT_TRUE(signal.wait_for(60s)) << "a later wait ends at once";
}

}  // namespace
}  // namespace calvadi::alerts
