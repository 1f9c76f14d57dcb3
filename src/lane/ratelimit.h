// lane — rate limiters: a token bucket and a sliding window; neither ever waits for a permit.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include "base/util/clock.h"

namespace zelvor::lane {

// A lane's rate limit: `capacity` operations per `period`.
struct RateLimit {
    std::uint64_t capacity = 0;
    std::chrono::nanoseconds period{0};
};

class TokenBucketLimiter {
public:
    // Starts full.
    explicit TokenBucketLimiter(RateLimit limit);

    bool try_acquire() { return try_acquire_at(base::util::Instant::now()); }
    // As try_acquire with `now` as the clock's reading (for tests).
    bool try_acquire_at(base::util::Instant now);

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t tokens() const { return tokens_.load(); }
    base::util::Instant last_refill() const;

private:
    std::uint64_t capacity_;
    std::atomic<std::uint64_t> tokens_;
    double refill_rate_;  // tokens per second
    mutable std::mutex refill_mutex_;
    base::util::Instant last_refill_;
};

class SlidingWindowLimiter {
public:
    SlidingWindowLimiter(std::size_t max_requests, std::chrono::nanoseconds window)
        : max_requests_(max_requests), window_(window) {}

    bool try_acquire() { return try_acquire_at(base::util::Instant::now()); }
    bool try_acquire_at(base::util::Instant now);

private:
    std::size_t max_requests_;
    std::chrono::nanoseconds window_;
    std::mutex mutex_;
    std::deque<base::util::Instant> timestamps_;  // admissions, oldest first
};

// One of the two limiter kinds, shared by reference.
class RateLimiter {
public:
    static RateLimiter token_bucket(RateLimit limit) {
        return RateLimiter(std::make_shared<TokenBucketLimiter>(limit));
    }
    static RateLimiter sliding_window(std::size_t max_requests, std::chrono::nanoseconds window) {
        return RateLimiter(std::make_shared<SlidingWindowLimiter>(max_requests, window));
    }

    bool try_acquire() const {
        return std::visit([](const auto& limiter) { return limiter->try_acquire(); }, kind_);
    }

private:
    using Kind = std::variant<std::shared_ptr<TokenBucketLimiter>, std::shared_ptr<SlidingWindowLimiter>>;
    explicit RateLimiter(Kind kind) : kind_(std::move(kind)) {}
    Kind kind_;
};

}  // namespace zelvor::lane
