// base/util — durations as the short text used in messages and debug output.
// Uses: the standard library only.
#pragma once
#include <chrono>
#include <string>

namespace zelvor::base::util {

// The largest unit in which the value is at least 1 — "s", "ms", "µs" or "ns" — with a fraction
// only when needed and no trailing zeros: "60s", "1.5s", "150ms", "1.25ms", "10µs", "7ns".
// Zero is "0ns"; a negative duration is the same text after a minus sign.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace zelvor::base::util
