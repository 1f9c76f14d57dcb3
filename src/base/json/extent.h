// base/json — where a value ends in a text, found by brackets and strings alone.
// For splitting texts without parsing them; reading the piece checks the rest.
#pragma once
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace zelvor::base::json {

// The end of the value that starts at `from` (no blanks before it): just past a container's closing
// bracket or a string's closing quote, else the first ',' or closing bracket at its own level (a
// scalar's trailing blanks included). Nothing when the text ends first or containers nest deeper than
// `max_depth`.
std::optional<std::size_t> value_end(std::string_view text, std::size_t from,
                                     unsigned max_depth = std::numeric_limits<unsigned>::max());

// Where `parts` pieces of [first, end) may begin for reading them apart, by layout alone: `first`,
// then, from each of the next equal shares of the bytes on, the last byte of the first `marker` (the
// way a pretty writer begins an element, say ",\n    {") that begins before `end`, past the piece
// before it. Fewer pieces where the marker runs out.
std::vector<std::size_t> piece_starts(std::string_view text, std::string_view marker, std::size_t first,
                                      std::size_t end, std::size_t parts);

}  // namespace zelvor::base::json
