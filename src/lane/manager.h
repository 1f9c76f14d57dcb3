// lane — the queue manager: assembles a CommandQueue from lanes, dead-letter queue, storage, metrics
// and alerts, starts its scheduler, takes submissions and reports statistics.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/rt/task.h"
#include "lane/alerts.h"
#include "lane/metrics.h"
#include "lane/queue.h"

namespace zelvor::lane {

using LaneSnapshot = LaneStatus;

struct QueueStats {
    std::map<std::string, LaneSnapshot> lanes;
    std::size_t total_pending = 0;
    std::size_t total_active = 0;
    std::size_t dead_letter_count = 0;
};

class QueueManager {
public:
    QueueManager(std::shared_ptr<CommandQueue> queue, std::optional<QueueMetrics> metrics,
                 std::shared_ptr<AlertManager> alerts)
        : queue_(std::move(queue)), metrics_(std::move(metrics)), alerts_(std::move(alerts)) {}

    // Starts the scheduler; call once (a second call starts a second scheduler).
    void start();
    // Counts the submission in lane telemetry (refused ones too), then queues the command.
    rt::Task<LaneResult<CommandReceiver>> submit(std::string lane_id, std::shared_ptr<Command> command);
    rt::Task<QueueStats> stats();

    const std::shared_ptr<CommandQueue>& queue() const { return queue_; }
    const std::optional<QueueMetrics>& metrics() const { return metrics_; }
    const std::shared_ptr<AlertManager>& alerts() const { return alerts_; }

private:
    std::shared_ptr<CommandQueue> queue_;
    std::optional<QueueMetrics> metrics_;
    std::shared_ptr<AlertManager> alerts_;
};

class QueueManagerBuilder {
public:
    explicit QueueManagerBuilder(EventEmitter emitter) : emitter_(std::move(emitter)) {}

    // A lane id given twice keeps the second configuration.
    QueueManagerBuilder with_lane(std::string id, LaneConfig config, std::uint8_t priority) &&;
    QueueManagerBuilder with_dlq(std::size_t max_size) &&;
    QueueManagerBuilder with_storage(std::shared_ptr<Storage> storage) &&;
    QueueManagerBuilder with_metrics(QueueMetrics metrics) &&;
    QueueManagerBuilder with_alerts(std::shared_ptr<AlertManager> alerts) &&;

    // No step fails.
    rt::Task<QueueManager> build() &&;

private:
    EventEmitter emitter_;
    std::map<std::string, std::pair<LaneConfig, std::uint8_t>> lanes_;
    std::optional<std::size_t> dlq_size_;
    std::shared_ptr<Storage> storage_;
    std::optional<QueueMetrics> metrics_;
    std::shared_ptr<AlertManager> alerts_;
};

}  // namespace zelvor::lane
