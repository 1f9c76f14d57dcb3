// memory — finding a piece of text in many texts: what search() does to every entry.
// Owns: Needle, a substring search that tests two of the needle's bytes at 16 positions at once and
//       compares the whole needle only where both match.
// Uses: the standard library (SSE2 where the target has it).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zelvor::memory {

class Needle {
public:
    explicit Needle(std::string text);

    // Whether the needle occurs in `hay`; an empty needle occurs everywhere.
    bool found_in(std::string_view hay) const;

private:
    std::string text_;
    // The two bytes tested first: the needle's least common ones (by the frequency of bytes in
    // prose, code and tool output), at these positions.
    std::size_t first_ = 0;
    std::size_t second_ = 0;
};

}  // namespace zelvor::memory
