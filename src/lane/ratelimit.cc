/*
 * Admits or refuses operations at once, by two methods. The token bucket first credits the tokens
 * earned since the last refill, under a mutex, then takes one from an atomic count outside it. The
 * sliding window keeps the times of past admissions and counts those still inside the window.
 */
#include "lane/ratelimit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelvor::lane {

TokenBucketLimiter::TokenBucketLimiter(RateLimit limit)
    : capacity_(limit.capacity),
      tokens_(limit.capacity),
      refill_rate_(static_cast<double>(limit.capacity) /
                   std::chrono::duration<double>(limit.period).count()),
      last_refill_(base::util::Instant::now()) {}

base::util::Instant TokenBucketLimiter::last_refill() const {
    std::lock_guard lock(refill_mutex_);
    return last_refill_;
}

bool TokenBucketLimiter::try_acquire_at(base::util::Instant now) {
    {
        std::lock_guard lock(refill_mutex_);
        double elapsed = std::chrono::duration<double>(now - last_refill_).count();
        if (elapsed > 0) {
            double earned = elapsed * refill_rate_;
            std::uint64_t n = 0;
            // Converting a double of 2^64 or more to uint64 is undefined, so such values saturate
            // instead.
            if (earned >= 18446744073709551615.0) {
                n = std::numeric_limits<std::uint64_t>::max();
            } else if (earned > 0) {
                n = static_cast<std::uint64_t>(earned);
            }
            // Whole tokens only: while none is earned the clock keeps accumulating.
            if (n > 0) {
                std::uint64_t current = tokens_.load();
                for (;;) {
                    // Adding at most the free room prevents overflow: with capacity 10, current 8
                    // and n 5, room is 2 and next is 10.
                    std::uint64_t room = capacity_ - std::min(current, capacity_);
                    std::uint64_t next = std::min(current, capacity_) + std::min(n, room);
                    if (tokens_.compare_exchange_weak(current, next)) break;
                }
                last_refill_ = now;
            }
        }
    }
    std::uint64_t current = tokens_.load();
    while (current > 0) {
        // A failed exchange reloads current, so the loop stops at zero and the count cannot wrap.
        if (tokens_.compare_exchange_weak(current, current - 1)) return true;
    }
    return false;
}

bool SlidingWindowLimiter::try_acquire_at(base::util::Instant now) {
    std::lock_guard lock(mutex_);
    base::util::Instant cutoff = now - window_;
    while (!timestamps_.empty() && timestamps_.front() <= cutoff) timestamps_.pop_front();
    // Refusals leave no timestamp, so they use up no room in the window.
    if (timestamps_.size() >= max_requests_) return false;
    timestamps_.push_back(now);
    return true;
}

}  // namespace zelvor::lane
