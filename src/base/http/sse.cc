#include "base/http/sse.h"

namespace zelvor::base::http {

void SseParser::push(std::string_view bytes) {
    if (too_large_) return;
    if (!decoder_.has_pending()) {
        // Valid text, the usual case, goes in as it is; only a character cut off at the end of the
        // piece waits in the decoder for the rest.
        std::optional<base::util::Utf8Error> bad = base::util::validate_utf8(bytes);
        if (!bad) {
            append_text(bytes);
            return;
        }
        if (bad->incomplete && bad->valid_up_to + bad->error_length == bytes.size()) {
            append_text(bytes.substr(0, bad->valid_up_to));
            append_text(decoder_.decode(bytes.substr(bad->valid_up_to)));
            return;
        }
    }
    append_text(decoder_.decode(bytes));
}

void SseParser::finish() {
    if (!too_large_) append_text(decoder_.finish());
}

void SseParser::append_text(std::string_view text) {
    if (text.empty()) return;
    if (!started_) {
        started_ = true;
        constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
        if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    }
    if (consumed_ > 0) {
        // Drop what was handed out; only the unfinished event moves, so this stays cheap.
        buffer_.erase(0, consumed_);
        scanned_ -= consumed_;
        line_start_ -= consumed_;
        consumed_ = 0;
    }
    if (after_cr_ && text.starts_with('\n')) text.remove_prefix(1);  // the LF of a CR LF cut in two
    after_cr_ = false;
    if (text.empty()) return;
    std::size_t cr = text.find('\r');
    if (cr == std::string_view::npos) {
        buffer_.append(text);  // the usual case: LF line ends only
        return;
    }
    // Every CR LF and lone CR becomes one LF, so the scan below knows a single line end.
    buffer_.reserve(buffer_.size() + text.size());
    while (cr != std::string_view::npos) {
        buffer_.append(text.substr(0, cr));
        buffer_.push_back('\n');
        text.remove_prefix(cr + 1);
        if (text.empty()) {
            after_cr_ = true;
            return;
        }
        if (text.front() == '\n') text.remove_prefix(1);
        cr = text.find('\r');
    }
    buffer_.append(text);
}

std::optional<std::string_view> SseParser::next_event() {
    // Each byte is searched once however the body is split, so a body that arrives one byte at a
    // time costs no more than one that arrives whole.
    while (scanned_ < buffer_.size()) {
        std::size_t lf = buffer_.find('\n', scanned_);
        if (lf == std::string::npos) {
            scanned_ = buffer_.size();
            break;
        }
        const bool blank = lf == line_start_;
        const std::size_t event_start = consumed_;
        const std::size_t event_end = line_start_;
        scanned_ = lf + 1;
        line_start_ = lf + 1;
        if (!blank) continue;
        consumed_ = lf + 1;
        if (event_end == event_start) continue;  // blank lines in a row: nothing to hand out
        // Without the line end of its last line.
        const std::size_t length = event_end - 1 - event_start;
        // The bound holds for an event that arrived whole as for one that arrived in pieces, so the
        // verdict never depends on where the peer's writes were cut.
        if (length > max_pending_) {
            give_up();
            return std::nullopt;
        }
        return std::string_view(buffer_).substr(event_start, length);
    }
    // The unfinished event's text, counted as a finished one would be: without a last line end.
    std::size_t pending = buffer_.size() - consumed_;
    if (pending > 0 && buffer_.back() == '\n') --pending;
    // A peer that never ends its event must not make us hold it without bound.
    if (pending > max_pending_) give_up();
    return std::nullopt;
}

void SseParser::give_up() {
    buffer_ = std::string();
    consumed_ = scanned_ = line_start_ = 0;
    too_large_ = true;
}

}  // namespace zelvor::base::http
