// Lane errors, retry delays, rate limiters and priority boosts.
#include <chrono>

#include <gtest/gtest.h>

#include "lane/boost.h"
#include "lane/error.h"
#include "lane/ratelimit.h"
#include "lane/retry.h"

namespace zelvor::lane {
namespace {

using namespace std::chrono_literals;

// Feeds chosen times, attempt numbers and wait spans to the error, retry, rate-limit and boost
// types and compares exact results, so hardly any check depends on how fast the test runs. The
// limiters carry state from one call to the next, which makes the order of calls inside their
// tests part of the expectation. Retry delays and boosted priorities are computed from the
// arguments and the configuration alone. Errors go out to the general error type and back again.
TEST(LaneErrorTest, DisplayAndDebugTexts) {
    struct Case {
        LaneError error;
        std::string display;
        std::string debug;
    };
    const Case cases[] = {
        {LaneError::lane_not_found("x"), "Lane not found: x", "LaneNotFound(\"x\")"},
        {LaneError::queue_error("q"), "Queue error: q", "QueueError(\"q\")"},
        {LaneError::config_error("c"), "Configuration error: c", "ConfigError(\"c\")"},
        {LaneError::command_error("boom"), "Command execution error: boom", "CommandError(\"boom\")"},
        {LaneError::timeout(60s), "Command timed out after 60s", "Timeout(60s)"},
        {LaneError::timeout(1500ms), "Command timed out after 1.5s", "Timeout(1.5s)"},
        {LaneError::timeout(100ms), "Command timed out after 100ms", "Timeout(100ms)"},
        {LaneError::shutdown_in_progress(), "Queue is shutting down, not accepting new commands", "ShutdownInProgress"},
        {LaneError::other("plain"), "plain", "Other(\"plain\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        base::Error wrapped = c.error.into_error();
        EXPECT_EQ(wrapped.message(), c.display);
        // The lane error must still be recoverable after context is added around it, so callers
        // can test its kind however often it was wrapped.
        EXPECT_EQ(LaneError::from_error(wrapped.context("outer")), c.error);
    }
    // An error that never was a lane error becomes the "other" kind and keeps its text.
    EXPECT_EQ(LaneError::from_error(base::Error("no payload")), LaneError::other("no payload"));
    EXPECT_TRUE(LaneError::timeout(1s).into_error().is_timed_out());
}

TEST(RetryPolicyTest, DelaysGrowAndAreCapped) {
    // Attempt n waits 100 ms times 2 to the power n - 1, at most 30 s. Attempt 10 would give 51.2
    // s and is cut to the cap. The retry count of 3 does not limit which attempts can be asked
    // about.
    RetryPolicy policy{3, 100ms, 30s, 2.0};
    EXPECT_EQ(policy.delay_for_attempt(0), 0ms);
    EXPECT_EQ(policy.delay_for_attempt(1), 100ms);
    EXPECT_EQ(policy.delay_for_attempt(2), 200ms);
    EXPECT_EQ(policy.delay_for_attempt(3), 400ms);
    EXPECT_EQ(policy.delay_for_attempt(10), 30s);
    EXPECT_EQ(policy.delay_for_attempt(4000), 30s);  // the power overflows to infinity: still the cap

    // With no retries allowed there is no delay, where the same settings gave 100 ms above.
    RetryPolicy never{0, 100ms, 30s, 2.0};
    EXPECT_EQ(never.delay_for_attempt(1), 0ms);
    // 500 us doubled would be 1 ms, so the expected 0 means the initial delay is cut to whole
    // milliseconds before it is multiplied.
    RetryPolicy tiny{3, 500us, 30s, 2.0};
    EXPECT_EQ(tiny.delay_for_attempt(2), 0ms);  // whole milliseconds only
    RetryPolicy fixed{3, 250ms, 30s, 1.0};
    EXPECT_EQ(fixed.delay_for_attempt(3), 250ms);
}

TEST(TokenBucketTest, AdmitsCapacityThenOnePerRefillPeriod) {
    // 60 tokens per 60 s earn one token each second. Starting from the bucket's own refill time
    // makes the elapsed time exactly zero for the first 60 calls.
    TokenBucketLimiter bucket({60, 60s});
    base::util::Instant t0 = bucket.last_refill();
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(bucket.try_acquire_at(t0)) << i;
    EXPECT_FALSE(bucket.try_acquire_at(t0));
    // Half a token earned: nothing, and the refill clock stays where it was.
    EXPECT_FALSE(bucket.try_acquire_at(t0 + 500ms));
    EXPECT_EQ(bucket.last_refill(), t0);
    // One full token is due only because the refused call at 500 ms left the refill clock at t0.
    // Had it moved, just half a token would have been earned since.
    EXPECT_TRUE(bucket.try_acquire_at(t0 + 1s));
    EXPECT_FALSE(bucket.try_acquire_at(t0 + 1500ms));
    EXPECT_EQ(bucket.last_refill(), t0 + 1s);
    // A long pause refills only up to the capacity.
    base::util::Instant later = t0 + std::chrono::hours(10);
    // Ten hours would earn 36000 tokens. The loop ends because every call uses the same instant,
    // so nothing is refilled in between.
    int admitted = 0;
    while (bucket.try_acquire_at(later)) ++admitted;
    EXPECT_EQ(admitted, 60);
}

TEST(SlidingWindowTest, ForgetsAdmissionsAtTheCutoff) {
    SlidingWindowLimiter window(2, 1s);
    base::util::Instant t0 = base::util::Instant::now();
    EXPECT_TRUE(window.try_acquire_at(t0));
    EXPECT_TRUE(window.try_acquire_at(t0 + 100ms));
    EXPECT_FALSE(window.try_acquire_at(t0 + 900ms));
    EXPECT_TRUE(window.try_acquire_at(t0 + 1s));  // the first admission is at the cutoff
    // The window now holds the admissions at 100 ms and 1 s, so it is full again.
    EXPECT_FALSE(window.try_acquire_at(t0 + 1s));

    RateLimiter shared = RateLimiter::sliding_window(1, 1h);
    // A copy shares the window with its source: the single permit spent through one is gone for
    // the other.
    RateLimiter copy = shared;
    EXPECT_TRUE(shared.try_acquire());
    EXPECT_FALSE(copy.try_acquire());
}

TEST(PriorityBoostTest, StandardTableLowersPriorityTowardsTheDeadline) {
    PriorityBooster booster(PriorityBoostConfig::standard(300s));
    ASSERT_EQ(booster.config().boosts.size(), 4u);
    EXPECT_EQ(booster.config().boosts.front().first, 225s);
    base::util::UtcTime submitted = base::util::utc_now();
    struct Case {
        std::chrono::milliseconds waited;
        int priority;
    };
    // Thresholds are compared with the time left, not the time waited: after 75 s, 225 s remain,
    // which reaches the first entry and takes 1 off. At 299999 ms the last boost of 4 still
    // applies, and from the deadline on the result is 0.
    const Case cases[] = {{0s, 5}, {74999ms, 5}, {75s, 4}, {150s, 3}, {225s, 2}, {270s, 1}, {299999ms, 1}, {300s, 0}, {1h, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waited.count());
        EXPECT_EQ(booster.calculate_priority_at(5, submitted, submitted + c.waited), c.priority);
    }
    // Base below the boost: 0, never a wrap-around.
    EXPECT_EQ(booster.calculate_priority_at(2, submitted, submitted + 280s), 0);
}

TEST(PriorityBoostTest, DisabledOrEmptyTables) {
    base::util::UtcTime submitted = base::util::utc_now();
    PriorityBoostConfig off = PriorityBoostConfig::standard(10s);
    // Switching boosts off also switches off the drop to 0 at the deadline.
    off.enabled = false;
    EXPECT_EQ(PriorityBooster(off).calculate_priority_at(5, submitted, submitted + 1h), 5);

    // The deadline rule needs no table: the base priority holds until 10 s and then becomes 0.
    PriorityBoostConfig empty;
    empty.enabled = true;
    empty.deadline = 10s;
    EXPECT_EQ(PriorityBooster(empty).calculate_priority_at(5, submitted, submitted + 9s), 5);
    EXPECT_EQ(PriorityBooster(empty).calculate_priority_at(5, submitted, submitted + 10s), 0);

    // Entries are kept with the longest remaining time first, whatever order they are added in.
    PriorityBoostConfig ties = std::move(empty).with_boost(2s, 1).with_boost(5s, 2).with_boost(2s, 3);
    ASSERT_EQ(ties.boosts.size(), 3u);
    EXPECT_EQ(ties.boosts[0].first, 5s);
    EXPECT_EQ(ties.boosts[1].second, 1);  // equal thresholds keep the order they were added in
    EXPECT_EQ(ties.boosts[2].second, 3);
    // Exactly at a threshold counts as reaching it.
    EXPECT_EQ(PriorityBooster(ties).calculate_priority_at(9, submitted, submitted + 5s), 7);
    // 2 s remain, so both 2 s entries match and the boost of 3 applies rather than 1: 9 - 3 = 6.
    EXPECT_EQ(PriorityBooster(ties).calculate_priority_at(9, submitted, submitted + 8s), 6);
}

}  // namespace
}  // namespace zelvor::lane
