/*
 * Carries MCP messages over HTTP: it posts JSON-RPC texts, reads replies whole or as server-sent
 * events, and keeps a GET event stream open. The sending methods share post and differ in how they
 * treat a bad status: post_request makes it an error, post_notification logs it. listen feeds the
 * stream through pump_events and reconnects after growing pauses until the shared connected flag
 * is cleared or its listener says stop. HttpTransportBase clears that flag and aborts the task
 * when destroyed. The free functions resolve URLs, filter headers, and bound body sizes and
 * timeouts.
 */
#include "core/mcp/http_exchange.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <curl/curl.h>

#include "base/log/log.h"
#include "base/rt/time.h"
#include "core/llm/http.h"
#include "core/llm/retry.h"

namespace zelvor::core::mcp {

// The invalid_input kind is part of the contract: read_reply uses it to tell an oversized message
// from a failed transfer.
base::Error message_too_large() {
    return base::Error(fmt::format("MCP message larger than the limit of {} MiB", kMaxMessageBytes / (1024 * 1024)),
                       base::ErrorKind::invalid_input);
}

// A timeout replaces the caller's context with the time allowed, so 30 gives "MCP request timed
// out after 30s". Other causes keep the context passed in.
base::Error exchange_failed(base::Error cause, std::string context, std::uint64_t timeout_secs) {
    // The outer message carries no kind of its own, so the cause's timed_out still shows through.
    if (cause.is_timed_out()) return std::move(cause).context(fmt::format("MCP request timed out after {}s", timeout_secs));
    return std::move(cause).context(std::move(context));
}

base::Result<base::http::Client> mcp_http_client(const std::map<std::string, std::string>& headers,
                                                 std::optional<std::uint64_t> timeout_secs) {
    std::optional<std::chrono::milliseconds> limit;
    if (timeout_secs) limit = timeout_millis(*timeout_secs);
    base::Result<base::http::Client> client = llm::build_http_client(limit, default_headers(headers));
    if (!client) return std::move(client).error().context("Failed to build HTTP client");
    return client;
}

namespace {

bool is_success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

rt::Task<base::Result<base::http::StreamedResponse>> HttpExchange::post(std::string url, base::http::Headers headers,
                                                                        std::string text) const {
    base::http::Request post;
    post.url = std::move(url);
    post.headers = std::move(headers);
    post.body = std::move(text);
    post.follow_redirects = follow_redirects_;
    co_return co_await client_.send_streaming(std::move(post));
}

rt::Task<base::Result<base::http::StreamedResponse>> HttpExchange::post_request(std::string url,
                                                                                base::http::Headers headers,
                                                                                std::string text,
                                                                                std::string failure) const {
    base::Result<base::http::StreamedResponse> reply = co_await post(std::move(url), std::move(headers), std::move(text));
    if (!reply) co_return failed(std::move(reply).error(), std::move(failure));
    // The body of a refused request is read for the error text; if that read fails too, the text
    // is left empty. The payload carries the status as a number, so callers need not parse the
    // message.
    if (!is_success_status(reply->status)) {
        base::Result<std::string> body = co_await read_body(reply->body);
        co_return base::Error::with_payload(HttpStatusPayload{reply->status},
                                            fmt::format("MCP server returned HTTP {}: {}", status_text(reply->status),
                                                        body ? *body : std::string()));
    }
    co_return reply;
}

// Fails when the message could not be sent. A status outside 200 to 299 is just logged, and the
// caller still gets ok.
rt::Task<base::Result<void>> HttpExchange::post_notification(std::string url, base::http::Headers headers,
                                                             std::string text, std::string failure,
                                                             std::string_view log_target,
                                                             std::string_view non_success) const {
    base::Result<base::http::StreamedResponse> reply = co_await post(std::move(url), std::move(headers), std::move(text));
    if (!reply) co_return failed(std::move(reply).error(), std::move(failure));
    if (!is_success_status(reply->status)) {
        base::log::warn(log_target, "{}", {{"status", status_text(reply->status)}}, non_success);
    }
    co_return base::ok();  // the body is never read; dropping it ends the exchange
}

rt::Task<base::Result<std::string>> HttpExchange::read_reply(base::http::BodyStream& body) const {
    base::Result<std::string> text = co_await read_body(body);
    // An oversized reply already has a message that explains itself, so it passes unchanged. Other
    // read failures get the context added.
    if (!text && text.error().kind() != base::ErrorKind::invalid_input) {
        co_return failed(std::move(text).error(), "Failed to parse JSON-RPC response");
    }
    co_return text;
}

namespace {

// The parameters are held by value because this coroutine runs detached and can outlive its
// caller's frame. log_target is a view, so the text behind it must live at least as long as the
// task.
rt::Task<void> post_answer(HttpExchange http, std::string url, base::http::Headers headers, std::string text,
                           std::string method, std::string_view log_target) {
    // Built before the post, because the next statement moves url away.
    std::string failure = fmt::format("HTTP answer to {} failed", url);
    base::Result<void> posted = co_await http.post_notification(std::move(url), std::move(headers), std::move(text),
                                                                std::move(failure), log_target,
                                                                "MCP answer to a server request returned non-success status");
    if (!posted) {
        base::log::warn(log_target, "MCP answer to a server request failed", {{"method", method}, {"error", posted.error().chain()}});
    }
}

}  // namespace

// Returns without waiting for the post, whose failure ends up in the log. The answer text and the
// method name are made from request before the task starts, so the reference need not outlive this
// call.
void answer_in_background(HttpExchange http, std::string url, base::http::Headers headers,
                          const JsonRpcServerRequest& request, std::string_view log_target) {
    base::log::debug(log_target, "MCP server request answered", {{"method", request.method}});
    rt::spawn_detached(post_answer(std::move(http), std::move(url), std::move(headers),
                                   to_text(answer_server_request(request)), request.method, log_target));
}

HttpTransportBase::HttpTransportBase(HttpExchange http, std::shared_ptr<std::atomic<bool>> connected,
                                     rt::Receiver<McpNotification> notifications, rt::JoinHandle<void> listener)
    : http_(std::move(http)),
      connected_(std::move(connected)),
      notification_rx_(std::move(notifications)),
      listener_(std::move(listener)) {}

// The listener shares ownership of the flag, so it can still read it after this object is gone.
// The abort also ends a listener that is waiting on the network or asleep between attempts.
HttpTransportBase::~HttpTransportBase() {
    connected_->store(false);
    listener_.abort();
}

// The mutex keeps two stops from touching the handle at once. The empty handle put in its place
// means that a later stop no longer refers to the old task.
rt::Task<void> HttpTransportBase::stop_listener() {
    rt::MutexGuard guard = co_await listener_mutex_.lock();
    listener_.abort();
    listener_ = rt::JoinHandle<void>();
}

base::Result<JsonRpcResponse> parse_reply(std::string_view text) {
    base::Result<JsonRpcResponse> response = read_response(text);
    if (!response) return std::move(response).error().context("Failed to parse JSON-RPC response");
    return response;
}

// An event without data and one whose data is not a readable message both give nullopt, so the
// caller cannot tell them apart.
std::optional<IncomingMessage> event_message(std::string_view event) {
    std::optional<std::string> data = gather_event_data(event, true);
    if (!data) return std::nullopt;
    base::Result<IncomingMessage> message = read_incoming(*data);
    if (!message) return std::nullopt;
    return std::move(*message);
}

std::optional<std::string> event_name(std::string_view event) {
    std::optional<std::string> name;
    base::http::for_each_sse_field(event, [&](const base::http::SseField& field) {
        if (field.name == "event") name = std::string(field.value);  // the last one counts
    });
    return name;
}

namespace {

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl allocates the text, so it is copied before curl_free releases it. A URL that lacks the
// part gives nullopt as well.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

// With a base path of "/v1/sse", the reference "msg?id=1" gives "/v1/msg?id=1" on the same host.
// An absolute reference replaces the base altogether, host included.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Set on a handle that holds a URL, a relative reference is resolved against it.
    if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return url_part(url.get(), CURLUPART_URL);
}

std::optional<std::string> url_origin(const std::string& text) {
    std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::optional<std::string> scheme = url_part(url.get(), CURLUPART_SCHEME);
    std::optional<std::string> host = url_part(url.get(), CURLUPART_HOST);
    // The flag makes libcurl fill in the scheme's default port when the URL names none. An https
    // URL with ":443" and one without it therefore give the same origin.
    std::optional<std::string> port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return *scheme + "://" + *host + ":" + *port;
}

// Several data lines are joined by newlines: "a" and "b" give "a\nb". Empty lines ahead of the
// first text add nothing, and an event whose data is empty counts as having none.
std::optional<std::string> gather_event_data(std::string_view event, bool optional_space) {
    std::string data;
    bool any = false;
    base::http::for_each_sse_field(event, [&](const base::http::SseField& field) {
        if (field.name != "data") return;
        // Read strictly, a data line counts only when its value starts after "data: ".
        if (!optional_space && field.value.data() != field.name.data() + 6) return;
        if (!data.empty()) data += '\n';
        data += field.value;
        any = true;
    });
    if (!any || data.empty()) return std::nullopt;
    return data;
}

// Reads until the body ends, fails or grows too large, the flag clears, or on_event returns false.
// error is filled just for StreamEnd::failed; the other endings leave it as it was. A null
// connected means there is no flag to watch.
rt::Task<StreamEnd> pump_events(base::http::BodyStream& body, base::http::SseParser& sse,
                                const std::atomic<bool>* connected,
                                const std::function<bool(std::string_view)>& on_event,
                                std::optional<base::Error>& error) {
    for (;;) {
        std::optional<base::http::BodyItem> item = co_await body.next();
        // Tested right after the wait, so data arriving once the transport is disconnected is
        // dropped unread.
        if (connected != nullptr && !connected->load()) co_return StreamEnd::disconnected;
        if (!item) co_return StreamEnd::finished;
        if (!*item) {
            error.emplace(std::move(*item).error());
            co_return StreamEnd::failed;
        }
        sse.push(**item);
        // Complete events are handed out before the size check, so those that precede an oversized
        // one still reach on_event.
        while (std::optional<std::string_view> event = sse.next_event()) {
            if (!on_event(*event)) co_return StreamEnd::stopped;
        }
        if (sse.too_large()) co_return StreamEnd::too_large;
    }
}

// Opens the stream, pumps it and starts over after a pause. It ends when the flag is cleared, when
// the listener refuses a status, or when one of its events asks to stop. A stream that finishes,
// fails or overflows is opened again.
rt::Task<void> listen(base::http::Client client, std::string url, bool follow_redirects,
                      std::shared_ptr<std::atomic<bool>> connected, std::unique_ptr<StreamListener> listener) {
    std::uint64_t delay_ms = 500;
    base::http::SseParser sse(kMaxPendingEventBytes);
    const std::function<bool(std::string_view)> on_event = [&](std::string_view event) { return listener->event(event); };
    while (connected->load()) {
        listener->connecting();
        base::http::Request request;
        request.method = base::http::Method::get;
        request.url = url;
        request.headers = {{"Accept", "text/event-stream"}};
        request.follow_redirects = follow_redirects;
        base::Result<base::http::StreamedResponse> reply = co_await client.send_streaming(std::move(request));
        if (!reply) {
            listener->unreachable(reply.error());
        } else if (!is_success_status(reply->status)) {
            // The listener decides whether a bad status is final: false ends the task for good,
            // true leads to the pause and another attempt.
            if (!listener->refused(reply->status)) co_return;
        } else {
            listener->opened();
            delay_ms = 500;
            // Without the reset, half an event left over from the last connection would run into
            // the first bytes of this one.
            sse.reset();
            std::optional<base::Error> error;
            const StreamEnd end = co_await pump_events(reply->body, sse, connected.get(), on_event, error);
            // pump_events reports the overflow without an error, so one is made here. After a
            // normal end the listener gets a null pointer.
            if (end == StreamEnd::too_large) error.emplace(message_too_large());
            listener->ended(end, error ? &*error : nullptr);
            if (end == StreamEnd::disconnected || end == StreamEnd::stopped) co_return;
        }
        if (!connected->load()) co_return;
        listener->waiting(std::chrono::milliseconds(delay_ms));
        co_await rt::sleep(std::chrono::milliseconds(delay_ms));
        // Failed attempts in a row wait 500, 1000, 2000, 4000, 8000 and 16000 ms, then 30000 each
        // time, as 32000 is cut to the cap. A successful open starts again at 500.
        delay_ms = std::min<std::uint64_t>(delay_ms * 2, 30000);
    }
}

// The result tells the caller whether to go on. A full queue drops the notification and still
// gives true, so a slow consumer cannot hold up the stream; other send errors give false.
bool offer_notification(McpNotification notification, const rt::Sender<McpNotification>& tx,
                        std::string_view log_target, std::string_view full_queue_message) {
    base::Result<void> sent = tx.try_send(std::move(notification));
    if (sent) return true;
    if (sent.error().kind() != base::ErrorKind::would_block) return false;
    base::log::debug(log_target, "{}", full_queue_message);
    return true;
}

std::string trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

namespace {

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case into lower, so 'A' (0x41) is tested as 'a' (0x61). Bytes
    // above 127 match none of the three tests.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Control characters other than tab are rejected, since a line break inside a value would start a
// new header. Bytes from 128 up are accepted here, unlike in is_visible_header_value.
bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 32 && c != '\t') || c == 127;
    });
}

