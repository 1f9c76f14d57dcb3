#include "base/util/duration.h"

#include <cstdint>

namespace zelvor::base::util {
namespace {

// `value` in units of `scale` nanoseconds: the whole part, then the fraction without trailing zeros.
std::string scaled(std::uint64_t value, std::uint64_t scale, int digits, const char* unit) {
    std::string out = std::to_string(value / scale);
    std::uint64_t fraction = value % scale;
    if (fraction != 0) {
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        std::string text = std::to_string(fraction);
        out += '.';
        out.append(static_cast<std::size_t>(digits) - text.size(), '0');
        out += text;
    }
    out += unit;
    return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
    const std::int64_t count = d.count();
    // Unsigned magnitude, so the most negative value has a positive counterpart.
    const std::uint64_t ns =
        count < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    std::string sign = count < 0 ? "-" : "";
    if (ns >= 1'000'000'000) return sign + scaled(ns, 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return sign + scaled(ns, 1'000'000, 6, "ms");
    if (ns >= 1'000) return sign + scaled(ns, 1'000, 3, "\xC2\xB5s");
    return sign + std::to_string(ns) + "ns";
}

}  // namespace zelvor::base::util
