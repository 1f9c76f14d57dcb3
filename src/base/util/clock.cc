/*
 * Converts between a 64-bit count of nanoseconds since the epoch, Unix seconds or milliseconds,
 * and RFC 3339 text. Division rounds down throughout, so times before 1970 fall into the right
 * second and day. Going from Unix units, values are widened to 128 bits and clamped to the span;
 * the parser widens in the same way but refuses what does not fit. Parsing runs in two stages: a
 * cursor reads the layout from left to right, then the field values are checked and combined.
 */
#include "base/util/clock.h"

#include <limits>

#include <fmt/format.h>

#include "base/util/utf8.h"

namespace zelvor::base::util {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds towards the past where "/" rounds towards zero: for -1 / 1'000'000'000 the quotient is 0
// with remainder -1, the signs differ, and the result becomes -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Takes 128 bits so that callers can multiply any 64-bit count before the limits are applied; the
// narrowing cast is valid only after both comparisons.
UtcTime clamp_from_nanos(__int128 ns) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    if (ns < lo) ns = lo;
    if (ns > hi) ns = hi;
    return UtcTime(nanoseconds(static_cast<std::int64_t>(ns)));
}

// Parses the fixed-layout fields of a date-time left to right.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool done() const { return pos_ == text_.size(); }
    // The '\0' given at the end matches no digit and no separator the parser asks for, so running
    // out of text needs no check of its own.
    char peek() const { return done() ? '\0' : text_[pos_]; }
    // Moves on only after a match, which lets the parser try alternatives such as 'T', 't' and ' '
    // in turn at one position.
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // Exactly `count` ASCII digits as a number.
    bool digits(int count, int& out) {
        // `out` is written only on success, but the position may already have moved by then, so a
        // failed call cannot be retried as something else.
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = peek();
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
            ++pos_;
        }
        out = value;
        return true;
    }
    // Up to `max` digits scaled to nanoseconds; returns how many digits there were.
    int fraction(int max, std::int64_t& nanos) {
        int count = 0;
        std::int64_t value = 0;
        while (peek() >= '0' && peek() <= '9') {
            // Digits beyond `max` are counted but not added: the value stays within 64 bits, and
            // the caller can refuse the text by its count.
            if (count < max) value = value * 10 + (peek() - '0');
            ++count;
            ++pos_;
        }
        // Pads to the full scale: "5" with a `max` of 9 is multiplied by ten eight times and gives
        // 500'000'000.
        for (int i = count; i < max; ++i) value *= 10;
        nanos = value;
        return count;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

Error parse_error(std::string_view text, std::string_view reason) {
    // Quote at most a short prefix: the input may be anything, of any length.
    constexpr std::size_t kShown = 64;
    std::string shown = decode_utf8_lossy(truncate_utf8(text, kShown));
    if (shown.size() < text.size()) shown += "...";
    return Error(fmt::format("invalid RFC 3339 date-time \"{}\": {}", shown, reason),
                 ErrorKind::invalid_input);
}

}  // namespace

