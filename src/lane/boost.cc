/*
 * Turns the time left until a command's deadline into a lower, more urgent priority number. The
 * config keeps its thresholds sorted from largest to smallest, and the booster's scan relies on
 * that order to end on the tightest one reached.
 */
#include "lane/boost.h"

#include <algorithm>

namespace zelvor::lane {

PriorityBoostConfig PriorityBoostConfig::with_boost(std::chrono::nanoseconds threshold, std::uint8_t boost) && {
    boosts.emplace_back(threshold, boost);
    std::stable_sort(boosts.begin(), boosts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return std::move(*this);
}

PriorityBoostConfig PriorityBoostConfig::standard(std::chrono::nanoseconds deadline) {
    PriorityBoostConfig config;
    config.enabled = true;
    config.deadline = deadline;
    double seconds = std::chrono::duration<double>(deadline).count();
    auto part = [seconds](double factor) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds * factor));
    };
    return std::move(config)
        .with_boost(part(0.75), 1)
        .with_boost(part(0.5), 2)
        .with_boost(part(0.25), 3)
        .with_boost(part(0.1), 4);
}

std::uint8_t PriorityBooster::calculate_priority_at(std::uint8_t base, base::util::UtcTime submitted_at,
                                                    base::util::UtcTime now) const {
    if (!config_.enabled) return base;
    // Remaining time without overflowing: (submitted_at - now) + deadline, each step in range.
    auto waited = now - submitted_at;
    auto remaining = config_.deadline - waited;
    if (waited < std::chrono::nanoseconds::zero() && remaining < config_.deadline) {
        remaining = std::chrono::nanoseconds::max();  // a clock that went back: nothing is due
    }
    // Tested before the empty-table case, so a missed deadline gives 0 even when no boosts are
    // configured.
    if (remaining <= std::chrono::nanoseconds::zero()) return 0;
    if (config_.boosts.empty()) return base;
    auto r = std::chrono::duration_cast<std::chrono::milliseconds>(remaining);
    std::uint8_t boost = 0;
    // The last match wins. With the standard table and a 100 s deadline, 20 s left matches 75, 50
    // and 25 but not 10, so the boost is 3 and base 5 becomes 2.
    for (const auto& [threshold, value] : config_.boosts) {
        if (r <= threshold) boost = value;
    }
    // Compared first because the narrowed difference would wrap: base 2 with boost 3 would become
    // 255.
    return boost >= base ? 0 : static_cast<std::uint8_t>(base - boost);
}

}  // namespace zelvor::lane
