// core/llm — framing of server-sent-event bodies, shared by the streaming provider clients.
// Owns: SseParser (bytes in, complete events out) and the "data:" field rule.
// Not here: what the data lines mean (each provider client reads its own chunk format).
// Uses: base/util (UTF-8 stream decoding).
//
//     SseParser sse;
//     sse.push(bytes);                          // any split: one byte at a time is fine
//     while (std::optional<std::string_view> event = sse.next_event()) {
//         for_each_sse_data(*event, [&](std::string_view data) { ... });
//     }
//     // at the end of the body: sse.finish(); sse.remainder() is what never formed an event
//
// Framing rules (those of the event-stream format):
// - A line ends with CR LF, LF or CR alone, in any mix; a CR LF split between two pushes is one
//   line end. Line ends are handed out as LF, so an event's lines are always split at "\n".
// - A blank line ends an event. An event is handed out without its last line end; blank events
//   (several blank lines in a row) are skipped.
// - A byte-order mark at the very start of the body is dropped.
// - Invalid UTF-8 becomes U+FFFD; a character split between two pushes is kept whole.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/util/utf8.h"

namespace zelvor::core::llm {

class SseParser {
public:
    // Adds received bytes to the buffer.
    void push(std::string_view bytes);

    // The body has ended: a character left incomplete at its end becomes U+FFFD in the remainder.
    void finish();

    // The next complete event, cut off the front of the buffer, or nullopt when no blank line ends
    // one yet. The view stays valid until the next push() or finish().
    std::optional<std::string_view> next_event();

    // What was received after the last complete event (an event still waiting for its blank line).
    std::string_view remainder() const { return std::string_view(buffer_).substr(consumed_); }

private:
    void append_text(std::string_view text);

    base::util::Utf8StreamDecoder decoder_;
    std::string buffer_;
    std::size_t consumed_ = 0;  // bytes of buffer_ already handed out as events
    std::size_t scanned_ = 0;   // bytes of buffer_ already searched for line ends
    std::size_t line_start_ = 0;  // where the line being scanned begins
    bool after_cr_ = false;       // the last byte taken was a CR: a LF right after it is part of it
    bool started_ = false;        // some text has been taken (a byte-order mark only counts first)
};

// The value of a "data" field line: what follows "data:", one blank right after the colon dropped
// ("data:x" and "data: x" both give "x"; a bare "data" gives ""), or nullopt for every other line
// (comments, "event:", "id:", "retry:", unknown fields). Field names are case-sensitive.
inline std::optional<std::string_view> sse_data(std::string_view line) {
    constexpr std::string_view kField = "data";
    if (!line.starts_with(kField)) return std::nullopt;
    std::string_view rest = line.substr(kField.size());
    if (rest.empty()) return rest;
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    return rest;
}

// Calls f(data) for every data line of `event` (as SseParser hands it out: lines end in "\n"), in
// order. Each line is given on its own; several data lines of one event are not joined.
template <class F>
void for_each_sse_data(std::string_view event, F&& f) {
    while (!event.empty()) {
        std::size_t end = event.find('\n');
        std::string_view line = event.substr(0, end);
        if (std::optional<std::string_view> data = sse_data(line)) f(*data);
        if (end == std::string_view::npos) break;
        event.remove_prefix(end + 1);
    }
}

}  // namespace zelvor::core::llm
