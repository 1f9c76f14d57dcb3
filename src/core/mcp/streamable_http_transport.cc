/*
 * Sends each JSON-RPC message as a POST to one URL and reads the reply as a JSON body or an event
 * stream. A request goes through post, which builds the headers, sends, and lets parse_response
 * store any session id before it looks for the answer. If a request that named a session gets a
 * 404, renew_session replays the saved initialize and initialized messages and the request is sent
 * once more. Meanwhile a background listener feeds notifications into a channel. session_lock_
 * guards the id; renew_mutex_ guards the saved messages and lets one renewal run at a time.
 */
#include "core/mcp/streamable_http_transport.h"

#include <algorithm>
#include <chrono>
#include <limits>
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
// A request from the server on it is answered without a session id, as the GET itself goes without one.
class NotificationListener final : public StreamListener {
public:
    // Holds its own HttpExchange and URL, so it does not depend on the transport object, which is
    // created after it.
    NotificationListener(rt::Sender<McpNotification> tx, HttpExchange http, std::string url)
        : tx_(std::move(tx)), http_(std::move(http)), url_(std::move(url)) {}

    void unreachable(const base::Error& error) override {
        base::log::debug(kTarget, "Streamable HTTP SSE GET failed", {{"error", error.chain()}});
    }
    bool refused(std::uint16_t status) override {
        std::string text = status_text(status);
        base::log::debug(kTarget, "Streamable HTTP GET SSE not supported by server (status {}), skipping", {{"status", text}}, text);
        return false;
    }
    // Returning true passes over whatever needs no action here: events that hold no message, and
    // responses, since no request waits on this stream. For a notification the result of
    // offer_notification is passed on.
    bool event(std::string_view event) override {
        std::optional<IncomingMessage> message = event_message(event);
        if (!message) return true;
        if (const auto* request = std::get_if<JsonRpcServerRequest>(&*message)) {
            base::http::Headers headers{{"Accept", "application/json, text/event-stream"}};
            answer_in_background(http_, url_, std::move(headers), *request, kTarget);
            return true;
        }
        const auto* notification = std::get_if<JsonRpcNotification>(&*message);
        return notification == nullptr ||
               offer_notification(McpNotification::from_json_rpc(*notification), tx_, kTarget,
                                  "Streamable HTTP notification queue full, dropping notification");
    }
    // An end without an error is not logged, whatever its kind.
    void ended(StreamEnd, const base::Error* error) override {
        if (error != nullptr) base::log::warn(kTarget, "Streamable HTTP SSE stream error", {{"error", error->chain()}});
    }

private:
    rt::Sender<McpNotification> tx_;
    HttpExchange http_;
    std::string url_;
};

// base/http sends GET and POST only; the one DELETE of a session goes through libcurl directly, on
// the blocking pool, with the same headers, proxies and time limit as the transport's client.
struct DeleteRequest {
    // Holds values rather than references because it is moved into a job on another thread.
    std::string url;
    base::http::Headers headers;
    std::chrono::milliseconds timeout;
};

// libcurl takes any return value other than the full byte count as a write error and aborts the
// transfer. Without a callback it would print the body to standard output.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// Blocks the calling thread until the transfer ends or times out. Nothing is reported back: a
// failed DELETE, or a handle that could not be created, leaves close successful.
void send_delete(const DeleteRequest& request) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return;
    curl_slist* list = nullptr;
    // libcurl copies each line, so the temporary string may go at once. The pair Accept and
    // text/plain becomes "Accept: text/plain".
    for (const auto& [name, value] : request.headers) {
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
    // CURLOPT_CUSTOMREQUEST replaces just the method word; the transfer still behaves like a GET,
    // and its body goes to discard_body.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body);
    // Keeps libcurl from using signals for its timeouts, which does not work well in a program
    // with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so the session id and the default headers are not sent on to the
    // address it names.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Zero would mean no time limit to libcurl, so a count of 0 or less becomes 1 millisecond.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
    llm::ExplicitProxyConfig proxies = llm::proxy_config_from_env();
    const bool https = request.url.starts_with("https://");
    std::optional<std::string> proxy = https ? proxies.https : proxies.http;
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    (void)curl_easy_perform(easy);
    // libcurl keeps a pointer to the header list instead of a copy, so it can be freed only after
    // the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
}

}  // namespace

