/*
 * Finds where values end and where a text may be cut, by scanning bytes instead of parsing.
 * value_end keeps one depth count for both bracket kinds and skips strings through past_string, so
 * brackets and commas inside them don't count. piece_starts looks for the marker alone, tracking
 * neither strings nor depth.
 */
#include "base/json/extent.h"

#include <algorithm>
#include <cstring>

namespace zelvor::base::json {
namespace {

// Just past the closing quote of the string whose opening quote is before `p`; nothing when it has none.
std::optional<std::size_t> past_string(std::string_view text, std::size_t p) {
    for (;;) {
        const void* found = std::memchr(text.data() + p, '"', text.size() - p);
        if (found == nullptr) return std::nullopt;
        const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        // An odd run of backslashes escapes the quote; an even run is escaped backslashes, so two
        // before the quote still let it close the string.
        std::size_t run = quote;
        while (run > p && text[run - 1] == '\\') --run;
        if ((quote - run) % 2 == 0) return quote + 1;
        p = quote + 1;
    }
}

}  // namespace

std::optional<std::size_t> value_end(std::string_view text, std::size_t from, unsigned max_depth) {
    std::size_t p = from;
    unsigned depth = 0;
    for (;;) {
        if (p >= text.size()) return std::nullopt;
        const char c = text[p];
        if (c == '"') {
            auto past = past_string(text, p + 1);
            if (!past) return std::nullopt;
            p = *past;
            if (depth == 0) return p;
        } else if (c == '{' || c == '[') {
            if (++depth > max_depth) return std::nullopt;
            ++p;
        } else if (c == '}' || c == ']') {
            // This bracket closes the enclosing container, so it stays unread; testing first also
            // keeps the unsigned depth from wrapping.
            if (depth == 0) return p;
            ++p;
            if (--depth == 0) return p;
        } else if (c == ',' && depth == 0) {
            return p;
        } else {
            ++p;
        }
    }
}

std::vector<std::size_t> piece_starts(std::string_view text, std::string_view marker, std::size_t first,
                                      std::size_t end, std::size_t parts) {
    std::vector<std::size_t> starts{first};
    if (parts < 2 || marker.empty() || end <= first) return starts;
    const std::size_t share = (end - first) / parts;
    std::size_t from = first;
    for (std::size_t k = 1; k < parts; ++k) {
        // For bytes 0 to 100 in 4 parts, searches begin at 25, 50 and 75; a marker found at 60
        // pushes the second past it, so starts never repeat.
        const std::size_t at = text.find(marker, std::max(first + share * k, from));
        if (at == std::string_view::npos || at >= end) break;
        starts.push_back(at + marker.size() - 1);
        from = at + marker.size();
    }
    return starts;
}

}  // namespace zelvor::base::json
