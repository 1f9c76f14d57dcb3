// lane — deadline-based priority boost: a lane's effective priority falls (is served earlier) as the
// command at its front nears a deadline counted from its submission.
#pragma once
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/util/clock.h"

namespace zelvor::lane {

struct PriorityBoostConfig {
    // (threshold of remaining time, boost), kept sorted by threshold, largest first.
    std::vector<std::pair<std::chrono::nanoseconds, std::uint8_t>> boosts;
    std::chrono::nanoseconds deadline{0};
    bool enabled = false;

    // Adds an entry and keeps the order (stable: equal thresholds stay in the order added).
    PriorityBoostConfig with_boost(std::chrono::nanoseconds threshold, std::uint8_t boost) &&;
    // Boosts 1, 2, 3, 4 once 75 %, 50 %, 25 %, 10 % of the deadline remain.
    static PriorityBoostConfig standard(std::chrono::nanoseconds deadline);
};

class PriorityBooster {
public:
    explicit PriorityBooster(PriorityBoostConfig config) : config_(std::move(config)) {}

    // base minus the boost of the tightest threshold reached (not below 0); 0 once the deadline passed.
    std::uint8_t calculate_priority(std::uint8_t base, base::util::UtcTime submitted_at) const {
        return calculate_priority_at(base, submitted_at, base::util::utc_now());
    }
    std::uint8_t calculate_priority_at(std::uint8_t base, base::util::UtcTime submitted_at,
                                       base::util::UtcTime now) const;

    const PriorityBoostConfig& config() const { return config_; }

private:
    PriorityBoostConfig config_;
};

}  // namespace zelvor::lane
