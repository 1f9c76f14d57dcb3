/*
 * Turns chunks of an HTTP body into server-sent events, and those into data text or notifications,
 * beside the URL, header and body helpers of an exchange. In a listener, pump_notifications wraps
 * the parser and the channel into one callback, and pump_events feeds each chunk to the splitter
 * and each finished event to that callback. The splitter alone carries state from chunk to chunk:
 * the text of the unfinished event and the decoder's partial character. Sizes are bounded on both
 * paths, by the splitter for events and by read_body for whole bodies.
 */
#include "core/mcp/sse.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <curl/curl.h>

#include "base/log/log.h"
#include "core/llm/retry.h"

namespace zelvor::core::mcp {

bool SseEventSplitter::push(std::string_view bytes, std::vector<std::string>& events) {
    // A blank line may be split between chunks, so the search restarts three characters back,
    // enough for the longest pattern sought, "\n\r\n". With "data: x\n\r" held (9 bytes), the
    // search starts at 6, and a following "\n" completes the match at 7. Older text was searched
    // before and is not scanned again.
    std::size_t scan_from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
    buffer_ += decoder_.decode(bytes);
    for (;;) {
        std::size_t cut = std::string::npos;
        std::size_t skip = 0;
        std::size_t lf = buffer_.find("\n\n", scan_from);
        if (lf != std::string::npos) {
            cut = lf;
            skip = 2;
        }
        if (crlf_) {
            // "\r\n\r\n" and the mixed "\n\r\n" end an event as well.
            std::size_t mixed = buffer_.find("\n\r\n", scan_from);
            // The earlier of the two endings wins, otherwise two events would merge into one. For
            // "data: x\r\n\r\n" the match is at 8, so the event is "data: x\r" and 11 bytes are
            // erased; each_event_line drops the leftover carriage return.
            if (mixed != std::string::npos && mixed < cut) {
                cut = mixed;
                skip = 3;
            }
        }
        if (cut == std::string::npos) break;
        events.emplace_back(buffer_, 0, cut);
        buffer_.erase(0, cut + skip);
        scan_from = 0;
    }
    // Measured after cutting, so only the unfinished remainder counts, and events already appended
    // by this call stay valid for the caller.
    if (buffer_.size() > max_pending_) {
        reset();
        return false;
    }
    return true;
}

void SseEventSplitter::reset() {
    buffer_.clear();
    // A half-received character must go too, or it would be joined to the first bytes of the next
    // stream.
    decoder_ = base::util::Utf8StreamDecoder();
}

base::Error message_too_large() {
    return base::Error(fmt::format("MCP message larger than the limit of {} MiB", kMaxMessageBytes / (1024 * 1024)),
                       base::ErrorKind::invalid_input);
}

base::Error exchange_failed(base::Error cause, std::string context, std::uint64_t timeout_secs) {
    // The outer message carries no kind of its own, so the cause's timed_out still shows through.
    if (cause.is_timed_out()) return std::move(cause).context(fmt::format("MCP request timed out after {}s", timeout_secs));
    return std::move(cause).context(std::move(context));
}

namespace {

// Calls `visit` with each line of an event, a carriage return ending it dropped.
template <class Visit>
void each_event_line(std::string_view event, Visit visit) {
    // A final line feed adds no empty line after it: "a\r\nb\n" visits "a" and "b". The views
    // point into the event's text, so a visitor must copy what it keeps.
    std::size_t pos = 0;
    while (pos < event.size()) {
        std::size_t end = event.find('\n', pos);
        std::string_view line = event.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? event.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(line);
    }
}

}  // namespace

std::optional<std::string> event_name(std::string_view event) {
    std::optional<std::string> name;
    each_event_line(event, [&](std::string_view line) {
        if (!line.starts_with("event:")) return;
        std::string_view value = line.substr(6);
        if (value.starts_with(' ')) value.remove_prefix(1);
        name = std::string(value);  // the last one counts
    });
    return name;
}

namespace {

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// curl allocates the text, so it is copied and then released with curl_free; a part the URL lacks
// gives nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

// The base must be set first, since the second set is read relative to it. With a base path of
// /a/sse, "messages" gives /a/messages and "/messages" gives /messages, while an absolute URL
// replaces the base entirely.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Set on a handle that holds a URL, a relative reference is resolved against it.
    if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return url_part(url.get(), CURLUPART_URL);
}

std::optional<std::string> url_origin(const std::string& text) {
    std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::optional<std::string> scheme = url_part(url.get(), CURLUPART_SCHEME);
    std::optional<std::string> host = url_part(url.get(), CURLUPART_HOST);
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so an https URL with
    // and without ":443" yields the same origin. Without the flag, a URL with no port would give
    // nullopt.
    std::optional<std::string> port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return *scheme + "://" + *host + ":" + *port;
}

std::optional<std::string> gather_event_data(std::string_view event, bool optional_space) {
    std::string data;
    bool any = false;
    each_event_line(event, [&](std::string_view line) {
        std::string_view value;
        if (optional_space) {
            if (!line.starts_with("data:")) return;
            value = line.substr(5);
            if (value.starts_with(' ')) value.remove_prefix(1);
        } else {
            if (!line.starts_with("data: ")) return;
            value = line.substr(6);
        }
        if (!data.empty()) data += '\n';
        data += value;
        any = true;
    });
    // An event whose data lines are all empty is treated like one with no data lines.
    if (!any || data.empty()) return std::nullopt;
    return data;
}

// The reference parameters are used after each suspension, so what they refer to must outlive the
// task. `error` is written only when the result is failed.
rt::Task<StreamEnd> pump_events(base::http::BodyStream& body, SseEventSplitter& splitter,
                                const std::atomic<bool>& connected, const std::function<bool(std::string_view)>& on_event,
                                std::string& error) {
    std::vector<std::string> events;
    for (;;) {
        std::optional<base::http::BodyItem> item = co_await body.next();
        // Checked before the item is looked at, so a body that ends or breaks once the transport
        // is closed reports disconnected, not finished or failed.
        if (!connected.load()) co_return StreamEnd::disconnected;
        // Text without its closing blank line is not handed on; it stays in the splitter, so
        // reset() is needed before the splitter serves another stream.
        if (!item) co_return StreamEnd::finished;
        if (!*item) {
            error = item->error().chain();
            co_return StreamEnd::failed;
        }
        events.clear();
        const bool within_limit = splitter.push(**item, events);
        // Events completed by this chunk are delivered before the limit failure is reported, so an
        // oversized tail does not lose them.
        for (const std::string& event : events) {
            if (!on_event(event)) co_return StreamEnd::receiver_gone;
        }
        if (!within_limit) {
            error = message_too_large().message();
            co_return StreamEnd::failed;
        }
    }
}

bool offer_notification(McpNotification notification, const rt::Sender<McpNotification>& tx,
                        std::string_view log_target, std::string_view full_queue_message) {
    base::Result<void> sent = tx.try_send(std::move(notification));
    if (sent) return true;
    // Only a full queue is tolerated; any other send error counts as the receiver being gone and
    // stops the stream.
    if (sent.error().kind() != base::ErrorKind::would_block) return false;
    base::log::debug(log_target, "{}", full_queue_message);
    return true;
}

rt::Task<StreamEnd> pump_notifications(base::http::BodyStream& body, SseEventSplitter& splitter,
                                       std::optional<McpNotification> (*parse)(std::string_view),
                                       const rt::Sender<McpNotification>& tx, const std::atomic<bool>& connected,
                                       std::string_view log_target, std::string_view full_queue_message,
                                       std::string& error) {
    // Kept as a named local because pump_events holds it by reference while suspended. An event
    // that `parse` turns into nothing is skipped and the stream goes on.
    std::function<bool(std::string_view)> on_event = [&](std::string_view event) {
        std::optional<McpNotification> notification = parse(event);
        return !notification || offer_notification(std::move(*notification), tx, log_target, full_queue_message);
    };
    co_return co_await pump_events(body, splitter, connected, on_event, error);
}

std::string trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

namespace {

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. No byte outside
    // the letters lands in that range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Refuses control characters except tab, notably carriage return and line feed, which would end
// the header line early. Bytes above 127 pass here, unlike in is_visible_header_value.
bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 32 && c != '\t') || c == 127;
    });
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

