/*
 * Builds an alert manager with its queue-depth pair enabled and hands out copies of the settings;
 * each setting has its own shared mutex, so readers don't block one another.
 */
#include "lane/alerts.h"

#include <limits>
#include <mutex>

namespace zelvor::lane {

std::shared_ptr<AlertManager> AlertManager::with_queue_depth_alerts(std::size_t lower, std::size_t higher) {
    auto manager = std::make_shared<AlertManager>();
    // Set without locking, since no other thread holds the manager yet.
    manager->depth_ = {lower, higher, true};
    double largest = std::numeric_limits<double>::max();
    manager->second_ = {largest, largest, false};
    return manager;
}

QueueDepthAlertSetting AlertManager::queue_depth() const {
    std::shared_lock lock(depth_mutex_);
    return depth_;
}

ThresholdAlertSetting AlertManager::second_threshold() const {
    std::shared_lock lock(second_mutex_);
    return second_;
}

std::size_t AlertManager::callback_count() const {
    std::shared_lock lock(callbacks_mutex_);
    return callbacks_.size();
}

}  // namespace zelvor::lane
