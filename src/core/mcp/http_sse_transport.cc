#include "core/mcp/http_sse_transport.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log/log.h"
#include "base/rt/time.h"
#include "core/llm/http.h"
#include "core/mcp/sse.h"

namespace zelvor::core::mcp {

namespace {

constexpr std::string_view kHttpSseTransportLog = "zelvor_code_core::mcp::transport::http_sse";

rt::Task<void> legacy_sse_listener(std::string url, base::http::Client client, bool follow_redirects,
                            rt::Sender<McpNotification> tx, std::shared_ptr<std::atomic<bool>> connected) {
    std::uint64_t delay_ms = 500;
    SseEventSplitter splitter(false);
    while (connected->load()) {
        base::log::debug(kHttpSseTransportLog, "Connecting to MCP SSE endpoint", {{"url", url}});
        base::http::Request request;
        request.method = base::http::Method::get;
        request.url = url;
        request.headers = {{"Accept", "text/event-stream"}};
        request.follow_redirects = follow_redirects;
        base::Result<base::http::StreamedResponse> reply = co_await client.send_streaming(std::move(request));
        if (!reply) {
            base::log::warn(kHttpSseTransportLog, "SSE connection failed", {{"error", reply.error().chain()}});
        } else if (reply->status < 200 || reply->status > 299) {
            base::log::warn(kHttpSseTransportLog, "SSE connection failed with status", {{"status", status_text(reply->status)}});
        } else {
            base::log::info(kHttpSseTransportLog, "Connected to MCP SSE endpoint", {{"url", url}});
            delay_ms = 500;
            splitter.reset();
            std::string error;
            StreamEnd end = co_await pump_notifications(reply->body, splitter, parse_sse_event, tx, *connected, kHttpSseTransportLog,
                                                        "SSE notification queue full, dropping notification", error);
            if (end == StreamEnd::disconnected) co_return;
            if (end == StreamEnd::receiver_gone) {
                base::log::debug(kHttpSseTransportLog, "SSE notification channel closed");
                co_return;
            }
            if (end == StreamEnd::failed) base::log::warn(kHttpSseTransportLog, "SSE stream error", {{"error", error}});
            base::log::debug(kHttpSseTransportLog, "SSE stream ended, will reconnect");
            splitter.reset();
        }
        if (!connected->load()) co_return;
        base::log::debug(kHttpSseTransportLog, "SSE reconnecting after delay", {{"delay_ms", delay_ms}});
        co_await rt::sleep(std::chrono::milliseconds(delay_ms));
        delay_ms = std::min<std::uint64_t>(delay_ms * 2, 30000);
    }
}

}  // namespace

std::optional<McpNotification> parse_sse_event(std::string_view event) {
    std::optional<std::string> data = gather_event_data(event, true);
    if (!data) return std::nullopt;
    base::Result<JsonRpcNotification> notification = read_notification(*data);
    if (!notification) {
        base::log::debug(kHttpSseTransportLog, "Failed to parse SSE data as JSON-RPC notification",
                         {{"error", notification.error().message()}, {"data", *data}});
        return std::nullopt;
    }
    return McpNotification::from_json_rpc(*notification);
}

HttpSseTransport::HttpSseTransport(std::string base_url, std::uint64_t timeout_secs, base::http::Client client,
                                   bool follow_redirects, std::shared_ptr<std::atomic<bool>> connected,
                                   rt::Receiver<McpNotification> notifications, rt::JoinHandle<void> listener)
    : base_url_(std::move(base_url)),
      timeout_secs_(timeout_secs),
      client_(std::move(client)),
      follow_redirects_(follow_redirects),
      connected_(std::move(connected)),
      notification_rx_(std::move(notifications)),
      listener_(std::move(listener)) {}

HttpSseTransport::~HttpSseTransport() {
    connected_->store(false);
    listener_.abort();
}

rt::Task<base::Result<std::shared_ptr<HttpSseTransport>>> HttpSseTransport::connect_with_timeout(
    std::string url, std::map<std::string, std::string> headers, std::uint64_t timeout_secs) {
    std::string base_url = trim_trailing_slashes(url);
    base::Result<base::http::Client> client = llm::build_http_client(timeout_millis(timeout_secs), default_headers(headers));
    if (!client) co_return std::move(client).error().context("Failed to build HTTP client");
    // Configured headers may hold credentials: they must not follow a redirect to wherever it points.
    const bool follow_redirects = headers.empty();

    base::http::Request probe;
    probe.method = base::http::Method::get;
    probe.url = base_url + "/health";
    probe.follow_redirects = follow_redirects;
    base::Result<base::http::Response> health = co_await client->send(std::move(probe));
    if (!health) {
        base::log::debug(kHttpSseTransportLog, "MCP server health check failed (non-fatal, will attempt SSE connection)",
                         {{"url", base_url}});
    }

    auto [tx, rx] = rt::channel<McpNotification>(kHttpNotificationCapacity);
    auto connected = std::make_shared<std::atomic<bool>>(true);
    rt::JoinHandle<void> listener =
        rt::spawn(legacy_sse_listener(base_url + "/sse", *client, follow_redirects, std::move(tx), connected));
    co_return std::shared_ptr<HttpSseTransport>(new HttpSseTransport(std::move(base_url), timeout_secs, std::move(*client),
                                                                     follow_redirects, std::move(connected),
                                                                     std::move(rx), std::move(listener)));
}

rt::Task<base::Result<JsonRpcResponse>> HttpSseTransport::request(JsonRpcRequest request) {
    if (!connected_->load()) co_return base::Error("Transport not connected");
    const std::string url = base_url_ + "/message";
    base::http::Request post;
    post.url = url;
    post.body = to_text(request);
    post.follow_redirects = follow_redirects_;
    base::Result<base::http::StreamedResponse> reply = co_await client_.send_streaming(std::move(post));
    if (!reply) co_return std::move(reply).error().context(fmt::format("HTTP request to {} failed", url));
    base::Result<std::string> body = co_await read_body(reply->body);
    if (reply->status < 200 || reply->status > 299) {
        co_return base::Error(fmt::format("MCP server returned HTTP {}: {}", status_text(reply->status),
                                          body ? *body : std::string()));
    }
    if (!body) co_return std::move(body).error().context("Failed to parse JSON-RPC response");
    base::Result<JsonRpcResponse> response = read_response(*body);
    if (!response) co_return std::move(response).error().context("Failed to parse JSON-RPC response");
    co_return response;
}

rt::Task<base::Result<void>> HttpSseTransport::notify(JsonRpcNotification notification) {
    if (!connected_->load()) co_return base::Error("Transport not connected");
    const std::string url = base_url_ + "/message";
    base::http::Request post;
    post.url = url;
    post.body = to_text(notification);
    post.follow_redirects = follow_redirects_;
    base::Result<base::http::StreamedResponse> reply = co_await client_.send_streaming(std::move(post));
    if (!reply) co_return std::move(reply).error().context(fmt::format("HTTP notification to {} failed", url));
    if (reply->status < 200 || reply->status > 299) {
        base::log::warn(kHttpSseTransportLog, "MCP notification returned non-success status", {{"status", status_text(reply->status)}});
    }
    co_return base::ok();  // the body is never read; dropping it ends the exchange
}

rt::Receiver<McpNotification> HttpSseTransport::notifications() { return notification_rx_.take(); }

rt::Task<base::Result<void>> HttpSseTransport::close() {
    connected_->store(false);
    rt::MutexGuard guard = co_await listener_mutex_.lock();
    listener_.abort();
    listener_ = rt::JoinHandle<void>();
    co_return base::ok();
}

}  // namespace zelvor::core::mcp
