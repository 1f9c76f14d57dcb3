/*
 * Collects queue settings in a builder, then turns them into a running manager. Each builder step
 * consumes the builder and returns it, and build() moves the parts into a coroutine that creates
 * the queue and registers the lanes before the manager exists. The manager then forwards
 * submissions to the queue and sums lane statuses into statistics; start() is a separate call.
 */
#include "lane/manager.h"

#include "base/log/log.h"
#include "lane/telemetry.h"

namespace zelvor::lane {

QueueManagerBuilder QueueManagerBuilder::with_lane(std::string id, LaneConfig config, std::uint8_t priority) && {
    // Overwrites both the configuration and the priority of an existing id, where emplace would
    // keep the first entry.
    lanes_.insert_or_assign(std::move(id), std::make_pair(std::move(config), priority));
    return std::move(*this);
}

QueueManagerBuilder QueueManagerBuilder::with_dlq(std::size_t max_size) && {
    dlq_size_ = max_size;
    return std::move(*this);
}

QueueManagerBuilder QueueManagerBuilder::with_storage(std::shared_ptr<Storage> storage) && {
    storage_ = std::move(storage);
    return std::move(*this);
}

QueueManagerBuilder QueueManagerBuilder::with_metrics(QueueMetrics metrics) && {
    metrics_ = std::move(metrics);
    return std::move(*this);
}

QueueManagerBuilder QueueManagerBuilder::with_alerts(std::shared_ptr<AlertManager> alerts) && {
    alerts_ = std::move(alerts);
    return std::move(*this);
}

namespace {

// Takes everything by value: the builder that called it may be gone before the task first runs.
rt::Task<QueueManager> build_manager(EventEmitter emitter, std::map<std::string, std::pair<LaneConfig, std::uint8_t>> lanes,
                                     std::optional<std::size_t> dlq_size, std::shared_ptr<Storage> storage,
                                     std::optional<QueueMetrics> metrics, std::shared_ptr<AlertManager> alerts) {
    // The storage pointer is copied, not moved, because each lane below receives the same one.
    std::shared_ptr<CommandQueue> queue = CommandQueue::create(std::move(emitter), dlq_size, storage);
    for (auto& [id, entry] : lanes) {
        // Lanes register one at a time, in ascending id order because they come from a std::map.
        co_await queue->register_lane(Lane::create(id, std::move(entry.first), entry.second, storage));
    }
    co_return QueueManager(std::move(queue), std::move(metrics), std::move(alerts));
}

}  // namespace

rt::Task<QueueManager> QueueManagerBuilder::build() && {
    return build_manager(std::move(emitter_), std::move(lanes_), dlq_size_, std::move(storage_), std::move(metrics_),
                         std::move(alerts_));
}

void QueueManager::start() {
    base::log::info("zelvor_lane::manager", "Starting queue scheduler");
    CommandQueue::start_scheduler(queue_);
}

rt::Task<LaneResult<CommandReceiver>> QueueManager::submit(std::string lane_id, std::shared_ptr<Command> command) {
    // Recorded before the queue answers, and before lane_id is moved away on the next line.
    telemetry::record_submit(lane_id);
    co_return co_await queue_->submit(std::move(lane_id), std::move(command));
}

rt::Task<QueueStats> QueueManager::stats() {
    QueueStats stats;
    // The manager must outlive this task, since queue_ is read again after the wait.
    std::map<std::string, LaneStatus> lanes = co_await queue_->status();
    for (const auto& [id, lane] : lanes) {
        stats.total_pending += lane.pending;
        stats.total_active += lane.active;
    }
    stats.lanes = std::move(lanes);
    // Without a dead-letter queue the count is 0. It is read after the lane statuses, so letters
    // added in between can show up here but not in the lane totals.
    stats.dead_letter_count = queue_->dlq() ? queue_->dlq()->size() : 0;
    co_return stats;
}

}  // namespace zelvor::lane
