/*
 * Each topic is a shared queue made on first use by `queue`, so publish, consume, drain and
 * keep_last create an unknown topic while depth only looks. The map lock is held just long enough
 * to find or make a queue; each operation then locks only that queue, so a consumer blocked on one
 * topic never holds up another. A queue handed out before `remove` stays alive for whoever still
 * holds its shared pointer.
 */
#include "research/broker.h"

#include <chrono>

namespace calvadi::research {

std::shared_ptr<InProcessBroker::Queue> InProcessBroker::queue(const std::string& topic) {
    std::lock_guard lock(topics_mutex_);
    // A new name gets a null entry here, which the next line fills, so two racing callers end up
    // with the same queue.
    std::shared_ptr<Queue>& found = topics_[topic];
    if (!found) found = std::make_shared<Queue>();
    return found;
}

void InProcessBroker::publish(const std::string& topic, BrokerItem item) {
    const std::shared_ptr<Queue> q = queue(topic);
    {
        std::lock_guard lock(q->mutex);
        q->items.push_back(std::move(item));
        // With a bound the newest item always goes in and the oldest falls out: bound 2 holding a,
        // b, publishing c leaves b, c.
        if (q->bound != 0 && q->items.size() > q->bound) q->items.pop_front();
    }
    q->ready.notify_one();
}

std::optional<BrokerItem> InProcessBroker::consume(const std::string& topic,
                                                   std::optional<double> timeout_s) {
    const std::shared_ptr<Queue> q = queue(topic);
    std::unique_lock lock(q->mutex);
    const auto has_item = [&] { return !q->items.empty(); };
    if (!timeout_s) {
        q->ready.wait(lock, has_item);
    } else {
        // A negative timeout counts as zero, so the call returns at once unless an item is already
        // queued.
        const auto wait = std::chrono::duration<double>(*timeout_s > 0 ? *timeout_s : 0);
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
        // With the predicate, spurious wakeups wait again; false only means the deadline passed
        // with the queue still empty.
        if (!q->ready.wait_until(lock, until, has_item)) return std::nullopt;
    }
    BrokerItem item = std::move(q->items.front());
    q->items.pop_front();
    return item;
}

std::vector<BrokerItem> InProcessBroker::drain(const std::string& topic) {
    const std::shared_ptr<Queue> q = queue(topic);
    std::lock_guard lock(q->mutex);
    std::vector<BrokerItem> items;
    items.reserve(q->items.size());
    for (BrokerItem& item : q->items) items.push_back(std::move(item));
    q->items.clear();
    return items;
}

void InProcessBroker::remove(const std::string& topic) {
    std::lock_guard lock(topics_mutex_);
    topics_.erase(topic);
}

void InProcessBroker::keep_last(const std::string& topic, std::size_t count) {
    const std::shared_ptr<Queue> q = queue(topic);
    std::lock_guard lock(q->mutex);
    // Setting the bound also trims what is queued now, oldest first; a count of 0 lifts the bound
    // and trims nothing.
    q->bound = count;
    while (count != 0 && q->items.size() > count) q->items.pop_front();
}

std::vector<std::string> InProcessBroker::topics() const {
    std::lock_guard lock(topics_mutex_);
    std::vector<std::string> names;
    for (const auto& entry : topics_) names.push_back(entry.first);
    return names;
}

std::size_t InProcessBroker::depth(const std::string& topic) const {
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(topics_mutex_);
        const auto found = topics_.find(topic);
        // An unknown topic is not created here, so asking its depth leaves topics() unchanged.
        if (found == topics_.end()) return 0;
        queue = found->second;
    }
    std::lock_guard lock(queue->mutex);
    return queue->items.size();
}

}  // namespace calvadi::research