std::optional<JsonRpcResponse> extract_json_rpc_response(std::string_view event, std::uint64_t id) {
    std::optional<IncomingMessage> message = event_message(event);
    auto* response = message ? std::get_if<JsonRpcResponse>(&*message) : nullptr;
    // The response's id is optional, and an empty one is unequal to every number, so a response
    // without an id is passed over as well. With id 7, a response to 8 gives nullopt.
    if (response == nullptr || response->id != id) return std::nullopt;
    return std::move(*response);
}

std::optional<McpNotification> extract_notification(std::string_view event) {
    std::optional<IncomingMessage> message = event_message(event);
    const auto* notification = message ? std::get_if<JsonRpcNotification>(&*message) : nullptr;
    if (notification == nullptr) return std::nullopt;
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
    // Shared with the listening task, so the false that close stores is visible there too.
    auto connected = std::make_shared<std::atomic<bool>>(true);
    HttpExchange http(std::move(*client), timeout_secs, follow_redirects);
    auto listener = std::make_unique<NotificationListener>(std::move(tx), http, trimmed);
    rt::JoinHandle<void> listening =
        rt::spawn(listen(http.client(), trimmed, follow_redirects, connected, std::move(listener)));
    // The listener has taken its copies of http, trimmed and connected by now, which is why they
    // can be moved only here.
    co_return std::shared_ptr<StreamableHttpTransport>(new StreamableHttpTransport(std::move(trimmed), default_headers(headers),
                                                                                   std::move(http), std::move(connected),
                                                                                   std::move(rx), std::move(listening)));
}

rt::Task<std::optional<std::string>> StreamableHttpTransport::session_id() const {
    rt::RwLockReadGuard guard = co_await session_lock_.read();
    co_return session_id_;
}

// When given, sent receives exactly the id that went into the headers. The caller needs that value
// and not a later look at session_id_, which another request may have replaced by then. If no id
// is added, sent is left untouched.
rt::Task<base::http::Headers> StreamableHttpTransport::request_headers(bool with_session, std::optional<std::string>* sent) const {
    base::http::Headers out{{"Accept", "application/json, text/event-stream"}};
    if (!with_session) co_return out;
    rt::RwLockReadGuard guard = co_await session_lock_.read();
    if (session_id_ && is_visible_header_value(*session_id_)) {
        out.emplace_back("Mcp-Session-Id", *session_id_);
        if (sent != nullptr) *sent = session_id_;
    }
    co_return out;
}

// A reply without the header, or with a value that cannot be sent back as one, leaves the stored
// id alone, so the server need not repeat it in each reply.
rt::Task<void> StreamableHttpTransport::capture_session_id(const base::http::Headers& reply) {
    std::optional<std::string_view> value = base::http::find_header(reply, "Mcp-Session-Id");
    if (!value || !is_visible_header_value(*value)) co_return;
    // Copied before the lock is requested, so the write lock covers no more than a move.
    std::string copy(*value);
    rt::RwLockWriteGuard guard = co_await session_lock_.write();
    session_id_ = std::move(copy);
}

