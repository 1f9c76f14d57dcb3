// core/mcp — the streamable HTTP transport: every message is a POST to one endpoint, answered by one
// JSON object or by an event stream carrying the response; the server's "Mcp-Session-Id" is kept and
// sent back, a listener holds a GET event stream open for notifications, and close ends the session
// with a DELETE.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/http/http.h"
#include "base/rt/mutex.h"
#include "base/rt/rw_lock.h"
#include "base/rt/rt.h"
#include "core/mcp/http_exchange.h"
#include "core/mcp/transport.h"

namespace zelvor::core::mcp {

class StreamableHttpTransport final : public HttpTransportBase {
public:
    // Sends nothing; starts the listener. Every request is bounded by `timeout_secs` as a whole.
    static rt::Task<base::Result<std::shared_ptr<StreamableHttpTransport>>> connect_with_timeout(
        std::string url, std::map<std::string, std::string> headers, std::uint64_t timeout_secs);

    rt::Task<base::Result<JsonRpcResponse>> request(JsonRpcRequest request) override;
    rt::Task<base::Result<void>> notify(JsonRpcNotification notification) override;
    rt::Task<base::Result<void>> close() override;

    const std::string& url() const { return url_; }
    rt::Task<std::optional<std::string>> session_id() const;

private:
    StreamableHttpTransport(std::string url, base::http::Headers defaults, HttpExchange http,
                            std::shared_ptr<std::atomic<bool>> connected, rt::Receiver<McpNotification> notifications,
                            rt::JoinHandle<void> listener);

    // The headers of a POST; with the session id when `with_session` and one is stored (copied to `sent`).
    rt::Task<base::http::Headers> request_headers(bool with_session, std::optional<std::string>* sent) const;
    rt::Task<void> capture_session_id(const base::http::Headers& reply);
    rt::Task<base::Result<JsonRpcResponse>> parse_response(base::http::StreamedResponse reply, std::uint64_t id);
    // One request's POST and its reply.
    rt::Task<base::Result<JsonRpcResponse>> post(JsonRpcRequest request, bool with_session, std::optional<std::string>* sent);
    // A 404 to a request that named a session: the server has forgotten it.
    static bool session_gone(const base::Error& error);
    // The client's initialize (and initialized) again, without the session id `stale`, unless another
    // request has already replaced that id.
    rt::Task<base::Result<void>> renew_session(std::string stale);

    std::string url_;
    base::http::Headers defaults_;  // also sent with the closing DELETE
    mutable rt::RwLock session_lock_;
    std::optional<std::string> session_id_;  // guarded by session_lock_
    rt::Mutex renew_mutex_;
    std::optional<JsonRpcRequest> initialize_;        // the client's, kept to start a new session; renew_mutex_
    std::optional<JsonRpcNotification> initialized_;  // renew_mutex_
    std::uint64_t renewals_ = 0;                      // renew_mutex_
};

// The response to request `id` in one event of a reply stream: events whose data carry a "method"
// (server notifications and requests) and responses to other ids are passed over.
std::optional<JsonRpcResponse> extract_json_rpc_response(std::string_view event, std::uint64_t id);
// The notification in one event of the listener's stream, if any.
std::optional<McpNotification> extract_notification(std::string_view event);

}  // namespace zelvor::core::mcp
