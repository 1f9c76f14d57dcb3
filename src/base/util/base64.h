// base/util — Base64: the standard alphabet with "=" padding, and the URL-safe alphabet.
// Uses: base/error only.
#pragma once
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace zelvor::base::util {

// Standard alphabet ("+", "/"), padded with "=", no line breaks.
std::string base64_encode(std::string_view bytes);
// Strict inverse of base64_encode: a length that is a multiple of 4, padding only at the end,
// no white space, and unused low bits zero. Anything else is an invalid_input error.
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding.
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet; the "=" padding may be present (then it must be complete) or left out.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace zelvor::base::util