rt::Task<base::Result<JsonRpcResponse>> StreamableHttpTransport::parse_response(base::http::StreamedResponse reply,
                                                                                std::uint64_t id) {
    // Comes first so that an id given by this very reply is already in answer_headers below.
    co_await capture_session_id(reply.headers);
    std::optional<std::string_view> type = base::http::find_header(reply.headers, "content-type");
    std::string content_type = type && is_visible_header_value(*type) ? std::string(*type) : std::string();
    // A substring match, so "text/event-stream; charset=utf-8" counts as a stream. A missing or
    // unusable content type is read as a single JSON body.
    if (content_type.find("text/event-stream") == std::string::npos) {
        base::Result<std::string> body = co_await http_.read_reply(reply.body);
        if (!body) co_return std::move(body).error();
        co_return parse_reply(*body);
    }
    // Requests the server makes while it works on this one travel on the same stream; their answers go
    // back under the session the reply belongs to.
    base::http::Headers answer_headers = co_await request_headers(true, nullptr);
    base::http::SseParser sse(kMaxPendingEventBytes);
    std::optional<JsonRpcResponse> response;
    // True keeps the stream going, false stops it once the wanted response is stored. The locals
    // are captured by reference, which holds because pump_events is awaited before they go out of
    // scope.
    const std::function<bool(std::string_view)> on_event = [&](std::string_view event) {
        std::optional<IncomingMessage> message = event_message(event);
        if (!message) return true;
        if (const auto* request = std::get_if<JsonRpcServerRequest>(&*message)) {
            answer_in_background(http_, url_, answer_headers, *request, kTarget);
            return true;
        }
        auto* answer = std::get_if<JsonRpcResponse>(&*message);
        // While waiting for id 5, a response to id 4 is skipped. Notifications on a reply stream
        // are skipped here too; the channel is filled by the listener alone.
        if (answer == nullptr || answer->id != id) return true;
        response = std::move(*answer);
        return false;
    };
    std::optional<base::Error> error;
    const StreamEnd end = co_await pump_events(reply.body, sse, nullptr, on_event, error);
    // A stop comes from on_event returning false, which it does right after setting response, so
    // the dereference has a value. The last two cases mean that the stream ended before the answer
    // came.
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
    const bool initialize = request.method == "initialize";
    // Saved before sending, for renew_session to replay. The mutex is released at the end of the
    // block and not held during the POST.
    if (initialize) {
        rt::MutexGuard guard = co_await renew_mutex_.lock();
        initialize_ = request;
    }
    std::optional<std::string> sent;
    base::Result<JsonRpcResponse> reply = co_await post(request, true, &sent);
    // Renewal needs all of these: a failure, a method other than initialize, a session id that was
    // really sent, and status 404. A 404 to a request without a session id, or a 500 to one with
    // it, goes straight back to the caller.
    if (reply || initialize || !sent || !session_gone(reply.error())) co_return reply;
    // The server no longer knows the session (it expired, or the server restarted): the protocol has
    // the client start a new one, once, and repeat the request there.
    base::Result<void> renewed = co_await renew_session(*sent);
    if (!renewed) co_return std::move(renewed).error();
    // The first attempt worked on a copy, so the request is still whole. A second 404 is returned
    // as it is, which rules out an endless loop of renewals.
    co_return co_await post(std::move(request), true, nullptr);
}

// An error without a status payload does not count as a lost session, so it does not cause a
// renewal.
bool StreamableHttpTransport::session_gone(const base::Error& error) {
    const auto* status = error.payload<HttpStatusPayload>();
    return status != nullptr && status->status == 404;
}

// The session id is read at the time of sending, so a repeat after renewal picks up the new one by
// itself. parse_response uses request.id to find the answer in an event stream.
rt::Task<base::Result<JsonRpcResponse>> StreamableHttpTransport::post(JsonRpcRequest request, bool with_session,
                                                                     std::optional<std::string>* sent) {
    base::http::Headers headers = co_await request_headers(with_session, sent);
    std::string text = to_text(request);
    std::string failure = fmt::format("Streamable HTTP POST to {} failed", url_);
    base::Result<base::http::StreamedResponse> reply =
        co_await http_.post_request(url_, std::move(headers), std::move(text), std::move(failure));
    if (!reply) co_return std::move(reply).error();
    co_return co_await parse_response(std::move(*reply), request.id);
}

