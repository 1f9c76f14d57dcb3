// core/mcp — the HTTP exchange both HTTP transports share; they differ only in how replies arrive.
// Owns: HttpExchange (a message POSTed and its failures: no answer, an error status, an unreadable or
// oversized reply), the listener loop that holds a GET event stream open (listen, StreamListener),
// reading an event stream's events (pump_events, over base/http's framer) and their data, the one
// message limit of MCP over HTTP, and the header, URL and body helpers of these exchanges.
// Not here: where a transport posts, what it sends along (session ids), how it waits for a reply
// (http_sse_transport, streamable_http_transport).
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/http/http.h"
#include "base/http/sse.h"
#include "base/rt/channel.h"
#include "base/rt/mutex.h"
#include "base/rt/rt.h"
#include "base/rt/task.h"
#include "core/mcp/protocol.h"
#include "core/mcp/transport.h"

namespace zelvor::core::mcp {

// The largest MCP message the HTTP transports take, as one event or one JSON body: the whole-answer limit
// of base/http, far above any tool result a model can use (tool output is cut into artifacts anyway),
// so a result the stdio transport carries is carried here too. Past it the message fails with
// message_too_large(), so a server that never ends an event cannot make the client buffer without bound.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxPendingEventBytes = kMaxMessageBytes;

// "MCP message larger than the limit of 64 MiB"
base::Error message_too_large();

// The failure of an HTTP exchange, under `context` ("HTTP request to {} failed", ...); one cut short by
// the transport's time limit says so: "MCP request timed out after {}s" (kind timed_out).
base::Error exchange_failed(base::Error cause, std::string context, std::uint64_t timeout_secs);

// The HTTP client of a transport: the configured headers (default_headers) on every request, bounded by
// `timeout_secs` as a whole when given. Fails with "Failed to build HTTP client".
base::Result<base::http::Client> mcp_http_client(const std::map<std::string, std::string>& headers,
                                                 std::optional<std::uint64_t> timeout_secs);

// Configured headers may hold credentials: requests that carry some must not follow a redirect to
// wherever it points.
inline bool may_follow_redirects(const std::map<std::string, std::string>& headers) { return headers.empty(); }

// What an error status carries beside its text: the status itself, for a caller whose peer gives one
// a meaning (a streamable HTTP server's 404 for a session it no longer knows).
struct HttpStatusPayload {
    std::uint16_t status = 0;
};

// How a transport's messages travel: one POST each, over one client with the transport's time limit.
class HttpExchange {
public:
    HttpExchange(base::http::Client client, std::uint64_t timeout_secs, bool follow_redirects)
        : client_(std::move(client)), timeout_secs_(timeout_secs), follow_redirects_(follow_redirects) {}

    // POSTs a request's text to `url` with `headers` beside the client's, and gives the reply of a 2xx
    // status, its body unread. No reply: the client's error under `failure` (exchange_failed). Another
    // status: "MCP server returned HTTP {}: {}" (status with reason phrase, the body's text), carrying
    // an HttpStatusPayload.
    rt::Task<base::Result<base::http::StreamedResponse>> post_request(std::string url, base::http::Headers headers,
                                                                      std::string text, std::string failure) const;

    // POSTs a notification's text: any reply is success (its body is never read); a status outside 2xx
    // is logged at warn level as `non_success` under `log_target`, with the field `status`.
    rt::Task<base::Result<void>> post_notification(std::string url, base::http::Headers headers, std::string text,
                                                   std::string failure, std::string_view log_target,
                                                   std::string_view non_success) const;

    // A JSON reply's body as text. A body past kMaxMessageBytes fails with message_too_large(), one cut
    // short under "Failed to parse JSON-RPC response".
    rt::Task<base::Result<std::string>> read_reply(base::http::BodyStream& body) const;

    // A failure while the reply was read, under `context` (see exchange_failed).
    base::Error failed(base::Error cause, std::string context) const {
        return exchange_failed(std::move(cause), std::move(context), timeout_secs_);
    }

    const base::http::Client& client() const { return client_; }
    std::uint64_t timeout_secs() const { return timeout_secs_; }
    bool follow_redirects() const { return follow_redirects_; }

private:
    rt::Task<base::Result<base::http::StreamedResponse>> post(std::string url, base::http::Headers headers,
                                                              std::string text) const;

