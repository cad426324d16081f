/*
 * Implements the receivers' back-off arithmetic as pure functions over millisecond durations, a
 * system-seeded source for their jitter, and a stop flag whose condition variable ends a pending
 * wait.
 */
#include "alerts/receiver_timing.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace calvadi::alerts {
namespace {

Duration scaled(Duration duration, double factor) {
    // Rounds to the nearest millisecond, so 60000 ms at factor 0.85 gives 51000 ms.
    return Duration(std::llround(static_cast<double>(duration.count()) * factor));
}

}  // namespace

RandomSource seeded_random() {
    // The engine is held by shared pointer, so every copy of the returned function advances one
    // sequence.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

Duration effective_poll_interval(Duration requested, const ReceiverTiming& timing) {
    return std::max(requested, timing.poll_least_interval);
}

Duration next_poll_backoff(Duration backoff, Duration interval, const ReceiverTiming& timing) {
    // With a 60 s interval and a 500 s back-off, twice is 1000 s, which is capped to 900 s.
    return std::min(timing.poll_longest_backoff, std::max(interval, 2 * backoff));
}

Duration poll_wait(Duration backoff, double unit_random) {
    return scaled(backoff, 0.85 + 0.3 * unit_random);
}

Duration next_stream_backoff(Duration backoff, const ReceiverTiming& timing) {
    // From a zero back-off the first result is the first back-off, 1 s by default, then 2, 4 and
    // so on up to 300 s.
    return std::min(timing.stream_longest_backoff,
                    std::max(timing.stream_first_backoff, 2 * backoff));
}

Duration stream_wait(Duration backoff, double unit_random) { return scaled(backoff, unit_random); }

void StopSignal::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that a waiter cannot check the flag and then miss the
        // notification.
        stopped_ = true;
    }
    changed_.notify_all();
}

bool StopSignal::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool StopSignal::wait_for(Duration duration) const {
    std::unique_lock lock(mutex_);
    // The predicate returns at once after an earlier stop and ignores spurious wakeups; the result
    // is the flag's value when the wait ends.
    return changed_.wait_for(lock, duration, [this] { return stopped_; });
}

}  // namespace calvadi::alerts
