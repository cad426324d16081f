// The clock of the two alert receivers: every time constant they use, the back-off after failed
// attempts with its random spread, and the wait that a stop cuts short.
//
// The back-off functions are pure: the randomness comes in as a number drawn uniformly from
// [0, 1), so a test can fix it.
//
//   ReceiverTiming timing;                                   // the production values
//   backoff = next_poll_backoff(backoff, timing.poll_interval, timing);
//   if (stop.wait_for(poll_wait(backoff, random()))) return;  // stopped meanwhile
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace calvadi::alerts {

using Duration = std::chrono::milliseconds;

struct ReceiverTiming {
    // Feed poller: the interval between polls, never below the least one; the longest wait
    // after failures; the whole of one request.
    Duration poll_interval = std::chrono::seconds(60);
    Duration poll_least_interval = std::chrono::seconds(20);
    Duration poll_longest_backoff = std::chrono::seconds(900);
    Duration poll_request_timeout = std::chrono::seconds(20);

    // Stream receiver: the longest silence while connecting or reading (the service sends a
    // keep-alive well within it); the first and the longest back-off; a connection that lasted
    // this long was healthy and starts the back-off afresh.
    Duration stream_read_timeout = std::chrono::seconds(60);
    Duration stream_first_backoff = std::chrono::seconds(1);
    Duration stream_longest_backoff = std::chrono::seconds(300);
    Duration stream_healthy_after = std::chrono::seconds(120);

    // Both: an event signed under a key id the receiver does not know fetches the certificate
    // again, but no more often than this, so a stream of forged key ids cannot flood the service.
    Duration key_refresh_spacing = std::chrono::seconds(60);
};

// A number drawn uniformly from [0, 1).
using RandomSource = std::function<double()>;
// A source seeded from the system, one per receiver.
RandomSource seeded_random();

// The poll interval in use: the one asked for, raised to the least interval.
Duration effective_poll_interval(Duration requested, const ReceiverTiming& timing);
// After a failed poll: twice the back-off, at least the interval, at most the longest back-off.
Duration next_poll_backoff(Duration backoff, Duration interval, const ReceiverTiming& timing);
// The wait before the next poll: the back-off times a factor from 0.85 to 1.15.
Duration poll_wait(Duration backoff, double unit_random);

// After a stream attempt: twice the back-off, at least the first back-off, at most the longest.
Duration next_stream_backoff(Duration backoff, const ReceiverTiming& timing);
// The wait before reconnecting: anywhere from nothing up to the back-off.
Duration stream_wait(Duration backoff, double unit_random);

// A stop request that also ends a wait in progress; safe from any thread.
class StopSignal {
  public:
    void stop();
    bool stopped() const;
    // Waits `duration`; true when stopped before or during the wait.
    bool wait_for(Duration duration) const;

  private:
    mutable std::mutex mutex_;  // guards stopped_
    mutable std::condition_variable changed_;
    bool stopped_ = false;
};

}  // namespace calvadi::alerts
