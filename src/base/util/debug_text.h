// base/util — texts written the way a debug view shows them: in double quotes, with the quote,
// the backslash and control characters escaped (\n, \r, \t, \0, others as \u{1b}).
// Uses: the standard library only.
#pragma once
#include <string>
#include <string_view>

namespace zelvor::base::util {

std::string debug_quoted(std::string_view text);

}  // namespace zelvor::base::util
