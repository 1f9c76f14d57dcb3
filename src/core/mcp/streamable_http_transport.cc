#include "core/mcp/streamable_http_transport.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <curl/curl.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/blocking.h"
#include "base/rt/time.h"
#include "core/llm/http.h"
#include "core/mcp/http_exchange.h"

namespace zelvor::core::mcp {

namespace {

constexpr std::string_view kTarget = "zelvor_code_core::mcp::transport::streamable_http";

// The GET stream a server may offer for its notifications; a server that offers none is not asked again.
class NotificationListener final : public StreamListener {
public:
    explicit NotificationListener(rt::Sender<McpNotification> tx) : tx_(std::move(tx)) {}

    void unreachable(const base::Error& error) override {
        base::log::debug(kTarget, "Streamable HTTP SSE GET failed", {{"error", error.chain()}});
    }
    bool refused(std::uint16_t status) override {
        std::string text = status_text(status);
        base::log::debug(kTarget, "Streamable HTTP GET SSE not supported by server (status {}), skipping", {{"status", text}}, text);
        return false;
    }
    bool event(std::string_view event) override {
        std::optional<McpNotification> notification = extract_notification(event);
        return !notification || offer_notification(std::move(*notification), tx_, kTarget,
                                                   "Streamable HTTP notification queue full, dropping notification");
    }
    void ended(StreamEnd, const base::Error* error) override {
        if (error != nullptr) base::log::warn(kTarget, "Streamable HTTP SSE stream error", {{"error", error->chain()}});
    }

private:
    rt::Sender<McpNotification> tx_;
};

// base/http sends GET and POST only; the one DELETE of a session goes through libcurl directly, on
// the blocking pool, with the same headers, proxies and time limit as the transport's client.
struct DeleteRequest {
    std::string url;
    base::http::Headers headers;
    std::chrono::milliseconds timeout;
};

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

void send_delete(const DeleteRequest& request) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
    llm::ExplicitProxyConfig proxies = llm::proxy_config_from_env();
    const bool https = request.url.starts_with("https://");
    std::optional<std::string> proxy = https ? proxies.https : proxies.http;
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    (void)curl_easy_perform(easy);
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
}

std::optional<JsonRpcResponse> response_for(std::string_view data, std::uint64_t id) {
    base::Result<nlohmann::json> value = base::json::parse(data);
    if (!value || !value->is_object() || value->contains("method")) return std::nullopt;
    base::Result<JsonRpcResponse> response = read_response(data);
    if (!response || response->id != id) return std::nullopt;
    return std::move(*response);
}

}  // namespace

std::optional<JsonRpcResponse> extract_json_rpc_response(std::string_view event, std::uint64_t id) {
    std::optional<std::string> data = gather_event_data(event, true);
    if (!data) return std::nullopt;
    return response_for(*data, id);
}

std::optional<McpNotification> extract_notification(std::string_view event) {
    std::optional<std::string> data = gather_event_data(event, true);
    if (!data) return std::nullopt;
    base::Result<JsonRpcNotification> notification = read_notification(*data);
    if (!notification) return std::nullopt;
    return McpNotification::from_json_rpc(*notification);
}

StreamableHttpTransport::StreamableHttpTransport(std::string url, base::http::Headers defaults, HttpExchange http,
                                                 std::shared_ptr<std::atomic<bool>> connected,
                                                 rt::Receiver<McpNotification> notifications, rt::JoinHandle<void> listener)
    : HttpTransportBase(std::move(http), std::move(connected), std::move(notifications), std::move(listener)),
      url_(std::move(url)),
      defaults_(std::move(defaults)) {}

rt::Task<base::Result<std::shared_ptr<StreamableHttpTransport>>> StreamableHttpTransport::connect_with_timeout(
    std::string url, std::map<std::string, std::string> headers, std::uint64_t timeout_secs) {
    std::string trimmed = trim_trailing_slashes(url);
    base::Result<base::http::Client> client = mcp_http_client(headers, timeout_secs);
    if (!client) co_return std::move(client).error();
    const bool follow_redirects = may_follow_redirects(headers);
    auto [tx, rx] = rt::channel<McpNotification>(kHttpNotificationCapacity);
    auto connected = std::make_shared<std::atomic<bool>>(true);
    auto listener = std::make_unique<NotificationListener>(std::move(tx));
    rt::JoinHandle<void> listening = rt::spawn(listen(*client, trimmed, follow_redirects, connected, std::move(listener)));
    co_return std::shared_ptr<StreamableHttpTransport>(new StreamableHttpTransport(
        std::move(trimmed), default_headers(headers), HttpExchange(std::move(*client), timeout_secs, follow_redirects),
        std::move(connected), std::move(rx), std::move(listening)));
}

