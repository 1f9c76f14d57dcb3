// core/mcp — the HTTP with server-sent events transport. A listener keeps a GET "{url}/sse" event stream
// open and reconnects with a doubling delay. A server that announces where to post in the stream's
// "endpoint" event (as servers built with the SDK's SSE transport do) gets every message there, and its
// replies travel back as events of the stream; otherwise every message is a POST to "{url}/message"
// whose reply body answers it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/rt/mutex.h"
#include "base/rt/rt.h"
#include "core/mcp/http_exchange.h"
#include "core/mcp/transport.h"

namespace zelvor::core::mcp {

// How long creation waits for the event stream to tell whether it announces an endpoint: a server that
// does sends it as the stream's first event; one whose stream says nothing meanwhile is posted to at
// "{url}/message" until it announces one.
inline constexpr std::chrono::milliseconds kEndpointWait{5000};

class HttpSseTransport final : public HttpTransportBase {
public:
    // Probes "{url}/health" once (for information only), starts the listener and waits (at most
    // kEndpointWait, and never past `timeout_secs`) for the stream's first word. Every request of the
    // transport is bounded by `timeout_secs` as a whole, body included; the event stream is not, so
    // a session held by the stream lives as long as the stream.
    static rt::Task<base::Result<std::shared_ptr<HttpSseTransport>>> connect_with_timeout(
        std::string url, std::map<std::string, std::string> headers, std::uint64_t timeout_secs);
    rt::Task<base::Result<JsonRpcResponse>> request(JsonRpcRequest request) override;
    rt::Task<base::Result<void>> notify(JsonRpcNotification notification) override;
    rt::Task<base::Result<void>> close() override;

    const std::string& base_url() const { return base_url_; }
    // Where messages are posted now: the announced endpoint, or "{url}/message".
    std::string message_url() const;

    // What the event stream tells the requests; shared with the listener.
    struct StreamState;

private:
    HttpSseTransport(std::string base_url, HttpExchange http, std::shared_ptr<std::atomic<bool>> connected,
                     std::shared_ptr<StreamState> state, rt::Receiver<McpNotification> notifications,
                     rt::JoinHandle<void> listener);

    // One request's exchange: POST, then the reply from the body or from the stream, by `deadline`.
    rt::Task<base::Result<JsonRpcResponse>> exchange(JsonRpcRequest request, std::chrono::steady_clock::time_point deadline);
    // Once the stream that announced the endpoint has ended, waits (by `deadline`) for it to announce
    // the next one; fails when the listener's next attempt does.
    rt::Task<base::Result<void>> stream_open(std::chrono::steady_clock::time_point deadline);
    base::Error timed_out() const;
    rt::Task<base::Result<void>> post_notification(JsonRpcNotification notification);
    // A server session held by the stream ends with it: when the stream has announced a new endpoint
    // since the client's initialize, that initialize (and the initialized notification) is sent again
    // before anything else goes there.
    rt::Task<base::Result<void>> ensure_session(std::chrono::steady_clock::time_point deadline);

    std::string base_url_;
    std::shared_ptr<StreamState> state_;
    rt::Mutex session_mutex_;
    std::optional<JsonRpcRequest> initialize_;          // the client's, kept to be sent again; session_mutex_
    std::optional<JsonRpcNotification> initialized_;    // session_mutex_
    std::uint64_t session_endpoint_ = 0;                // the announcement the session was initialised under
};

// The notification in one event of the "{url}/sse" stream, if any.
std::optional<McpNotification> parse_sse_event(std::string_view event);

}  // namespace zelvor::core::mcp