    base::http::Client client_;
    std::uint64_t timeout_secs_;
    bool follow_redirects_;
};

// Answers a server's request (answer_server_request) with a POST of the answer to `url`, in a task of its
// own: the stream that brought the request goes on being read meanwhile. The POST's reply is not read,
// as for a notification; a failure is logged under `log_target`.
void answer_in_background(HttpExchange http, std::string url, base::http::Headers headers,
                          const JsonRpcServerRequest& request, std::string_view log_target);

// What both HTTP transports are made of: the exchange their messages travel by, and a listener holding
// a GET event stream open (watching the connected flag) whose notifications are handed out once.
class HttpTransportBase : public McpTransport {
public:
    // Destroying the transport stops its listener, as close does.
    ~HttpTransportBase() override;

    rt::Receiver<McpNotification> notifications() override { return notification_rx_.take(); }
    bool is_connected() const override { return connected_->load(); }

protected:
    HttpTransportBase(HttpExchange http, std::shared_ptr<std::atomic<bool>> connected,
                      rt::Receiver<McpNotification> notifications, rt::JoinHandle<void> listener);

    // Ends the listener (close, after clearing the connected flag).
    rt::Task<void> stop_listener();

    HttpExchange http_;
    std::shared_ptr<std::atomic<bool>> connected_;

private:
    NotificationSlot notification_rx_;
    rt::Mutex listener_mutex_;
    rt::JoinHandle<void> listener_;  // guarded by listener_mutex_
};

// A reply's text as a response, under "Failed to parse JSON-RPC response".
base::Result<JsonRpcResponse> parse_reply(std::string_view text);

// The message in an event's data (gather_event_data with the optional space), if it holds one.
std::optional<IncomingMessage> event_message(std::string_view event);

// The value of the event's last "event" field (its name), if it has one.
std::optional<std::string> event_name(std::string_view event);

// The event's data lines joined by line feeds; nullopt when it has none that count. A carriage return
// ending a line is dropped. With `optional_space`, "data:x" and "data: x" both give x; without it only
// "data: " lines count.
std::optional<std::string> gather_event_data(std::string_view event, bool optional_space);

// `reference` (an absolute URL, an absolute path or a relative path, as an event stream may announce
// one) resolved against `base`; nullopt when it cannot be.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

// "scheme://host:port" of a URL (the port always given), or nullopt.
std::optional<std::string> url_origin(const std::string& url);

// How reading an event stream ended.
enum class StreamEnd {
    finished,      // the body ended
    failed,        // a piece failed to arrive (`error` says why)
    too_large,     // an event outgrew the framer's limit
    stopped,       // the event handler asked to stop
    disconnected,  // the transport was closed (only when a flag to watch is given)
};

// Reads event-stream `body` through `sse`, handing each complete event to `on_event`, which answers
// false to stop. With `connected`, stops as soon as it reads false after a piece arrives.
rt::Task<StreamEnd> pump_events(base::http::BodyStream& body, base::http::SseParser& sse,
                                const std::atomic<bool>* connected,
                                const std::function<bool(std::string_view)>& on_event,
                                std::optional<base::Error>& error);

// What a transport's listener does at each step; listen() owns the loop itself.
class StreamListener {
public:
    virtual ~StreamListener() = default;
    // Before each GET.
    virtual void connecting() {}
    // The GET got no answer; it is tried again after the wait.
    virtual void unreachable(const base::Error& error) = 0;
    // The GET was answered with a status outside 2xx: true to try again after the wait, false to end.
    virtual bool refused(std::uint16_t status) = 0;
    // The stream is open.
    virtual void opened() {}
    // One event of the stream: false when nobody can take what it brings any more (the listener ends).
    virtual bool event(std::string_view event) = 0;
    // The stream ended as `end` says (failed: `error` holds why; too_large: message_too_large()).
    virtual void ended(StreamEnd end, const base::Error* error) = 0;
    // Before each wait.
    virtual void waiting(std::chrono::milliseconds delay) {}
};

// A listener: while `connected` holds, GETs `url` with "Accept: text/event-stream" and reads the stream's
// events (at most kMaxPendingEventBytes each) into `listener`; after each attempt waits 500 ms, doubling
// up to 30 s, back to 500 ms once a stream opens. Ends when the transport is closed, when `listener`
// says so, or when the task is aborted.
rt::Task<void> listen(base::http::Client client, std::string url, bool follow_redirects,
                      std::shared_ptr<std::atomic<bool>> connected, std::unique_ptr<StreamListener> listener);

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
