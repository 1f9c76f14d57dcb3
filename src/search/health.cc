/*
 * Tracks consecutive failures per engine name and suspends an engine once they reach the limit.
 * Callers ask is_available before a search and report the outcome afterwards; one mutex guards the
 * shared map.
 */
#include "search/health.h"

namespace zelvor::search {

HealthMonitor::HealthMonitor(SearchHealthConfig config) : config_(config) {}

bool HealthMonitor::is_available(const std::string& engine, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(engine);
    if (it == states_.end() || !it->second.suspended_until) return true;
    if (now < *it->second.suspended_until) return false;
    it->second = State{};
    return true;
}

void HealthMonitor::record_success(const std::string& engine) {
    std::lock_guard lock(mutex_);
    // A success also lifts a suspension that is still running.
    states_[engine] = State{};
}

void HealthMonitor::record_failure(const std::string& engine, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    State& state = states_[engine];
    ++state.failures;
    // max_failures 0 would suspend on nothing; treat it as 1.
    std::uint32_t limit = config_.max_failures == 0 ? 1 : config_.max_failures;
    // With a limit of 3, the third failure suspends; a fourth reported before the count is cleared
    // moves the end later.
    if (state.failures >= limit) state.suspended_until = now + std::chrono::seconds(config_.suspend_seconds);
}

std::uint32_t HealthMonitor::consecutive_failures(const std::string& engine) const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(engine);
    return it == states_.end() ? 0 : it->second.failures;
}

}  // namespace zelvor::search
