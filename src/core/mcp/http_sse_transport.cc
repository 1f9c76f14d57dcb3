#include "core/mcp/http_sse_transport.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/oneshot.h"
#include "base/rt/time.h"
#include "core/mcp/http_exchange.h"

namespace zelvor::core::mcp {

namespace {
constexpr std::string_view kHttpSseTransportLog = "zelvor_code_core::mcp::transport::http_sse";
}  // namespace

struct HttpSseTransport::StreamState {
    using Reply = base::Result<JsonRpcResponse>;

    std::mutex mutex;
    std::optional<std::string> endpoint;          // where to post, while the stream that announced it is open
    bool announcing = false;                      // the stream announces its endpoint (it did once)
    std::uint64_t announcements = 0;              // endpoints announced so far, each a new server session
    std::optional<rt::OneShotSender<bool>> heard;  // sent once the stream has said whether it announces one
    // Requests posted to the announced endpoint, waiting for their reply on the stream.
    std::unordered_map<std::uint64_t, rt::OneShotSender<Reply>> waiting;
    // Requests waiting for the stream to come back with its new endpoint: nullopt when it has, else why
    // the attempt failed.
    std::vector<rt::OneShotSender<std::optional<base::Error>>> reopening;
    std::optional<base::Error> gone;  // the listener has ended for good: the stream will not come back

    void settle() {
        std::optional<rt::OneShotSender<bool>> first;
        std::lock_guard lock(mutex);
        first.swap(heard);
        if (first) (void)first->send(true);
    }

    std::optional<std::string> current_endpoint() {
        std::lock_guard lock(mutex);
        return endpoint;
    }

    std::uint64_t current_announcement() {
        std::lock_guard lock(mutex);
        return announcements;
    }

    void announce(std::string url) {
        std::vector<rt::OneShotSender<std::optional<base::Error>>> woken;
        std::lock_guard lock(mutex);
        endpoint = std::move(url);
        announcing = true;
        ++announcements;
        woken.swap(reopening);
        for (auto& sender : woken) (void)sender.send(std::nullopt);
    }

    // The listener has ended for good (the transport closed, or nobody takes notifications any more):
    // requests waiting for the stream fail now, and later ones at once.
    void stream_gone(base::Error why) {
        std::vector<rt::OneShotSender<std::optional<base::Error>>> woken;
        std::lock_guard lock(mutex);
        gone = why;
        woken.swap(reopening);
        for (auto& sender : woken) (void)sender.send(why);
    }

    // The listener could not open the stream again: requests waiting for it fail with why.
    void reopen_failed(const base::Error& why) {
        std::vector<rt::OneShotSender<std::optional<base::Error>>> woken;
        std::lock_guard lock(mutex);
        woken.swap(reopening);
        for (auto& sender : woken) (void)sender.send(why);
    }

    // Nothing while messages can be posted (to the announced endpoint, or to "{url}/message" for a
    // server that announces none); otherwise what tells when the stream is back.
    std::optional<rt::OneShotReceiver<std::optional<base::Error>>> wait_for_endpoint() {
        std::lock_guard lock(mutex);
        if (endpoint || !announcing) return std::nullopt;
        auto [tx, rx] = rt::oneshot<std::optional<base::Error>>();
        if (gone) {
            (void)tx.send(gone);
        } else {
            reopening.push_back(std::move(tx));
        }
        return std::move(rx);
    }

    rt::OneShotReceiver<Reply> wait_for(std::uint64_t id) {
        auto [tx, rx] = rt::oneshot<Reply>();
        std::optional<rt::OneShotSender<Reply>> replaced;
        std::lock_guard lock(mutex);
        auto it = waiting.find(id);
        if (it != waiting.end()) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(tx);
        } else {
            waiting.emplace(id, std::move(tx));
        }
        return std::move(rx);
    }

    void forget(std::uint64_t id) {
        std::optional<rt::OneShotSender<Reply>> dropped;
        std::lock_guard lock(mutex);
        auto it = waiting.find(id);
        if (it == waiting.end()) return;
        dropped.emplace(std::move(it->second));
        waiting.erase(it);
    }

    // True when a request waited for this reply.
    bool deliver(JsonRpcResponse response) {
        if (!response.id) return false;
        std::optional<rt::OneShotSender<Reply>> slot;
        {
            std::lock_guard lock(mutex);
            auto it = waiting.find(*response.id);
            if (it == waiting.end()) return false;
            slot.emplace(std::move(it->second));
            waiting.erase(it);
        }
        (void)slot->send(std::move(response));
        return true;
    }

