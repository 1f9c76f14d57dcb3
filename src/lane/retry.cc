/*
 * Turns a retry number into a waiting time that grows exponentially and is capped, guarding each
 * numeric conversion against overflow.
 */
#include "lane/retry.h"

#include <cmath>
#include <limits>

namespace zelvor::lane {

std::chrono::nanoseconds RetryPolicy::delay_for_attempt(std::uint32_t attempt) const {
    if (attempt == 0 || max_retries == 0) return std::chrono::nanoseconds::zero();
    double base = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(initial_delay).count());
    // With the defaults, attempt 3 gives 2^2 * 100 = 400 ms; attempt 10 gives 51200 ms, which the
    // cap cuts to 30 s.
    double ms = std::pow(multiplier, static_cast<double>(attempt) - 1.0) * base;
    std::uint64_t whole = 0;
    // NaN arises when an infinite power meets a zero base.
    if (std::isnan(ms) || ms <= 0.0) {
        whole = 0;
    } else if (ms >= 18446744073709551615.0) {
        whole = std::numeric_limits<std::uint64_t>::max();
    } else {
        whole = static_cast<std::uint64_t>(ms);
    }
    // A count beyond what a nanosecond duration holds is certainly above the cap.
    constexpr std::uint64_t kMaxMillis =
        static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000);
    if (whole > kMaxMillis) return max_delay;
    std::chrono::nanoseconds delay = std::chrono::milliseconds(whole);
    return delay < max_delay ? delay : max_delay;
}

}  // namespace zelvor::lane