base::http::Headers default_headers(const std::map<std::string, std::string>& configured) {
    base::http::Headers out{{"content-type", "application/json"}};
    for (const auto& [name, value] : configured) {
        if (!is_header_name(name) || !is_header_value(value)) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& pair) { return same_name(pair.first, name); });
        if (it != out.end()) {
            // Only the value changes; the first spelling of the name stays. A configured
            // "Content-Type" thus overrides "application/json" under "content-type", and of
            // "Accept" and "accept" the latter's value wins, as the map sorts capitals first.
            it->second = value;
        } else {
            out.emplace_back(name, value);
        }
    }
    return out;
}

bool is_visible_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

rt::Task<base::Result<std::string>> read_body(base::http::BodyStream& body) {
    std::string out;
    for (;;) {
        std::optional<base::http::BodyItem> item = co_await body.next();
        if (!item) co_return out;
        if (!*item) co_return std::move(*item).error();
        // Tested before appending, so `out` never exceeds the limit; a body of exactly 64 MiB is
        // still accepted.
        if (out.size() + (**item).size() > kMaxMessageBytes) co_return message_too_large();
        out += **item;
    }
}

std::string status_text(std::uint16_t status) { return llm::render_status(status); }

std::chrono::milliseconds timeout_millis(std::uint64_t seconds) {
    // The largest number of seconds whose milliseconds fit in 64 signed bits, 9223372036854775.
    // Clamping comes before the multiplication, which could otherwise overflow; 30 gives 30000.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMax)) * 1000);
}

}  // namespace zelvor::core::mcp