    // The stream that carried the replies has ended: what waits for one now fails at once, with `why`
    // when the stream was cut for a reason worth telling, and the session's endpoint went with it.
    void end_of_stream(const base::Error* why) {
        std::unordered_map<std::uint64_t, rt::OneShotSender<Reply>> dropped;
        std::lock_guard lock(mutex);
        dropped.swap(waiting);
        endpoint.reset();
        if (why == nullptr) return;
        for (auto& [id, sender] : dropped) (void)sender.send(*why);
    }
};

namespace {

// One event of the stream: the endpoint announcement, a reply to a request posted there, a request
// from the server (answered by a POST to where messages go), or a notification.
bool handle_stream_event(std::string_view event, const std::string& stream_url, const std::string& base_url,
                         const HttpExchange& http, HttpSseTransport::StreamState& state,
                         const rt::Sender<McpNotification>& tx) {
    std::optional<std::string> name = event_name(event);
    std::optional<std::string> data = gather_event_data(event, true);
    if (!name && !data) return true;  // comments and keep-alives say nothing
    if (name == "endpoint") {
        std::optional<std::string> url = data ? resolve_url(stream_url, *data) : std::nullopt;
        if (!url) {
            base::log::warn(kHttpSseTransportLog, "MCP SSE endpoint event without a usable URL", {{"data", data.value_or("")}});
        } else if (url_origin(*url) != url_origin(stream_url)) {
            // Configured headers may hold credentials: they go to the configured origin only.
            base::log::warn(kHttpSseTransportLog, "MCP SSE endpoint on another origin refused", {{"url", *url}});
        } else {
            base::log::debug(kHttpSseTransportLog, "MCP SSE endpoint announced", {{"url", *url}});
            state.announce(std::move(*url));
        }
        state.settle();
        return true;
    }
    state.settle();
    if (!data) return true;
    base::Result<IncomingMessage> message = read_incoming(*data);
    if (!message) {
        base::log::debug(kHttpSseTransportLog, "Failed to parse SSE data as JSON-RPC notification",
                         {{"error", message.error().message()}, {"data", *data}});
        return true;
    }
    if (auto* reply = std::get_if<JsonRpcResponse>(&*message)) {
        (void)state.deliver(std::move(*reply));  // one nobody waits for any more is dropped
        return true;
    }
    if (const auto* request = std::get_if<JsonRpcServerRequest>(&*message)) {
        std::string url = state.current_endpoint().value_or(base_url + "/message");
        answer_in_background(http, std::move(url), base::http::Headers(), *request, kHttpSseTransportLog);
        return true;
    }
    return offer_notification(McpNotification::from_json_rpc(std::get<JsonRpcNotification>(*message)), tx,
                              kHttpSseTransportLog, "SSE notification queue full, dropping notification");
}

// The "{url}/sse" stream: every event goes to handle_stream_event; the stream that ends takes the replies
// still awaited on it along.
class SseStreamListener final : public StreamListener {
public:
    SseStreamListener(std::string url, std::string base_url, HttpExchange http, rt::Sender<McpNotification> tx,
                      std::shared_ptr<HttpSseTransport::StreamState> state)
        : url_(std::move(url)),
          base_url_(std::move(base_url)),
          http_(std::move(http)),
          tx_(std::move(tx)),
          state_(std::move(state)) {}

