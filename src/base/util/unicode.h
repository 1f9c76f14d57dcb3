// base/util — Unicode text operations that need character data: full lower-casing and the
// White_Space property, with trimming and splitting built on it.
// Not here: byte-level UTF-8 handling (utf8.h). Uses: ICU (kept out of this header).
//
// Text is UTF-8. Bytes that are not valid UTF-8 are never white space.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::base::util {

// Full Unicode lower-casing with the locale-independent rules: one character may become several
// ("İ" becomes "i" and U+0307) and a final capital sigma becomes "ς". Invalid UTF-8 input
// yields valid UTF-8, each invalid subpart replaced by U+FFFD.
std::string to_lower(std::string_view text);

// The White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// The Alphabetic property, and Alphabetic or a numeric general category (Nd, Nl, No).
bool is_alphabetic(char32_t c);
bool is_alphanumeric(char32_t c);

// Without leading and/or trailing White_Space characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The maximal runs of characters that are not White_Space, in order; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);
// How many pieces split_white_space gives, without gathering them.
std::size_t count_white_space_separated(std::string_view text);

}  // namespace zelvor::base::util
