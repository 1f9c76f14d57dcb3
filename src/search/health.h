// search — engine health: an engine that fails `max_failures` times in a row is suspended for a while.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "search/types.h"

namespace zelvor::search {

class HealthMonitor {
public:
    using Clock = std::chrono::steady_clock;

    explicit HealthMonitor(SearchHealthConfig config = {});

    // False while the engine is suspended. A suspension that has run out clears the failure count,
    // so the engine gets a fresh run of `max_failures` tries.
    bool is_available(const std::string& engine, Clock::time_point now = Clock::now());
    void record_success(const std::string& engine);
    void record_failure(const std::string& engine, Clock::time_point now = Clock::now());
    std::uint32_t consecutive_failures(const std::string& engine) const;

private:
    struct State {
        std::uint32_t failures = 0;
        std::optional<Clock::time_point> suspended_until;
    };
    SearchHealthConfig config_;
    mutable std::mutex mutex_;
    std::map<std::string, State> states_;
};

}  // namespace zelvor::search
