// The queue layer under the research worker pool: named first-in first-out topics that carry
// jobs, results and dead letters by move. `InProcessBroker` is the only implementation; the
// interface keeps the pool free of how the queues are kept.
//
//   broker.publish("task.exec", Job{...});
//   std::optional<BrokerItem> next = broker.consume("task.exec");          // blocks
//   std::optional<BrokerItem> maybe = broker.consume(topic, 0.5);          // nullopt after 0.5 s
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "research/pool_envelope.h"

namespace calvadi::research {

using BrokerItem = std::variant<Job, JobResult, DeadLetter>;

class Broker {
  public:
    virtual ~Broker() = default;

    virtual void publish(const std::string& topic, BrokerItem item) = 0;
    // The next item, waiting for one; nullopt when `timeout_s` (when given) passes first.
    virtual std::optional<BrokerItem> consume(const std::string& topic,
                                              std::optional<double> timeout_s = std::nullopt) = 0;
    // Every item queued now, without waiting.
    virtual std::vector<BrokerItem> drain(const std::string& topic) = 0;
    // Forgets a topic and what it holds (a finished batch's result topic).
    virtual void remove(const std::string& topic) = 0;
    // From now on the topic holds at most `count` items; a publish past it drops the oldest.
    virtual void keep_last(const std::string& topic, std::size_t count) = 0;
    virtual std::vector<std::string> topics() const = 0;
    // How many items the topic holds now; 0 for a topic never used.
    virtual std::size_t depth(const std::string& topic) const = 0;
};

class InProcessBroker final : public Broker {
  public:
    void publish(const std::string& topic, BrokerItem item) override;
    std::optional<BrokerItem> consume(const std::string& topic,
                                      std::optional<double> timeout_s = std::nullopt) override;
    std::vector<BrokerItem> drain(const std::string& topic) override;
    void remove(const std::string& topic) override;
    void keep_last(const std::string& topic, std::size_t count) override;
    std::vector<std::string> topics() const override;
    std::size_t depth(const std::string& topic) const override;

  private:
    struct Queue {
        std::mutex mutex;  // guards `items` and `bound`
        std::condition_variable ready;
        std::deque<BrokerItem> items;
        std::size_t bound = 0;  // 0: unbounded
    };

    std::shared_ptr<Queue> queue(const std::string& topic);

    mutable std::mutex topics_mutex_;  // guards `topics_`
    std::map<std::string, std::shared_ptr<Queue>> topics_;
};

}  // namespace calvadi::research
