// lane — the retry policy: how long a failed command waits before it is tried again.
#pragma once
#include <chrono>
#include <cstdint>

namespace zelvor::lane {

struct RetryPolicy {
    std::uint32_t max_retries = 3;  // retries after the first attempt; 0 = never retry
    std::chrono::nanoseconds initial_delay = std::chrono::milliseconds(100);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(30);
    double multiplier = 2.0;  // 1.0 gives a fixed delay

    // The delay before retry `attempt` (1 = first retry): initial_delay in whole milliseconds times
    // multiplier^(attempt-1), capped at max_delay; zero for attempt 0 or a policy without retries.
    std::chrono::nanoseconds delay_for_attempt(std::uint32_t attempt) const;
};

}  // namespace zelvor::lane