    void connecting() override { base::log::debug(kHttpSseTransportLog, "Connecting to MCP SSE endpoint", {{"url", url_}}); }
    void unreachable(const base::Error& error) override {
        base::log::warn(kHttpSseTransportLog, "SSE connection failed", {{"error", error.chain()}});
        state_->settle();  // no stream: nothing announced meanwhile
        state_->reopen_failed(error.context(fmt::format("SSE connection to {} failed", url_)));
    }
    bool refused(std::uint16_t status) override {
        base::log::warn(kHttpSseTransportLog, "SSE connection failed with status", {{"status", status_text(status)}});
        state_->settle();
        state_->reopen_failed(base::Error(fmt::format("SSE connection to {} failed with HTTP {}", url_, status_text(status))));
        return true;
    }
    void opened() override { base::log::info(kHttpSseTransportLog, "Connected to MCP SSE endpoint", {{"url", url_}}); }
    bool event(std::string_view event) override {
        return handle_stream_event(event, url_, base_url_, http_, *state_, tx_);
    }
    void ended(StreamEnd end, const base::Error* error) override {
        // Only a message past the limit says more than that the stream ended.
        state_->end_of_stream(end == StreamEnd::too_large ? error : nullptr);
        if (end == StreamEnd::disconnected) return;
        if (end == StreamEnd::stopped) {
            base::log::debug(kHttpSseTransportLog, "SSE notification channel closed");
            state_->stream_gone(base::Error(fmt::format("The MCP event stream at {} was closed", url_)));
            return;
        }
        if (error != nullptr) base::log::warn(kHttpSseTransportLog, "SSE stream error", {{"error", error->chain()}});
        base::log::debug(kHttpSseTransportLog, "SSE stream ended, will reconnect");
        state_->settle();
    }
    void waiting(std::chrono::milliseconds delay) override {
        base::log::debug(kHttpSseTransportLog, "SSE reconnecting after delay", {{"delay_ms", static_cast<std::uint64_t>(delay.count())}});
    }

private:
    std::string url_;
    std::string base_url_;
    HttpExchange http_;
    rt::Sender<McpNotification> tx_;
    std::shared_ptr<HttpSseTransport::StreamState> state_;
};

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

HttpSseTransport::HttpSseTransport(std::string base_url, HttpExchange http, std::shared_ptr<std::atomic<bool>> connected,
                                   std::shared_ptr<StreamState> state, rt::Receiver<McpNotification> notifications,
                                   rt::JoinHandle<void> listener)
    : HttpTransportBase(std::move(http), std::move(connected), std::move(notifications), std::move(listener)),
      base_url_(std::move(base_url)),
      state_(std::move(state)) {}

std::string HttpSseTransport::message_url() const { return state_->current_endpoint().value_or(base_url_ + "/message"); }

rt::Task<base::Result<std::shared_ptr<HttpSseTransport>>> HttpSseTransport::connect_with_timeout(
    std::string url, std::map<std::string, std::string> headers, std::uint64_t timeout_secs) {
    std::string base_url = trim_trailing_slashes(url);
    base::Result<base::http::Client> client = mcp_http_client(headers, timeout_secs);
    if (!client) co_return std::move(client).error();
    // The stream has no time limit of its own: with the SDK's SSE transport the server's session lives
    // exactly as long as the stream does.
    base::Result<base::http::Client> stream_client = mcp_http_client(headers, std::nullopt);
    if (!stream_client) co_return std::move(stream_client).error();
    const bool follow_redirects = may_follow_redirects(headers);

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
    auto state = std::make_shared<StreamState>();
    auto [heard_tx, heard_rx] = rt::oneshot<bool>();
    state->heard.emplace(std::move(heard_tx));
    std::string stream_url = base_url + "/sse";
    HttpExchange http(std::move(*client), timeout_secs, follow_redirects);
    auto listener = std::make_unique<SseStreamListener>(stream_url, base_url, http, std::move(tx), state);
    rt::JoinHandle<void> listening =
        rt::spawn(listen(std::move(*stream_client), std::move(stream_url), follow_redirects, connected, std::move(listener)));
    auto hearing = heard_rx.recv();
    (void)co_await rt::with_timeout(std::min<std::chrono::milliseconds>(kEndpointWait, timeout_millis(timeout_secs)),
                                    std::move(hearing));
    co_return std::shared_ptr<HttpSseTransport>(new HttpSseTransport(std::move(base_url), std::move(http),
                                                                     std::move(connected), std::move(state),
                                                                     std::move(rx), std::move(listening)));
}

rt::Task<base::Result<JsonRpcResponse>> HttpSseTransport::request(JsonRpcRequest request) {
    if (!connected_->load()) co_return base::Error("Transport not connected");
    const auto deadline = std::chrono::steady_clock::now() + timeout_millis(http_.timeout_secs());
    // The endpoint dies with its stream: wait for the stream's next one rather than post where nobody
    // answers any more.
    base::Result<void> open = co_await stream_open(deadline);
    if (!open) co_return std::move(open).error();
    if (request.method == "initialize") {
        rt::MutexGuard guard = co_await session_mutex_.lock();
        initialize_ = request;
        session_endpoint_ = state_->current_announcement();
    } else {
        base::Result<void> session = co_await ensure_session(deadline);
        if (!session) co_return std::move(session).error();
    }
    co_return co_await exchange(std::move(request), deadline);
}

rt::Task<base::Result<void>> HttpSseTransport::stream_open(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        std::optional<rt::OneShotReceiver<std::optional<base::Error>>> reopened = state_->wait_for_endpoint();
        if (!reopened) co_return base::ok();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto waiting = reopened->recv();
        base::Result<std::optional<base::Error>> woken =
            co_await rt::with_timeout(std::max(left, std::chrono::milliseconds(0)), std::move(waiting));
        if (!woken) {
            if (woken.error().is_timed_out()) co_return timed_out();
            co_return base::Error("Transport not connected");
        }
        if (*woken) co_return std::move(**woken);
    }
}

