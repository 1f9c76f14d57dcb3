// Test support: one event-stream body written in every framing the event-stream format allows, so
// provider streams are checked against each way a real server may frame them.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvor::testing {

// Every "\n" of `body` replaced by `line_end` ("\r\n" or "\r").
inline std::string with_line_ends(std::string_view body, std::string_view line_end) {
    std::string out;
    out.reserve(body.size() * 2);
    for (char c : body) {
        if (c == '\n') {
            out += line_end;
        } else {
            out += c;
        }
    }
    return out;
}

// "data:" fields written without the optional blank after the colon.
inline std::string without_blank(std::string_view body) {
    std::string out = "\n" + std::string(body);
    for (std::size_t at = out.find("\ndata: "); at != std::string::npos; at = out.find("\ndata: ", at + 1)) {
        out.erase(at + 6, 1);
    }
    return out.substr(1);
}

// `body` (written with "\n" line ends and "data: " fields) as LF, CR LF and CR framings, with and
// without the blank after the colon; each with a short name for test traces.
inline std::vector<std::pair<std::string, std::string>> sse_framings(std::string_view body) {
    const std::string tight = without_blank(body);
    return {{"lf", std::string(body)},
            {"crlf", with_line_ends(body, "\r\n")},
            {"cr", with_line_ends(body, "\r")},
            {"no blank after the colon", tight},
            {"crlf, no blank after the colon", with_line_ends(tight, "\r\n")}};
}

}  // namespace zelvor::testing