UtcTime utc_now() {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::int64_t unix_seconds(UtcTime t) { return floor_div(t.time_since_epoch().count(), kNanosPerSecond); }
std::int64_t unix_millis(UtcTime t) { return floor_div(t.time_since_epoch().count(), 1'000'000); }
std::int64_t unix_seconds_now() { return unix_seconds(utc_now()); }
std::int64_t unix_millis_now() { return unix_millis(utc_now()); }

UtcTime from_unix_seconds(std::int64_t seconds) {
    return clamp_from_nanos(static_cast<__int128>(seconds) * kNanosPerSecond);
}
UtcTime from_unix_millis(std::int64_t millis) {
    return clamp_from_nanos(static_cast<__int128>(millis) * 1'000'000);
}

std::string format_rfc3339(UtcTime t) {
    // Plain integer arithmetic: chrono's floor<days> would overflow near the ends of the span. The
    // digits are written by hand: a stamp goes into every item and line a store writes.
    const std::int64_t ns = t.time_since_epoch().count();
    // For ns = -1 the second is -1 and the remainder is lifted to 999'999'999; the day is then -1
    // and `of_day` 86'399, which prints as 1969-12-31T23:59:59.999999999Z.
    const std::int64_t seconds = floor_div(ns, kNanosPerSecond);
    std::int64_t nanos = ns % kNanosPerSecond;  // seconds * 10^9 itself may not fit
    if (nanos < 0) nanos += kNanosPerSecond;
    const std::int64_t days = floor_div(seconds, kSecondsPerDay);
    const std::int64_t of_day = seconds - days * kSecondsPerDay;
    const std::chrono::year_month_day date{
        std::chrono::sys_days(std::chrono::days(static_cast<int>(days)))};

    // UtcTime's span keeps the year within 1677..2262: always four digits.
    char text[32];
    // The longest text is 30 characters: 19 for date and time, a point, nine digits and "Z".
    char* at = text;
    // Fills a field from its last digit backwards, so leading zeros appear by themselves: put(5,
    // 3) writes "005". A value with more digits than `width` would lose its leading ones.
    auto put = [&at](std::int64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            at[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        at += width;
    };
    put(static_cast<int>(date.year()), 4);
    *at++ = '-';
    put(static_cast<unsigned>(date.month()), 2);
    *at++ = '-';
    put(static_cast<unsigned>(date.day()), 2);
    *at++ = 'T';
    put(of_day / 3600, 2);
    *at++ = ':';
    put(of_day / 60 % 60, 2);
    *at++ = ':';
    put(of_day % 60, 2);
    if (nanos != 0) {
        *at++ = '.';
        // The coarsest unit is tried first, so 500'000'000 prints as ".500" and 123'456'000 as
        // ".123456".
        if (nanos % 1'000'000 == 0) {
            put(nanos / 1'000'000, 3);
        } else if (nanos % 1'000 == 0) {
            put(nanos / 1'000, 6);
        } else {
            put(nanos, 9);
        }
    }
    *at++ = 'Z';
    return std::string(text, at);
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
    Cursor in(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!in.digits(4, year) || !in.take('-') || !in.digits(2, month) || !in.take('-') ||
        !in.digits(2, day)) {
        return parse_error(text, "expected a date as YYYY-MM-DD");
    }
    if (!in.take('T') && !in.take('t') && !in.take(' ')) {
        return parse_error(text, "expected \"T\" between the date and the time");
    }
    if (!in.digits(2, hour) || !in.take(':') || !in.digits(2, minute) || !in.take(':') ||
        !in.digits(2, second)) {
        return parse_error(text, "expected a time as hh:mm:ss");
    }
    std::int64_t nanos = 0;
    if (in.take('.')) {
        const int count = in.fraction(9, nanos);
        if (count == 0) return parse_error(text, "expected digits after the decimal point");
        if (count > 9) return parse_error(text, "more than 9 fraction digits");
    }
    int offset_seconds = 0;
    if (!in.take('Z') && !in.take('z')) {
        // Remembered before take() moves past it, since the sign is needed again once the offset
        // digits are read.
        const char sign = in.peek();
        int offset_hour = 0, offset_minute = 0;
        if ((!in.take('+') && !in.take('-')) || !in.digits(2, offset_hour) || !in.take(':') ||
            !in.digits(2, offset_minute)) {
            return parse_error(text, "expected \"Z\" or an offset such as +08:00");
        }
        if (offset_hour > 23 || offset_minute > 59) return parse_error(text, "offset out of range");
        // "+08:00" gives 28'800 and "-05:30" gives -19'800.
        offset_seconds = (offset_hour * 60 + offset_minute) * 60 * (sign == '-' ? -1 : 1);
    }
    if (!in.done()) return parse_error(text, "unexpected text after the date-time");

    // Building the date checks nothing; ok() judges it afterwards. The month is tested first, so
    // month 13 is not reported as a wrong day.
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.month().ok()) return parse_error(text, "month out of range");
    if (!date.ok()) return parse_error(text, "day out of range for the month");
    if (hour > 23) return parse_error(text, "hour out of range");
    if (minute > 59) return parse_error(text, "minute out of range");
    if (second > 59) return parse_error(text, "second out of range");

    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    // The offset is subtracted to reach UTC: 03:04:05+08:00 on 2 January becomes 19:04:05 on 1
    // January.
    const std::int64_t seconds =
        days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
    // A four-digit year can reach about 2.5 * 10^20 nanoseconds, more than 64 bits hold, so the
    // range is checked on the wide value before narrowing.
    const __int128 total = static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
    if (total < std::numeric_limits<std::int64_t>::min() ||
        total > std::numeric_limits<std::int64_t>::max()) {
        return parse_error(text, "outside the supported range 1677-09-21 to 2262-04-11");
    }
    return UtcTime(nanoseconds(static_cast<std::int64_t>(total)));
}

}  // namespace zelvor::base::util
