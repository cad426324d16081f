/*
 * Keeps each region's published events under one mutex and wakes stream writers through one
 * condition variable. add, poke and stop change state under the lock and notify all waiters only
 * after releasing it. add and poke also bump version_, so a waiter in wait_next returns as soon as
 * anything moves, even an add to another region. events returns a copy of the vector, so callers
 * read it outside the lock.
 */
#include "support/signed_alert_service/event_log.h"

namespace calvadi::testing {

void EventLog::add(PublishedEvent event) {
    {
        std::lock_guard lock(mutex_);
        auto& events = by_region_[event.region];
        events.push_back(std::move(event));
        ++version_;
    }
    changed_.notify_all();
}

std::vector<PublishedEvent> EventLog::events(std::string_view region) const {
    std::lock_guard lock(mutex_);
    const auto found = by_region_.find(region);
    return found == by_region_.end() ? std::vector<PublishedEvent>{} : found->second;
}

std::optional<std::chrono::system_clock::time_point> EventLog::last_published(
    std::string_view region) const {
    std::lock_guard lock(mutex_);
    const auto found = by_region_.find(region);
    if (found == by_region_.end() || found->second.empty()) return std::nullopt;
    return found->second.back().published;
}

std::optional<PublishedEvent> EventLog::wait_next(std::string_view region, std::size_t index,
                                                  Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const auto at = [&]() -> const PublishedEvent* {
        const auto found = by_region_.find(region);
        if (found == by_region_.end() || found->second.size() <= index) return nullptr;
        return &found->second[index];
    };
    // The version is recorded before waiting so that any add or poke after this point ends the
    // wait; the predicate also ends it at once when the slot is already filled, e.g. index 2 with
    // three events stored.
    const std::uint64_t seen = version_;
    changed_.wait_until(lock, deadline, [&] { return stopped_ || version_ != seen || at(); });
    // stop wins even when the event exists; a poke, or a time-out with nothing at index, also
    // gives std::nullopt.
    if (stopped_ || !at()) return std::nullopt;
    return *at();
}

void EventLog::poke() {
    {
        std::lock_guard lock(mutex_);
        ++version_;
    }
    changed_.notify_all();
}

void EventLog::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

bool EventLog::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

}  // namespace calvadi::testing
