// The events the stand-in alert service has published, per region in publication order, with
// the wake-ups its open streams wait on: a new event, a switched fault, or the service stopping.
//
//   EventLog log;
//   log.add(event);
//   auto next = log.wait_next("US", sent_count, deadline);   // std::nullopt on time-out
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvadi::testing {

// One event as the service published it.
struct PublishedEvent {
    std::string region;
    std::int64_t seq = 0;
    std::string envelope;   // the exact signed bytes
    std::string wrapper{};  // {"k", "e", "s"} as served when no fault applies
    std::string key_id{};
    std::chrono::system_clock::time_point published{};
};

class EventLog {
  public:
    using Clock = std::chrono::steady_clock;

    void add(PublishedEvent event);
    std::vector<PublishedEvent> events(std::string_view region) const;
    // When the region's newest event was published; std::nullopt when it has none.
    std::optional<std::chrono::system_clock::time_point> last_published(
        std::string_view region) const;

    // The region's event at position `index` once there is one. Returns std::nullopt at
    // `deadline`, at a wake-up (poke) and once stopped, so that the caller can look again at
    // what changed.
    std::optional<PublishedEvent> wait_next(std::string_view region, std::size_t index,
                                            Clock::time_point deadline);
    // Wakes every waiting stream, to look at the faults again.
    void poke();
    void stop();
    bool stopped() const;

  private:
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::map<std::string, std::vector<PublishedEvent>, std::less<>> by_region_;
    std::uint64_t version_ = 0;  // moves at every add and poke
    bool stopped_ = false;
};

}  // namespace calvadi::testing
