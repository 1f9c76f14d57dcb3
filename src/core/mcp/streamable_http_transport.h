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

    rt::Task<base::http::Headers> request_headers() const;
    rt::Task<void> capture_session_id(const base::http::Headers& reply);
    rt::Task<base::Result<JsonRpcResponse>> parse_response(base::http::StreamedResponse reply, std::uint64_t id);

    std::string url_;
    base::http::Headers defaults_;  // also sent with the closing DELETE
    mutable rt::RwLock session_lock_;
    std::optional<std::string> session_id_;  // guarded by session_lock_
};

// The response to request `id` in one event of a reply stream: events whose data carry a "method"
// (server notifications and requests) and responses to other ids are passed over.
std::optional<JsonRpcResponse> extract_json_rpc_response(std::string_view event, std::uint64_t id);
// The notification in one event of the listener's stream, if any.
std::optional<McpNotification> extract_notification(std::string_view event);

}  // namespace zelvor::core::mcp
