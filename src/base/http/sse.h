// base/http — framing of event-stream (text/event-stream) bodies, for every reader of one: the
// streaming provider clients and the MCP HTTP transports.
// Owns: SseParser (bytes in, complete events out, an optional bound on an unfinished event) and the
// field rules of an event's lines (sse_field, for_each_sse_field, sse_data, for_each_sse_data).
// Not here: what the fields mean (each reader takes its own: providers read each data line, MCP joins
// them into one message).
// Uses: base/util (UTF-8 stream decoding).
//
//     SseParser sse;                            // or SseParser sse(limit) to bound an unfinished event
//     sse.push(bytes);                          // any split: one byte at a time is fine
//     while (std::optional<std::string_view> event = sse.next_event()) {
//         for_each_sse_data(*event, [&](std::string_view data) { ... });
//     }
//     if (sse.too_large()) ...                  // an event outgrew the limit: the stream is given up
//     // at the end of the body: sse.finish(); sse.remainder() is what never formed an event
//
// Framing rules (those of the event-stream format):
// - A line ends with CR LF, LF or CR alone, in any mix; a CR LF split between two pushes is one
//   line end. Line ends are handed out as LF, so an event's lines are always split at "\n".
// - A blank line ends an event. An event is handed out without its last line end; blank events
//   (several blank lines in a row) are skipped.
// - A byte-order mark at the very start of the body is dropped; one later is text.
// - Invalid UTF-8 becomes U+FFFD; a character split between two pushes is kept whole.
// - Each byte is looked at a bounded number of times however the body is cut, so the cost is linear
//   in what is fed: one large read of many events costs what the same bytes in small reads do.
#pragma once
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/util/utf8.h"

namespace zelvor::base::http {

class SseParser {
public:
    // No bound on an unfinished event: for peers whose stream ends by itself.
    SseParser() = default;
    // An event may hold at most `max_pending` bytes of text (without the line end of its last line),
    // whether it is still waiting for its blank line or arrived whole in one push; past it the parser
    // drops what it holds and too_large() answers true. The verdict is the same however the body is cut.
    explicit SseParser(std::size_t max_pending) : max_pending_(max_pending) {}

    // Adds received bytes. Ignored once too_large().
    void push(std::string_view bytes);

    // The body has ended: a character left incomplete at its end becomes U+FFFD in the remainder.
    void finish();

    // The next complete event, cut off the front of the buffer, or nullopt when no blank line ends
    // one yet (or the unfinished event has outgrown the limit: see too_large()). The view stays valid
    // until the next push(), finish() or reset().
    std::optional<std::string_view> next_event();

    // An event has outgrown the limit; the parser holds nothing and takes nothing more until
    // reset(). Set by next_event() once every complete event before it has been handed out.
    bool too_large() const { return too_large_; }

    // What was received after the last complete event (an event still waiting for its blank line).
    std::string_view remainder() const { return std::string_view(buffer_).substr(consumed_); }

    // A new stream (a reconnection): nothing held, a byte-order mark counts again; the limit stays.
    void reset() { *this = SseParser(max_pending_); }

private:
    void append_text(std::string_view text);
    void give_up();  // too large: drop everything held, take nothing more

    base::util::Utf8StreamDecoder decoder_;
    std::string buffer_;
    std::size_t max_pending_ = std::numeric_limits<std::size_t>::max();
    std::size_t consumed_ = 0;    // bytes of buffer_ already handed out as events
    std::size_t scanned_ = 0;     // bytes of buffer_ already searched for line ends
    std::size_t line_start_ = 0;  // where the line being scanned begins
    bool after_cr_ = false;       // the last byte taken was a CR: a LF right after it is part of it
    bool started_ = false;        // some text has been taken (a byte-order mark only counts first)
    bool too_large_ = false;
};

// One line of an event read as a field: the name before the first colon and the value after it, one
// blank right after the colon dropped ("data:x" and "data: x" both give "x", "data:  x" gives " x"); a
// line without a colon is a field with an empty value ("data" gives ""). Comment lines (starting with a
// colon) and empty lines give nullopt. Names are case-sensitive.
struct SseField {
    std::string_view name;
    std::string_view value;
};

inline std::optional<SseField> sse_field(std::string_view line) {
    if (line.empty() || line.front() == ':') return std::nullopt;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return SseField{line, {}};
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    return SseField{line.substr(0, colon), value};
}

// Calls f(SseField) for every field line of `event`, in order. Lines are split at "\n"; a CR ending a
// line is dropped (events from SseParser have none; text given directly may).
template <class F>
void for_each_sse_field(std::string_view event, F&& f) {
    while (!event.empty()) {
        const std::size_t end = event.find('\n');
        std::string_view line = event.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (std::optional<SseField> field = sse_field(line)) f(*field);
        if (end == std::string_view::npos) break;
        event.remove_prefix(end + 1);
    }
}

// The value of a "data" field line, or nullopt for every other line (comments, "event:", "id:",
// "retry:", unknown fields).
inline std::optional<std::string_view> sse_data(std::string_view line) {
    std::optional<SseField> field = sse_field(line);
    if (!field || field->name != "data") return std::nullopt;
    return field->value;
}

// Calls f(data) for every data line of `event`, in order. Each line is given on its own; several data
// lines of one event are not joined (a reader that wants one message joins them with "\n").
template <class F>
void for_each_sse_data(std::string_view event, F&& f) {
    for_each_sse_field(event, [&](const SseField& field) {
        if (field.name == "data") f(field.value);
    });
}

}  // namespace zelvor::base::http
