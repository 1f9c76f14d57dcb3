// core/mcp — the event-stream pieces the two HTTP transports share: cutting a byte stream into events
// and gathering an event's data lines, plus the header and body helpers of their HTTP exchanges.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include <atomic>
#include <functional>

#include "base/http/http.h"
#include "base/rt/channel.h"
#include "base/rt/task.h"
#include "core/mcp/protocol.h"
#include "base/util/utf8.h"

namespace zelvor::core::mcp {

// The largest MCP message the HTTP transports take, as one event or one JSON body: the whole-answer limit
// of base/http, far above any tool result a model can use (tool output is cut into artifacts anyway),
// so a result the stdio transport carries is carried here too. Past it the message fails with
// message_too_large(), so a server that never ends an event cannot make the client buffer without bound.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxPendingEventBytes = kMaxMessageBytes;

// "MCP message larger than the limit of 64 MiB"
base::Error message_too_large();

// The failure of an HTTP exchange of a request, under `context` ("HTTP request to {} failed", ...); one
// cut short by the transport's time limit says so: "MCP request timed out after {}s" (kind timed_out).
base::Error exchange_failed(base::Error cause, std::string context, std::uint64_t timeout_secs);

// Cuts decoded stream text into events at blank lines.
class SseEventSplitter {
public:
    // `crlf_blank_lines`: a blank line written with carriage returns also ends an event.
    explicit SseEventSplitter(bool crlf_blank_lines, std::size_t max_pending = kMaxPendingEventBytes)
        : crlf_(crlf_blank_lines), max_pending_(max_pending) {}

    // Decodes `bytes` (a character split across chunks is completed by the next one; invalid sequences
    // become U+FFFD) and appends every completed event to `events`. False when the unfinished event
    // has grown past the limit; the splitter is then empty.
    bool push(std::string_view bytes, std::vector<std::string>& events);
    void reset();

private:
    base::util::Utf8StreamDecoder decoder_;
    std::string buffer_;
    bool crlf_;
    std::size_t max_pending_;
};

// The value of the event's "event:" line (its name), if it has one.
std::optional<std::string> event_name(std::string_view event);

// `reference` (an absolute URL, an absolute path or a relative path, as an event stream may announce
// one) resolved against `base`; nullopt when it cannot be.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

// "scheme://host:port" of a URL (the port always given), or nullopt.
std::optional<std::string> url_origin(const std::string& url);

// The event's data lines joined by line feeds; nullopt when it has none that count. A carriage return
// ending a line is dropped. With `optional_space`, "data:x" and "data: x" both give x; without it only
// "data: " lines count.
std::optional<std::string> gather_event_data(std::string_view event, bool optional_space);

// How a listener's event stream ended.
enum class StreamEnd {
    finished,       // the body ended
    failed,         // a piece failed to arrive, or an event outgrew the limit (`error` says which)
    receiver_gone,  // nobody can take notifications any more
    disconnected,   // the transport was closed
};

// Reads a listener's event stream to its end, handing each event to `on_event`, which answers false
// when the stream should stop (receiver_gone).
rt::Task<StreamEnd> pump_events(base::http::BodyStream& body, SseEventSplitter& splitter,
                                const std::atomic<bool>& connected, const std::function<bool(std::string_view)>& on_event,
                                std::string& error);

// Reads a listener's event stream to its end, handing each event's notification (as `parse` finds it)
// to `tx` with offer_notification.
rt::Task<StreamEnd> pump_notifications(base::http::BodyStream& body, SseEventSplitter& splitter,
                                       std::optional<McpNotification> (*parse)(std::string_view),
                                       const rt::Sender<McpNotification>& tx, const std::atomic<bool>& connected,
                                       std::string_view log_target, std::string_view full_queue_message,
                                       std::string& error);

// Hands a notification to `tx` without waiting; false when the receiver is gone. A full queue drops it
// with the debug record `full_queue_message`: nobody has to read notifications, and the stream must go on.
bool offer_notification(McpNotification notification, const rt::Sender<McpNotification>& tx,
                        std::string_view log_target, std::string_view full_queue_message);

// The configured URL without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view url);

// "content-type: application/json" followed by the configured headers; names compare without regard to
// case, a later pair replaces an earlier one, and pairs that could not be sent as given are left out.
base::http::Headers default_headers(const std::map<std::string, std::string>& configured);

// A header value made only of tab and the bytes 32 to 126.
bool is_visible_header_value(std::string_view value);

// The whole body as text; an error item ends it, and so does a body past kMaxMessageBytes
// (message_too_large()).
rt::Task<base::Result<std::string>> read_body(base::http::BodyStream& body);

// "404 Not Found"
std::string status_text(std::uint16_t status);

// Total time limit per request in milliseconds, saturating.
std::chrono::milliseconds timeout_millis(std::uint64_t seconds);

}  // namespace zelvor::core::mcp
