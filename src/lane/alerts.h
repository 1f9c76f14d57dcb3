// lane — alert settings of a queue: a queue-depth threshold pair, a second threshold pair and
// callbacks. The queue holds them; nothing evaluates them.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zelvor::lane {

struct Alert {
    std::string lane_id;
    std::string message;
};

using AlertCallback = std::function<void(const Alert&)>;

struct QueueDepthAlertSetting {
    std::size_t lower = 0;
    std::size_t higher = 0;
    bool enabled = false;
};

struct ThresholdAlertSetting {
    double lower = 0;
    double higher = 0;
    bool enabled = false;
};

class AlertManager {
public:
    // Queue-depth alerts on at `lower` and `higher`; the second setting off at the largest double.
    static std::shared_ptr<AlertManager> with_queue_depth_alerts(std::size_t lower, std::size_t higher);

    QueueDepthAlertSetting queue_depth() const;
    ThresholdAlertSetting second_threshold() const;
    std::size_t callback_count() const;

private:
    mutable std::shared_mutex depth_mutex_;
    QueueDepthAlertSetting depth_;
    mutable std::shared_mutex second_mutex_;
    ThresholdAlertSetting second_;
    mutable std::shared_mutex callbacks_mutex_;
    std::vector<AlertCallback> callbacks_;
};

}  // namespace zelvor::lane
