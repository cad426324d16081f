/*
 * Implements the per-source throttle: pass queues callers on one mutex and sleeps until both the
 * interval and any hold have run out, while hold_for pushes the hold out under a second mutex.
 */
#include "research/throttle.h"

#include <algorithm>
#include <thread>

namespace calvadi::research {
namespace {

// A waiting caller looks at its cancel flag this often.
constexpr auto CANCEL_CHECK = std::chrono::milliseconds(20);

}  // namespace

bool Throttle::pass(const std::atomic<bool>* cancel) {
    const std::lock_guard pass_lock(pass_mutex_);
    while (true) {
        Clock::time_point ready = last_pass_ + interval_;
        {
            const std::lock_guard hold_lock(hold_mutex_);
            ready = std::max(ready, held_until_);
        }
        const Clock::time_point now = Clock::now();
        // Cancellation is checked before readiness, so a set flag returns false even when the
        // caller could pass at once.
        if (cancel && cancel->load()) return false;
        if (now >= ready) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(ready - now, CANCEL_CHECK));
    }
    last_pass_ = Clock::now();
    return true;
}

void Throttle::hold_for(Clock::duration delay) {
    // A longer delay is cut: a 120 s Retry-After holds for 30 s, and max keeps the later of the
    // old and new holds.
    const Clock::time_point until =
        Clock::now() + std::min<Clock::duration>(delay, LONGEST_HOLD);
    const std::lock_guard hold_lock(hold_mutex_);
    held_until_ = std::max(held_until_, until);
}

}  // namespace calvadi::research