bool same_name(std::string_view a, std::string_view b) {
    // The casts matter: tolower has undefined behavior for negative values, which a plain char can
    // hold.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Starts from a JSON content type that a configured header can override, and silently skips pairs
// that are not valid headers. Names are matched without case. For "X-A" and "x-a" the map yields
// "X-A" first, so its spelling stays but the value of "x-a" wins.
base::http::Headers default_headers(const std::map<std::string, std::string>& configured) {
    base::http::Headers out{{"content-type", "application/json"}};
    for (const auto& [name, value] : configured) {
        if (!is_header_name(name) || !is_header_value(value)) continue;
        // The name is captured by its own reference: clang 14 cannot capture a structured binding.
        auto it = std::find_if(out.begin(), out.end(),
                               [&header = name](const auto& pair) { return same_name(pair.first, header); });
        if (it != out.end()) {
            it->second = value;
        } else {
            out.emplace_back(name, value);
        }
    }
    return out;
}

bool is_visible_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

rt::Task<base::Result<std::string>> read_body(base::http::BodyStream& body) {
    std::string out;
    for (;;) {
        std::optional<base::http::BodyItem> item = co_await body.next();
        if (!item) co_return out;
        if (!*item) co_return std::move(*item).error();
        // Tested before appending, so the buffer stays within the limit. A body of exactly
        // kMaxMessageBytes is still accepted.
        if (out.size() + (**item).size() > kMaxMessageBytes) co_return message_too_large();
        out += **item;
    }
}

std::string status_text(std::uint16_t status) { return llm::render_status(status); }

std::chrono::milliseconds timeout_millis(std::uint64_t seconds) {
    // The largest number of seconds whose milliseconds still fit in an int64. Larger settings are
    // cut to it, as multiplying them by 1000 would overflow.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, kMax)) * 1000);
}

}  // namespace zelvor::core::mcp
