// Spaces the requests of one research source: callers pass one at a time, at least the interval
// apart, whatever thread they come from. A source that answered "slow down" (429 or 503 with
// Retry-After) is also held until the time it named.
//
//   Throttle ncbi(std::chrono::milliseconds(350));
//   if (ncbi.pass(&cancel)) send();   // false: cancelled while waiting
//   ncbi.hold_for(std::chrono::seconds(2));
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace calvadi::research {

class Throttle {
  public:
    using Clock = std::chrono::steady_clock;

    // The longest hold a Retry-After may ask for; a longer one is cut to this.
    static constexpr std::chrono::seconds LONGEST_HOLD{30};

    explicit Throttle(Clock::duration interval) : interval_(interval) {}

    // Waits, holding the lock so that callers queue, until the interval since the last pass and
    // any hold have run out; then records the pass. False, without a pass, when `cancel` turns
    // true while waiting.
    bool pass(const std::atomic<bool>* cancel = nullptr);

    // No pass before `delay` from now (at most LONGEST_HOLD); a shorter hold than one already
    // set changes nothing.
    void hold_for(Clock::duration delay);

  private:
    const Clock::duration interval_;
    std::mutex pass_mutex_;  // held while waiting, so callers pass one at a time
    std::mutex hold_mutex_;  // guards `held_until_`, set by callers that are not waiting
    Clock::time_point last_pass_{};
    Clock::time_point held_until_{};
};

}  // namespace calvadi::research
