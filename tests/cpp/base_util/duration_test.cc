/*
 * Checks the text format_duration gives for a length of time, with fixed cases on both sides of
 * each change of unit and at the two ends of the 64-bit nanosecond range.
 */
#include "base/util/duration.h"

#include <chrono>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

namespace zelvor::base::util {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, UsesTheLargestUnitWithAMinimalFraction) {
    struct Case {
        std::int64_t ns;
        std::string_view text;
    };
    // The unit changes at 1'000, 1'000'000 and 1'000'000'000 ns and stays at seconds from there,
    // so an hour is 3600s. Trailing zeros of the fraction go but inner ones stay: 1'050'000'000
    // gives 1.05s. The smallest value has no positive counterpart in 64 bits, so its sign cannot
    // simply be flipped before formatting.
    const Case cases[] = {
        {0, "0ns"},
        {7, "7ns"},
        {999, "999ns"},
        {1'000, "1µs"},
        {1'500, "1.5µs"},
        {10'000, "10µs"},
        {10'001, "10.001µs"},
        {999'999, "999.999µs"},
        {1'000'000, "1ms"},
        {1'250'000, "1.25ms"},
        {1'500'000, "1.5ms"},
        {1'000'001, "1.000001ms"},
        {150'000'000, "150ms"},
        {999'999'999, "999.999999ms"},
        {1'000'000'000, "1s"},
        {1'500'000'000, "1.5s"},
        {1'050'000'000, "1.05s"},
        {1'000'000'001, "1.000000001s"},
        {4'000'000'000, "4s"},
        {60'000'000'000, "60s"},
        {3'600'000'000'000, "3600s"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036.854775807s"},
        {-1'500'000'000, "-1.5s"},
        {-7, "-7ns"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036.854775808s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.text);
    }
}

TEST(FormatDuration, AcceptsCoarserUnits) {
    EXPECT_EQ(format_duration(std::chrono::milliseconds(100)), "100ms");
    EXPECT_EQ(format_duration(std::chrono::seconds(60)), "60s");
    // Spelling out the two UTF-8 bytes pins the exact character; the similar-looking Greek letter
    // mu is encoded differently and would not match.
    EXPECT_EQ(format_duration(std::chrono::microseconds(10)), "10\xC2\xB5s");  // U+00B5 MICRO SIGN
}

}  // namespace
}  // namespace zelvor::base::util
