// base/http — internal: header names and values as they go on the wire.
#pragma once
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace zelvor::base::http::detail {

bool ascii_iequals(std::string_view a, std::string_view b);

// Refuses what would change the request's framing or cannot be sent as given: a name that is not an
// HTTP token, a value holding CR, LF or NUL (kind invalid_input).
Result<void> check_header(std::string_view name, std::string_view value);

// "Name: value"; an empty value in the library's "Name;" form, which sends it empty instead of
// removing the header.
std::string header_line(std::string_view name, std::string_view value);

}  // namespace zelvor::base::http::detail
