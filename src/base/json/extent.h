// base/json — where a value ends in a text, found by brackets and strings alone.
// For splitting texts without parsing them; reading the piece checks the rest.
#pragma once
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

namespace zelvor::base::json {

// The end of the value that starts at `from` (no blanks before it): just past a container's closing
// bracket or a string's closing quote, else the first ',' or closing bracket at its own level (a
// scalar's trailing blanks included). Nothing when the text ends first or containers nest deeper than
// `max_depth`.
std::optional<std::size_t> value_end(std::string_view text, std::size_t from,
                                     unsigned max_depth = std::numeric_limits<unsigned>::max());

}  // namespace zelvor::base::json