rt::Task<base::Result<void>> StreamableHttpTransport::renew_session(std::string stale) {
    // Held to the end, so other requests that lost the same session wait until the new one is
    // ready. The code below goes through post and request_headers, which take just session_lock_;
    // going through request or notify instead would lock this mutex again for these two messages.
    rt::MutexGuard guard = co_await renew_mutex_.lock();
    // Suppose two requests sent "a1" and both got a 404. The first to get the mutex stores "b2";
    // the second then finds "b2" instead of its stale "a1" and returns at once, ready to repeat
    // its request.
    std::optional<std::string> current = co_await session_id();
    if (current != stale) co_return base::ok();  // another request has renewed it meanwhile
    if (!initialize_) co_return base::Error("MCP session expired before it was initialised");
    base::log::info(kTarget, "MCP server no longer knows the session; initialising a new one", {{"url", url_}});
    // A copy, so the saved message keeps the client's own id. The id set below counts down from
    // the top: the first renewal uses 18446744073709551614, the next 18446744073709551613, with
    // failed attempts counted as well.
    JsonRpcRequest again = *initialize_;
    again.id = std::numeric_limits<std::uint64_t>::max() - ++renewals_;  // never one of the client's ids
    // Sent without the stale id; the reply's id replaces it. Should this fail, the stale id stays, and
    // the next request that meets the 404 tries again.
    base::Result<JsonRpcResponse> answered = co_await post(std::move(again), false, nullptr);
    if (!answered) co_return std::move(answered).error().context("Failed to initialise a new MCP session");
    // The POST can succeed and still carry a JSON-RPC error, which means that the server refused
    // the new session.
    if (answered->error) {
        co_return base::Error(fmt::format("Failed to initialise a new MCP session: {}", answered->error->message));
    }
    // Replayed only if the client had sent it before. The headers are built after the POST above,
    // so they carry the id captured from its reply.
    if (initialized_) {
        base::http::Headers headers = co_await request_headers(true, nullptr);
        std::string text = to_text(*initialized_);
        std::string failure = fmt::format("Streamable HTTP notification to {} failed", url_);
        base::Result<void> told = co_await http_.post_notification(url_, std::move(headers), std::move(text), std::move(failure),
                                                                   kTarget, "Streamable HTTP notification returned non-success status");
        if (!told) co_return std::move(told).error().context("Failed to initialise a new MCP session");
    }
    co_return base::ok();
}

// Unlike request, this does not renew a lost session or send again; the next request that meets
// the 404 starts the renewal.
rt::Task<base::Result<void>> StreamableHttpTransport::notify(JsonRpcNotification notification) {
    if (!connected_->load()) co_return base::Error("Transport not connected");
    // Kept so that renew_session can complete a new session the way the client completed the
    // first.
    if (notification.method == "notifications/initialized") {
        rt::MutexGuard guard = co_await renew_mutex_.lock();
        initialized_ = notification;
    }
    base::http::Headers headers = co_await request_headers(true, nullptr);
    std::string text = to_text(notification);
    std::string failure = fmt::format("Streamable HTTP notification to {} failed", url_);
    co_return co_await http_.post_notification(url_, std::move(headers), std::move(text), std::move(failure), kTarget,
                                               "Streamable HTTP notification returned non-success status");
}

rt::Task<base::Result<void>> StreamableHttpTransport::close() {
    // Set before anything is awaited, so requests and notifications that start from now on are
    // refused while the session is being ended.
    connected_->store(false);
    {
        // The read lock is held until the DELETE is done, so capture_session_id cannot swap the id
        // in the meantime. Without a stored id there is no session to end and no DELETE is sent.
        rt::RwLockReadGuard guard = co_await session_lock_.read();
        if (session_id_) {
            DeleteRequest request{url_, defaults_, timeout_millis(http_.timeout_secs())};
            if (is_visible_header_value(*session_id_)) request.headers.emplace_back("Mcp-Session-Id", *session_id_);
            // send_delete blocks, so it runs on the blocking pool and leaves the runtime's threads
            // free for other tasks.
            auto job = rt::spawn_blocking([request = std::move(request)] { send_delete(request); });
            co_await std::move(job);
        }
    }
    // Runs with or without a session, as the listener is started on connecting in either case.
    co_await stop_listener();
    co_return base::ok();
}

}  // namespace zelvor::core::mcp