rt::Task<std::optional<std::string>> StreamableHttpTransport::session_id() const {
    rt::RwLockReadGuard guard = co_await session_lock_.read();
    co_return session_id_;
}

rt::Task<base::http::Headers> StreamableHttpTransport::request_headers() const {
    base::http::Headers out{{"Accept", "application/json, text/event-stream"}};
    rt::RwLockReadGuard guard = co_await session_lock_.read();
    if (session_id_ && is_visible_header_value(*session_id_)) out.emplace_back("Mcp-Session-Id", *session_id_);
    co_return out;
}

rt::Task<void> StreamableHttpTransport::capture_session_id(const base::http::Headers& reply) {
    std::optional<std::string_view> value = base::http::find_header(reply, "Mcp-Session-Id");
    if (!value || !is_visible_header_value(*value)) co_return;
    std::string copy(*value);
    rt::RwLockWriteGuard guard = co_await session_lock_.write();
    session_id_ = std::move(copy);
}

rt::Task<base::Result<JsonRpcResponse>> StreamableHttpTransport::parse_response(base::http::StreamedResponse reply,
                                                                                std::uint64_t id) {
    co_await capture_session_id(reply.headers);
    std::optional<std::string_view> type = base::http::find_header(reply.headers, "content-type");
    std::string content_type = type && is_visible_header_value(*type) ? std::string(*type) : std::string();
    if (content_type.find("text/event-stream") == std::string::npos) {
        base::Result<std::string> body = co_await http_.read_reply(reply.body);
        if (!body) co_return std::move(body).error();
        co_return parse_reply(*body);
    }
    base::http::SseParser sse(kMaxPendingEventBytes);
    std::optional<JsonRpcResponse> response;
    const std::function<bool(std::string_view)> on_event = [&](std::string_view event) {
        response = extract_json_rpc_response(event, id);
        return !response;
    };
    std::optional<base::Error> error;
    const StreamEnd end = co_await pump_events(reply.body, sse, nullptr, on_event, error);
    switch (end) {
        case StreamEnd::stopped: co_return std::move(*response);
        case StreamEnd::failed: co_return http_.failed(std::move(*error), "SSE stream error");
        case StreamEnd::too_large: co_return message_too_large();
        case StreamEnd::finished:
        case StreamEnd::disconnected: break;
    }
    co_return base::Error("SSE stream ended without a JSON-RPC response");
}

rt::Task<base::Result<JsonRpcResponse>> StreamableHttpTransport::request(JsonRpcRequest request) {
    if (!connected_->load()) co_return base::Error("Transport not connected");
    base::http::Headers headers = co_await request_headers();
    std::string text = to_text(request);
    std::string failure = fmt::format("Streamable HTTP POST to {} failed", url_);
    base::Result<base::http::StreamedResponse> reply =
        co_await http_.post_request(url_, std::move(headers), std::move(text), std::move(failure));
    if (!reply) co_return std::move(reply).error();
    co_return co_await parse_response(std::move(*reply), request.id);
}

rt::Task<base::Result<void>> StreamableHttpTransport::notify(JsonRpcNotification notification) {
    if (!connected_->load()) co_return base::Error("Transport not connected");
    base::http::Headers headers = co_await request_headers();
    std::string text = to_text(notification);
    std::string failure = fmt::format("Streamable HTTP notification to {} failed", url_);
    co_return co_await http_.post_notification(url_, std::move(headers), std::move(text), std::move(failure), kTarget,
                                               "Streamable HTTP notification returned non-success status");
}

rt::Task<base::Result<void>> StreamableHttpTransport::close() {
    connected_->store(false);
    {
        rt::RwLockReadGuard guard = co_await session_lock_.read();
        if (session_id_) {
            DeleteRequest request{url_, defaults_, timeout_millis(http_.timeout_secs())};
            if (is_visible_header_value(*session_id_)) request.headers.emplace_back("Mcp-Session-Id", *session_id_);
            auto job = rt::spawn_blocking([request = std::move(request)] { send_delete(request); });
            co_await std::move(job);
        }
    }
    co_await stop_listener();
    co_return base::ok();
}

}  // namespace zelvor::core::mcp
