#include "base/http/headers.h"

#include <fmt/format.h>

#include "base/http/http.h"

namespace zelvor::base::http {
namespace detail {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Result<void> check_header(std::string_view name, std::string_view value) {
    if (name.empty()) return Error("invalid HTTP header name: empty", ErrorKind::invalid_input);
    for (char c : name) {
        if (!is_token_char(c)) {
            return Error(fmt::format("invalid HTTP header name: {:?}", name), ErrorKind::invalid_input);
        }
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return Error(fmt::format("invalid value for HTTP header {}: it holds a line break or NUL", name),
                     ErrorKind::invalid_input);
    }
    return ok();
}

std::string header_line(std::string_view name, std::string_view value) {
    if (value.empty()) return fmt::format("{};", name);
    return fmt::format("{}: {}", name, value);
}

}  // namespace detail

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (detail::ascii_iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

}  // namespace zelvor::base::http