base::Error HttpSseTransport::timed_out() const {
    return base::Error(fmt::format("MCP request timed out after {}s", http_.timeout_secs()), base::ErrorKind::timed_out);
}

rt::Task<base::Result<void>> HttpSseTransport::ensure_session(std::chrono::steady_clock::time_point deadline) {
    rt::MutexGuard guard = co_await session_mutex_.lock();
    const std::uint64_t announcement = state_->current_announcement();
    if (!initialize_ || announcement == session_endpoint_) co_return base::ok();
    base::log::info(kHttpSseTransportLog, "MCP SSE stream announced a new session; initialising it again",
                    {{"url", message_url()}});
    JsonRpcRequest again = *initialize_;
    again.id = std::numeric_limits<std::uint64_t>::max() - announcement;  // never one of the client's ids
    base::Result<JsonRpcResponse> answered = co_await exchange(std::move(again), deadline);
    if (!answered) co_return std::move(answered).error().context("Failed to initialise the new MCP SSE session");
    if (answered->error) {
        co_return base::Error(fmt::format("Failed to initialise the new MCP SSE session: {}", answered->error->message));
    }
    if (initialized_) {
        base::Result<void> told = co_await post_notification(*initialized_);
        if (!told) co_return std::move(told).error().context("Failed to initialise the new MCP SSE session");
    }
    session_endpoint_ = announcement;
    co_return base::ok();
}

rt::Task<base::Result<JsonRpcResponse>> HttpSseTransport::exchange(JsonRpcRequest request,
                                                                   std::chrono::steady_clock::time_point deadline) {
    std::optional<std::string> endpoint = state_->current_endpoint();
    std::string url = endpoint.value_or(base_url_ + "/message");
    const std::uint64_t id = request.id;
    // Posted to an announced endpoint, the reply may come on the stream: wait for it from before the POST.
    std::optional<rt::OneShotReceiver<StreamState::Reply>> on_stream;
    if (endpoint) on_stream.emplace(state_->wait_for(id));
    std::string failure = fmt::format("HTTP request to {} failed", url);
    std::string text = to_text(request);
    base::Result<base::http::StreamedResponse> reply =
        co_await http_.post_request(std::move(url), base::http::Headers(), std::move(text), std::move(failure));
    if (!reply) {
        state_->forget(id);
        co_return std::move(reply).error();
    }
    base::Result<std::string> body = co_await http_.read_reply(reply->body);
    if (!body) {
        state_->forget(id);
        co_return std::move(body).error();
    }
    base::Result<JsonRpcResponse> response = parse_reply(*body);
    if (response || !on_stream) {
        state_->forget(id);
        co_return response;
    }
    // Accepted without the answer in the body: it comes on the stream.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto waiting = on_stream->recv();
    base::Result<StreamState::Reply> streamed =
        co_await rt::with_timeout(std::max(left, std::chrono::milliseconds(0)), std::move(waiting));
    if (streamed) co_return std::move(*streamed);  // the reply, or why the stream was cut
    state_->forget(id);
    if (streamed.error().is_timed_out()) co_return timed_out();
    co_return base::Error(fmt::format("The MCP event stream ended before the reply to request {} arrived", id));
}

rt::Task<base::Result<void>> HttpSseTransport::notify(JsonRpcNotification notification) {
    if (!connected_->load()) co_return base::Error("Transport not connected");
    if (notification.method == "notifications/initialized") {
        rt::MutexGuard guard = co_await session_mutex_.lock();
        initialized_ = notification;
    } else {
        const auto deadline = std::chrono::steady_clock::now() + timeout_millis(http_.timeout_secs());
        base::Result<void> session = co_await ensure_session(deadline);
        if (!session) co_return std::move(session).error();
    }
    co_return co_await post_notification(std::move(notification));
}

rt::Task<base::Result<void>> HttpSseTransport::post_notification(JsonRpcNotification notification) {
    std::string url = message_url();
    std::string failure = fmt::format("HTTP notification to {} failed", url);
    std::string text = to_text(notification);
    co_return co_await http_.post_notification(std::move(url), base::http::Headers(), std::move(text), std::move(failure),
                                               kHttpSseTransportLog, "MCP notification returned non-success status");
}

rt::Task<base::Result<void>> HttpSseTransport::close() {
    connected_->store(false);
    co_await stop_listener();
    state_->end_of_stream(nullptr);
    state_->stream_gone(base::Error("Transport not connected"));
    co_return base::ok();
}

}  // namespace zelvor::core::mcp
