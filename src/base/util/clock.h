// base/util — wall-clock time in UTC with RFC 3339 text, Unix times, and a monotonic Instant.
// Not here: durations as text (duration.h), timers and sleeping (base/rt).
// Uses: base/error only.
//
// UtcTime counts nanoseconds since the Unix epoch in 64 bits, so it spans 1677-09-21 to
// 2262-04-11; date-times outside that span are refused when parsed.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace zelvor::base::util {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

// Whole seconds / milliseconds since the epoch, rounded down (towards the past).
std::int64_t unix_seconds(UtcTime t);
std::int64_t unix_millis(UtcTime t);
std::int64_t unix_seconds_now();
std::int64_t unix_millis_now();

// Clamped to UtcTime's span.
UtcTime from_unix_seconds(std::int64_t seconds);
UtcTime from_unix_millis(std::int64_t millis);

// "2026-01-02T03:04:05Z"; a fraction only when not zero, with 3, 6 or 9 digits, the fewest of
// these that hold it exactly ("...05.500Z", "...05.123456Z", "...05.123456789Z").
std::string format_rfc3339(UtcTime t);

// Any RFC 3339 date-time: "Z" or a numeric offset ("+08:00", "-05:30"), converted to UTC.
// Also accepted: lower-case "t" and "z", a blank in place of "T", a fraction of 1 to 9 digits.
// Refused, with an error naming the reason: anything else, impossible dates and times (a leap
// second included), and times outside UtcTime's span.
Result<UtcTime> parse_rfc3339(std::string_view text);

// A point on the monotonic clock, for measuring elapsed time; never goes backwards.
class Instant {
public:
    using Clock = std::chrono::steady_clock;

    Instant() = default;
    explicit Instant(Clock::time_point at) : at_(at) {}
    static Instant now() { return Instant(Clock::now()); }

    Clock::time_point time_point() const { return at_; }
    std::chrono::nanoseconds elapsed() const { return now() - *this; }

    friend std::chrono::nanoseconds operator-(Instant a, Instant b) { return a.at_ - b.at_; }
    friend Instant operator+(Instant a, std::chrono::nanoseconds d) { return Instant(a.at_ + d); }
    friend Instant operator-(Instant a, std::chrono::nanoseconds d) { return Instant(a.at_ - d); }
    friend auto operator<=>(Instant, Instant) = default;

private:
    Clock::time_point at_{};
};

}  // namespace zelvor::base::util
