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
#include "core/mcp/sse.h"

namespace zelvor::core::mcp {

namespace {

constexpr std::string_view kTarget = "zelvor_code_core::mcp::transport::streamable_http";

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

rt::Task<void> sse_listener(std::string url, base::http::Client client, bool follow_redirects,
                            rt::Sender<McpNotification> tx, std::shared_ptr<std::atomic<bool>> connected) {
    std::uint64_t delay_ms = 500;
    SseEventSplitter splitter(true);
    for (;;) {
        if (!connected->load()) co_return;
        base::http::Request request;
        request.method = base::http::Method::get;
        request.url = url;
        request.headers = {{"Accept", "text/event-stream"}};
        request.follow_redirects = follow_redirects;
        base::Result<base::http::StreamedResponse> reply = co_await client.send_streaming(std::move(request));
        if (!reply) {
            base::log::debug(kTarget, "Streamable HTTP SSE GET failed", {{"error", reply.error().chain()}});
        } else if (!is_success(reply->status)) {
            std::string status = status_text(reply->status);
            base::log::debug(kTarget, "Streamable HTTP GET SSE not supported by server (status {}), skipping",
                             {{"status", status}}, status);
            co_return;
        } else {
            delay_ms = 500;
            splitter.reset();
            std::string error;
            StreamEnd end = co_await pump_notifications(reply->body, splitter, extract_notification, tx, *connected,
                                                        kTarget, "Streamable HTTP notification queue full, dropping notification",
                                                        error);
            if (end == StreamEnd::disconnected || end == StreamEnd::receiver_gone) co_return;
            if (end == StreamEnd::failed) base::log::warn(kTarget, "Streamable HTTP SSE stream error", {{"error", error}});
        }
        if (!connected->load()) co_return;
        co_await rt::sleep(std::chrono::milliseconds(delay_ms));
        delay_ms = std::min<std::uint64_t>(delay_ms * 2, 30000);
    }
}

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

StreamableHttpTransport::StreamableHttpTransport(std::string url, base::http::Headers defaults, std::uint64_t timeout_secs,
                                                 base::http::Client client, bool follow_redirects,
                                                 std::shared_ptr<std::atomic<bool>> connected,
                                                 rt::Receiver<McpNotification> notifications, rt::JoinHandle<void> listener)
    : url_(std::move(url)),
      defaults_(std::move(defaults)),
      timeout_secs_(timeout_secs),
      client_(std::move(client)),
      follow_redirects_(follow_redirects),
      connected_(std::move(connected)),
      notification_rx_(std::move(notifications)),
      listener_(std::move(listener)) {}

StreamableHttpTransport::~StreamableHttpTransport() {
    connected_->store(false);
    listener_.abort();
}

rt::Task<base::Result<std::shared_ptr<StreamableHttpTransport>>> StreamableHttpTransport::connect_with_timeout(
    std::string url, std::map<std::string, std::string> headers, std::uint64_t timeout_secs) {
    std::string trimmed = trim_trailing_slashes(url);
    base::http::Headers defaults = default_headers(headers);
    base::Result<base::http::Client> client = llm::build_http_client(timeout_millis(timeout_secs), defaults);
    if (!client) co_return std::move(client).error().context("Failed to build HTTP client");
    // Configured headers may hold credentials: they must not follow a redirect to wherever it points.
    const bool follow_redirects = headers.empty();
    auto [tx, rx] = rt::channel<McpNotification>(kHttpNotificationCapacity);
    auto connected = std::make_shared<std::atomic<bool>>(true);
    rt::JoinHandle<void> listener = rt::spawn(sse_listener(trimmed, *client, follow_redirects, std::move(tx), connected));
    co_return std::shared_ptr<StreamableHttpTransport>(
        new StreamableHttpTransport(std::move(trimmed), std::move(defaults), timeout_secs, std::move(*client),
                                    follow_redirects, std::move(connected), std::move(rx), std::move(listener)));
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
        base::Result<std::string> body = co_await read_body(reply.body);
        if (!body && body.error().kind() == base::ErrorKind::invalid_input) co_return std::move(body).error();
        if (!body) co_return exchange_failed(std::move(body).error(), "Failed to parse JSON-RPC response", timeout_secs_);
        base::Result<JsonRpcResponse> response = read_response(*body);
        if (!response) co_return std::move(response).error().context("Failed to parse JSON-RPC response");
        co_return response;
    }
    SseEventSplitter splitter(true);
    std::vector<std::string> events;
    for (;;) {
        std::optional<base::http::BodyItem> item = co_await reply.body.next();
        if (!item) co_return base::Error("SSE stream ended without a JSON-RPC response");
        if (!*item) co_return exchange_failed(std::move(*item).error(), "SSE stream error", timeout_secs_);
        events.clear();
        bool within_limit = splitter.push(**item, events);
        for (const std::string& event : events) {
            if (std::optional<JsonRpcResponse> response = extract_json_rpc_response(event, id)) co_return std::move(*response);
        }
        if (!within_limit) co_return message_too_large();
    }
}

rt::Task<base::Result<JsonRpcResponse>> StreamableHttpTransport::request(JsonRpcRequest request) {
    if (!connected_->load()) co_return base::Error("Transport not connected");
    base::http::Request post;
    post.url = url_;
    post.headers = co_await request_headers();
    post.body = to_text(request);
    post.follow_redirects = follow_redirects_;
    base::Result<base::http::StreamedResponse> reply = co_await client_.send_streaming(std::move(post));
    if (!reply) co_return exchange_failed(std::move(reply).error(), fmt::format("Streamable HTTP POST to {} failed", url_), timeout_secs_);
    if (!is_success(reply->status)) {
        base::Result<std::string> body = co_await read_body(reply->body);
        co_return base::Error(fmt::format("MCP server returned HTTP {}: {}", status_text(reply->status),
                                          body ? *body : std::string()));
    }
    co_return co_await parse_response(std::move(*reply), request.id);
}

rt::Task<base::Result<void>> StreamableHttpTransport::notify(JsonRpcNotification notification) {
    if (!connected_->load()) co_return base::Error("Transport not connected");
    base::http::Request post;
    post.url = url_;
    post.headers = co_await request_headers();
    post.body = to_text(notification);
    post.follow_redirects = follow_redirects_;
    base::Result<base::http::StreamedResponse> reply = co_await client_.send_streaming(std::move(post));
    if (!reply) co_return std::move(reply).error().context(fmt::format("Streamable HTTP notification to {} failed", url_));
    if (!is_success(reply->status)) {
        base::log::warn(kTarget, "Streamable HTTP notification returned non-success status",
                        {{"status", status_text(reply->status)}});
    }
    co_return base::ok();
}

rt::Receiver<McpNotification> StreamableHttpTransport::notifications() { return notification_rx_.take(); }

rt::Task<base::Result<void>> StreamableHttpTransport::close() {
    connected_->store(false);
    {
        rt::RwLockReadGuard guard = co_await session_lock_.read();
        if (session_id_) {
            DeleteRequest request{url_, defaults_, timeout_millis(timeout_secs_)};
            if (is_visible_header_value(*session_id_)) request.headers.emplace_back("Mcp-Session-Id", *session_id_);
            auto job = rt::spawn_blocking([request = std::move(request)] { send_delete(request); });
            co_await std::move(job);
        }
    }
    rt::MutexGuard guard = co_await listener_mutex_.lock();
    listener_.abort();
    listener_ = rt::JoinHandle<void>();
    co_return base::ok();
}

}  // namespace zelvor::core::mcp
