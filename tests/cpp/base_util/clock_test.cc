/*
 * Checks the conversions between UtcTime, a signed 64-bit count of nanoseconds since 1970, and RFC
 * 3339 text or Unix seconds and milliseconds, and then the clocks themselves. Formatting is
 * compared with fixed texts and with by_gmtime, which builds the same text from the C library's
 * calendar, and the results are parsed back to the same count. Times before 1970 and the two ends
 * of the 64-bit range recur throughout, because rounding and overflow go wrong there first. Clock
 * readings differ from run to run, so they are only compared within bounds or with each other.
 */
#include "base/util/clock.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelvor::base::util {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t k2026 = 1767323045000000000;  // 2026-01-02T03:04:05Z
// The ends of the span a 64-bit nanosecond count can hold, from September 1677 to April 2262.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

UtcTime at(std::int64_t ns) { return UtcTime(nanoseconds(ns)); }

TEST(Rfc3339, FormatsUtcWithTheShortestExactFraction) {
    struct Case {
        std::int64_t ns;
        std::string_view text;
    };
    // The fraction has 0, 3, 6 or 9 digits, the fewest of these that lose nothing: half a second
    // is .500, not .5, and 123'456'000 ns gives .123456. Before 1970 the fraction still counts
    // forward from the whole second below, so -500'000'000 is 23:59:59 plus .500.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {k2026, "2026-01-02T03:04:05Z"},
        {k2026 + 500'000'000, "2026-01-02T03:04:05.500Z"},
        {k2026 + 1'000'000, "2026-01-02T03:04:05.001Z"},
        {k2026 + 123'456'000, "2026-01-02T03:04:05.123456Z"},
        {k2026 + 1'000, "2026-01-02T03:04:05.000001Z"},
        {k2026 + 123'456'789, "2026-01-02T03:04:05.123456789Z"},
        {k2026 + 1, "2026-01-02T03:04:05.000000001Z"},
        {1709208000000000000, "2024-02-29T12:00:00Z"},
        {951868800000000000 - 1, "2000-02-29T23:59:59.999999999Z"},
        {-500'000'000, "1969-12-31T23:59:59.500Z"},
        {-1, "1969-12-31T23:59:59.999999999Z"},
        {kMin, "1677-09-21T00:12:43.145224192Z"},
        {kMax, "2262-04-11T23:47:16.854775807Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_rfc3339(at(c.ns)), c.text);
        auto back = parse_rfc3339(c.text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->time_since_epoch().count(), c.ns);
    }
}

// The C library's calendar, as a second opinion on every field of the text.
std::string by_gmtime(std::int64_t ns) {
    // Integer division rounds towards zero, which for times before 1970 gives a negative
    // remainder; the step below moves it into the second before. For -1 the division gives 0 and
    // -1, which become second -1 and 999'999'999 ns, that is 23:59:59.999999999 on 1969-12-31.
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t nanos = ns % 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --seconds;
    }
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(text, static_cast<std::size_t>(n));
    if (nanos % 1'000'000'000 != 0) {
        // The coarser unit is tried first: a multiple of 1'000'000 is also one of 1'000 and would
        // otherwise get six digits. The zero padding matters as well, as 7'000'000 ns has to read
        // .007.
        if (nanos % 1'000'000 == 0) {
            n = std::snprintf(text, sizeof text, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        } else if (nanos % 1'000 == 0) {
            n = std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(nanos / 1'000));
        } else {
            n = std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(nanos));
        }
        out.append(text, static_cast<std::size_t>(n));
    }
    return out + "Z";
}

TEST(Rfc3339, EveryFieldMatchesTheCalendarAcrossTheSpan) {
    // Times spread over the whole span (every year, month and day boundary is crossed many times),
    // each with no fraction, a millisecond one, a microsecond one and a nanosecond one.
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < 20'000; ++i) {
        // A linear congruential step from a fixed seed: the unsigned product wraps by definition,
        // and the same times come up on every run, so a failure can be repeated.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift clears the top bit, so the cast cannot give a negative number. The remainder
        // lies in 0 to 18'399'999'999, and the subtraction centres it on 1970. At most 9.2 billion
        // seconds either way become 9.2e18 ns, just inside the 64-bit limit of about 9.223e18.
        const std::int64_t second = static_cast<std::int64_t>(x >> 1) % (9'200'000'000LL * 2) - 9'200'000'000LL;
        const std::int64_t base = second * 1'000'000'000;
        // The fractions are never negative and are added to a whole second, so they count forward
        // before 1970 too. The last one is arbitrary and mostly needs nine digits.
        const std::int64_t fractions[] = {0, 7'000'000, 123'456'000, 999'999'999, static_cast<std::int64_t>(x % 1'000'000'000)};
        for (std::int64_t fraction : fractions) {
            const std::int64_t ns = base + fraction;
            const std::string text = format_rfc3339(at(ns));
            // ASSERT ends the test at the first mismatch, where EXPECT could print up to a hundred
            // thousand of them.
            ASSERT_EQ(text, by_gmtime(ns)) << ns;
            auto back = parse_rfc3339(text);
            ASSERT_TRUE(back) << text;
            ASSERT_EQ(back->time_since_epoch().count(), ns) << text;
        }
    }
    // Each side of midnight and of a year's end.
    for (std::int64_t ns : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1'767'225'599'999'999'999},
                            std::int64_t{1'767'225'600'000'000'000}, kMin, kMax}) {
        // 1'767'225'600 s is the start of 2026, and the value before it is one nanosecond earlier,
        // still in 2025.
        EXPECT_EQ(format_rfc3339(at(ns)), by_gmtime(ns)) << ns;
    }
}

TEST(Rfc3339, ParsesOffsetsAndVariantsToUtc) {
    struct Case {
        std::string_view text;
        std::int64_t ns;
    };
    // An offset is subtracted to reach UTC, which can change the date: 21:34:05-05:30 on the 1st
    // is 03:04:05 on the 2nd, and 03:03:05+23:59 on the 3rd is the same moment. Fraction digits
    // count from the left, so .5 is 500'000'000 ns and .05 is 50'000'000.
    const Case cases[] = {
        {"2026-01-02T03:04:05Z", k2026},
        {"2026-01-02t03:04:05z", k2026},
        {"2026-01-02 03:04:05Z", k2026},
        {"2026-01-02T11:04:05+08:00", k2026},
        {"2026-01-01T21:34:05-05:30", k2026},
        {"2026-01-02T03:04:05+00:00", k2026},
        {"2026-01-02T03:04:05-00:00", k2026},
        {"2026-01-03T03:03:05+23:59", k2026},
        {"2026-01-02T03:04:05.5Z", k2026 + 500'000'000},
        {"2026-01-02T03:04:05.05Z", k2026 + 50'000'000},
        {"2026-01-02T03:04:05.123456789Z", k2026 + 123'456'789},
        {"2026-01-02T03:04:05.000000001+00:00", k2026 + 1},
        {"2026-01-02T11:04:05.25+08:00", k2026 + 250'000'000},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59.999999999Z", -1},
        {"1970-01-01T01:00:00+01:00", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_rfc3339(c.text);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->time_since_epoch().count(), c.ns);
    }
}

TEST(Rfc3339, RefusesBadInputNamingTheReason) {
    struct Case {
        std::string_view text;
        std::string_view reason;
    };
    // Each text has one reason it must be refused for, from the layout through the ranges of the
    // fields to the span. The last two rows lie one nanosecond outside kMin and kMax, whose own
    // texts parse in the test above. Second 60 is refused even at the end of a year, where a leap
    // second could fall.
    const Case cases[] = {
        {"", "expected a date as YYYY-MM-DD"},
        {"2026-01-02", "expected \"T\" between the date and the time"},
        {"2026-1-02T03:04:05Z", "expected a date as YYYY-MM-DD"},
        {"2026/01/02T03:04:05Z", "expected a date as YYYY-MM-DD"},
        {"2026-01-02_03:04:05Z", "expected \"T\" between the date and the time"},
        {"2026-01-02T03:04Z", "expected a time as hh:mm:ss"},
        {"2026-01-02T03:04:05", "expected \"Z\" or an offset such as +08:00"},
        {"2026-01-02T03:04:05+0800", "expected \"Z\" or an offset such as +08:00"},
        {"2026-01-02T03:04:05+8:00", "expected \"Z\" or an offset such as +08:00"},
        {"2026-01-02T03:04:05 Z", "expected \"Z\" or an offset such as +08:00"},
        {"2026-01-02T03:04:05.Z", "expected digits after the decimal point"},
        {"2026-01-02T03:04:05.1234567891Z", "more than 9 fraction digits"},
        {"2026-01-02T03:04:05ZZ", "unexpected text after the date-time"},
        {"2026-01-02T03:04:05Z ", "unexpected text after the date-time"},
        {" 2026-01-02T03:04:05Z", "expected a date as YYYY-MM-DD"},
        {"2026-13-02T03:04:05Z", "month out of range"},
        {"2026-00-02T03:04:05Z", "month out of range"},
        {"2026-02-29T03:04:05Z", "day out of range for the month"},
        {"2024-04-31T03:04:05Z", "day out of range for the month"},
        {"2026-01-00T03:04:05Z", "day out of range for the month"},
        {"2026-01-02T24:00:00Z", "hour out of range"},
        {"2026-01-02T03:60:05Z", "minute out of range"},
        {"2026-12-31T23:59:60Z", "second out of range"},
        {"2026-01-02T03:04:05+24:00", "offset out of range"},
        {"2026-01-02T03:04:05+08:60", "offset out of range"},
        {"9999-12-31T23:59:59Z", "outside the supported range 1677-09-21 to 2262-04-11"},
        {"1677-09-21T00:12:43.145224191Z", "outside the supported range 1677-09-21 to 2262-04-11"},
        {"2262-04-11T23:47:16.854775808Z", "outside the supported range 1677-09-21 to 2262-04-11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_rfc3339(c.text);
        // The streamed part is evaluated only when the assertion fails, which is when got holds a
        // time that can be formatted.
        ASSERT_FALSE(got) << format_rfc3339(*got);
        // These texts are short enough to be quoted in full; a long one is cut, as the next test
        // shows.
        EXPECT_EQ(got.error().message(),
                  "invalid RFC 3339 date-time \"" + std::string(c.text) + "\": " + std::string(c.reason));
        EXPECT_EQ(got.error().kind(), ErrorKind::invalid_input);
    }
}

TEST(Rfc3339, ErrorQuotesOnlyAShortPrefixOfLongInput) {
    const std::string junk(5000, 'x');
    auto got = parse_rfc3339(junk);
    ASSERT_FALSE(got);
    // The limit covers the whole message, so the 5000 characters of input cannot find their way
    // into it.
    EXPECT_LT(got.error().message().size(), 200u);
    EXPECT_NE(got.error().message().find("xxx...\""), std::string::npos);
}

TEST(UnixTime, RoundsTowardsThePast) {
    struct Case {
        std::int64_t ns;
        std::int64_t seconds;
        std::int64_t millis;
    };
    // Values are rounded down, not towards zero. -1'000'001 ns is a little more than one
    // millisecond before 1970 and gives -2 ms, while exactly -1'000'000 gives -1; both are second
    // -1.
    const Case cases[] = {
        {0, 0, 0},
        {1'999'999'999, 1, 1999},
        {-1, -1, -1},
        {-1'000'000, -1, -1},
        {-1'000'001, -1, -2},
        {k2026 + 123'456'789, 1767323045, 1767323045123},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(unix_seconds(at(c.ns)), c.seconds);
        EXPECT_EQ(unix_millis(at(c.ns)), c.millis);
    }
}

TEST(UnixTime, ConvertsBackAndClampsToTheSpan) {
    EXPECT_EQ(from_unix_seconds(1767323045).time_since_epoch().count(), k2026);
    EXPECT_EQ(from_unix_millis(1767323045123).time_since_epoch().count(), k2026 + 123'000'000);
    EXPECT_EQ(from_unix_millis(-1).time_since_epoch().count(), -1'000'000);
    // kMax seconds would need a thousand million times more nanoseconds than 64 bits can count, so
    // the result has to stop at the end of the span instead of wrapping round.
    EXPECT_EQ(from_unix_seconds(kMax).time_since_epoch().count(), kMax);
    EXPECT_EQ(from_unix_seconds(kMin).time_since_epoch().count(), kMin);
    EXPECT_EQ(from_unix_millis(kMax).time_since_epoch().count(), kMax);
}

TEST(UtcClock, NowAgreesWithTheSystemClock) {
    const auto before = std::chrono::system_clock::now();
    const UtcTime now = utc_now();
    const std::int64_t millis = unix_millis_now();
    const std::int64_t seconds = unix_seconds_now();
    // Generous bounds: only a wrong epoch or unit could miss them.
    EXPECT_LE(std::chrono::abs(now - before), std::chrono::minutes(1));
    // The readings come from separate calls, so they may differ by the time that passes between
    // them.
    EXPECT_LE(std::abs(millis - unix_millis(now)), 60'000);
    EXPECT_LE(std::abs(seconds - unix_seconds(now)), 60);
    EXPECT_GE(unix_seconds(now), 1'700'000'000);  // later than the end of 2023
}

TEST(Instant, IsMonotonicAndSupportsArithmetic) {
    const Instant a = Instant::now();
    const Instant b = Instant::now();
    // Two readings in a row may be equal, so neither this check nor the next asks for progress.
    EXPECT_LE(a, b);
    EXPECT_GE(b - a, nanoseconds(0));
    EXPECT_GE(a.elapsed(), nanoseconds(0));
    const Instant later = a + std::chrono::seconds(5);
    // These hold exactly, since both instants derive from the one reading a and the clock is not
    // read again.
    EXPECT_EQ(later - a, std::chrono::seconds(5));
    EXPECT_EQ(later - std::chrono::seconds(5), a);
    EXPECT_GT(later, a);
}

}  // namespace
}  // namespace zelvor::base::util
