/*
 * Sends JSON POST requests and returns either the whole answer as text or a live body, and builds
 * the underlying client with proxies from the environment. The overloads taking a JSON value print
 * it and forward to the ones taking ready text. Both request paths then run alike: refuse if the
 * client could not be built, make the request, wait for the response head while racing the
 * cancellation token, record metrics and hand over the body. The process-wide metrics callback is
 * the one piece of state shared between clients, guarded by a reader-writer lock.
 */
#include "core/llm/http.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/util/clock.h"
#include "base/util/unicode.h"
#include "base/util/utf8.h"

namespace zelvor::core::llm {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kLogTarget = "zelvor_code_core::llm::http";

// The process-wide metrics callback slot.
struct MetricsSlot {
    // Held shared while the callback runs and exclusively while it is replaced.
    std::shared_mutex lock;
    std::optional<HttpMetricsCallback> callback;
};

MetricsSlot& metrics_slot() {
    static MetricsSlot* slot = new MetricsSlot();  // never destroyed: requests may outlive static teardown
    return *slot;
}

// Goes through floating-point seconds to keep fractions: 0.0125 s becomes 12.5 ms.
double millis_since(base::util::Instant start) {
    return std::chrono::duration<double>(start.elapsed()).count() * 1000.0;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A header value passes only when every byte is a tab or visible ASCII (0x20..0x7E).
std::optional<std::string> header_text(std::optional<std::string_view> value) {
    // One bad byte rejects the whole value instead of being cut out: "120" passes, while "120"
    // followed by a byte 0xE9 gives nullopt.
    if (!value) return std::nullopt;
    for (unsigned char c : *value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return std::string(*value);
}

base::http::Request json_post(const std::string& url, HttpHeaders headers, const JsonText& body) {
    base::http::Request request;
    // Provider requests carry API keys in their headers; a redirect must not carry them elsewhere.
    request.follow_redirects = false;
    request.method = base::http::Method::post;
    request.url = url;
    request.headers = std::move(headers);
    // A content type given by the caller wins; otherwise the default goes after the caller's
    // headers, whose order is kept.
    if (!base::http::find_header(request.headers, "content-type")) {
        request.headers.emplace_back("content-type", "application/json");
    }
    // The request shares ownership of the text, so it stays alive without a copy even if the
    // caller's JsonText goes away.
    request.shared_body = body.shared();
    return request;
}

// The body as the debug log shows it: indented.
std::string pretty(const std::string& compact) {
    // Text that does not parse is logged unchanged, so logging cannot make a request fail.
    Result<nlohmann::json> value = base::json::parse(compact);
    return value ? base::json::dump_pretty(*value) : compact;
}

// The whole body as text; nullopt-free: the first failed chunk is the error.
rt::Task<Result<std::string>> read_text(base::http::BodyStream& body) {
    // Raw bytes are gathered first and decoded once at the end, because a chunk may stop in the
    // middle of a character. With C3 in one chunk and A9 in the next, decoding them separately
    // would lose the "é".
    std::string bytes;
    for (;;) {
        std::optional<base::http::BodyItem> item = co_await body.next();
        if (!item) break;
        // An error throws away what was read so far; a partial body is not returned.
        if (!*item) co_return std::move(*item).error();
        bytes += **item;
    }
    co_return base::util::decode_utf8_lossy(bytes);
}

// Sends and waits for the response head, racing the token. nullopt: the token won (the transfer has
// been stopped by then).
rt::Task<std::optional<Result<base::http::StreamedResponse>>> send_until_head(const base::http::Client& client,
                                                                              base::http::Request request,
                                                                              rt::CancellationToken cancel) {
    // The result has two layers: an empty optional means cancelled, an error inside it means the
    // transport failed, and a value is the response head with its unread body.
    auto sending = client.send_streaming(std::move(request));
    co_return co_await rt::unless_cancelled(std::move(sending), std::move(cancel));
}

}  // namespace

// ---- HttpBodyStream -----------------------------------------------------------------------------

HttpBodyStream::HttpBodyStream(base::http::BodyStream live) : inner_(std::move(live)), live_(true) {}

HttpBodyStream HttpBodyStream::from_items(std::vector<Result<std::string>> items) {
    HttpBodyStream out;
    // live_ stays false here, which is what keeps next() and try_next() from rewording the error
    // items.
    out.inner_ = base::http::BodyStream::from_items(std::move(items));
    return out;
}

HttpBodyStream HttpBodyStream::from_receiver(rt::Receiver<Result<std::string>> receiver) {
    HttpBodyStream out;
    out.inner_ = base::http::BodyStream::from_receiver(std::move(receiver));
    return out;
}

rt::Task<std::optional<Result<std::string>>> HttpBodyStream::next() {
    std::optional<Result<std::string>> item = co_await inner_.next();
    // Only errors from a live body are reworded: "connection reset" becomes "Stream error:
    // connection reset". The error kind is carried over so that callers can still tell the causes
    // apart.
    if (live_ && item && !*item) {
        const Error& cause = item->error();
        // `cause` points into the item being replaced. The new Error is fully built before emplace
        // destroys the old one, so the text and kind must be read within this argument.
        item.emplace(Error(fmt::format("Stream error: {}", cause.message()), cause.kind()));
    }
    co_return item;
}

std::optional<std::optional<Result<std::string>>> HttpBodyStream::try_next() {
    std::optional<std::optional<Result<std::string>>> item = inner_.try_next();
    // Three layers are checked in turn: something has arrived, it is not the end of the body, and
    // it is an error. The emplace below replaces the inner layer only, so the outer one still says
    // that an item arrived.
    if (live_ && item && *item && !**item) {
        const Error& cause = (*item)->error();
        item->emplace(Error(fmt::format("Stream error: {}", cause.message()), cause.kind()));
    }
    return item;
}

// ---- DefaultHttpClient --------------------------------------------------------------------------

DefaultHttpClient::DefaultHttpClient(base::http::Client client) : client_(std::move(client)) {}

DefaultHttpClient::DefaultHttpClient(Result<base::http::Client> client) : client_(std::move(client)) {}

// ---- HttpClient ---------------------------------------------------------------------------------

rt::Task<Result<HttpResponse>> HttpClient::post(const std::string& url, HttpHeaders headers, const nlohmann::json& body,
                                                rt::CancellationToken cancel) {
    // The text lives in this coroutine's frame, and the overload called next borrows it by
    // reference. Awaiting that call here, rather than returning its task, keeps the text alive
    // until the call ends.
    const JsonText text(base::json::dump(body));
    co_return co_await post(url, std::move(headers), text, std::move(cancel));
}

rt::Task<Result<StreamingHttpResponse>> HttpClient::post_streaming(const std::string& url, HttpHeaders headers,
                                                                   const nlohmann::json& body,
                                                                   rt::CancellationToken cancel) {
    const JsonText text(base::json::dump(body));
    co_return co_await post_streaming(url, std::move(headers), text, std::move(cancel));
}

rt::Task<Result<HttpResponse>> DefaultHttpClient::post(const std::string& url, HttpHeaders headers,
                                                       const JsonText& body, rt::CancellationToken cancel) {
    // Taken before the logging and the sending, so the recorded duration covers both as well as
    // reading the body.
    base::util::Instant start = base::util::Instant::now();
    const std::uint64_t request_bytes = body.text().size();
    // The level is checked first because indenting means parsing and printing the whole body
    // again. The URL and body are logged, but not the headers, which carry the keys.
    if (base::log::enabled(base::log::Level::debug)) {
        base::log::debug(kLogTarget, "HTTP POST to {}: {}", url, pretty(body.text()));
    }
    // Checked before the token is looked at, so a client that could not be built reports its build
    // error even when the call is already cancelled. The stored error is not moved from, because
    // later calls need it too.
    if (!client_) co_return client_.error().context(fmt::format("Failed to send request to {}", url));

    base::http::Request request = json_post(url, std::move(headers), body);
    auto sending = send_until_head(*client_, std::move(request), std::move(cancel));
    std::optional<Result<base::http::StreamedResponse>> head = co_await std::move(sending);
    // The outer layer must be tested before the inner one, since a cancelled call has no result to
    // look into.
    if (!head) co_return Error("HTTP request cancelled", base::ErrorKind::cancelled);
    if (!*head) co_return std::move(*head).error().context(fmt::format("Failed to send request to {}", url));

    // A reference into `head`, which therefore has to stay in place until the body has been read.
    base::http::StreamedResponse& response = **head;
    // A failed read is the transport error itself, with nothing added.
    auto reading = read_text(response.body);
    // The token was handed over for the wait above, so firing it now does not stop this read; it
    // runs to the end of the body or to an error.
    Result<std::string> body_text = co_await std::move(reading);
    if (!body_text) co_return std::move(body_text).error();

    // Reached for any status, including 4xx and 5xx, but not for a cancelled call, a failed send
    // or a body that broke off.
    HttpMetricsRecord record;
    record.url = url;
    record.method = "POST";
    record.duration_ms = millis_since(start);
    record.request_bytes = request_bytes;
    // Counts the decoded text, not the bytes received: ten ASCII bytes and one invalid byte give
    // 13, as U+FFFD takes three bytes. It must be read before the text is moved into the result
    // below.
    record.response_bytes = body_text->size();
    record.status = response.status;
    record.streaming = false;
    maybe_record_metrics(std::move(record));

    HttpResponse out;
    out.status = response.status;
    out.body = std::move(*body_text);
    out.retry_after = header_text(base::http::find_header(response.headers, "retry-after"));
    co_return out;
}

rt::Task<Result<StreamingHttpResponse>> DefaultHttpClient::post_streaming(const std::string& url, HttpHeaders headers,
                                                                          const JsonText& body,
                                                                          rt::CancellationToken cancel) {
    base::util::Instant start = base::util::Instant::now();
    const std::uint64_t request_bytes = body.text().size();
    if (!client_) co_return client_.error().context(fmt::format("Failed to send streaming request to {}", url));

    base::http::Request request = json_post(url, std::move(headers), body);
    auto sending = send_until_head(*client_, std::move(request), std::move(cancel));
    std::optional<Result<base::http::StreamedResponse>> head = co_await std::move(sending);
    if (!head) co_return Error("HTTP streaming request cancelled", base::ErrorKind::cancelled);
    if (!*head) {
        co_return std::move(*head).error().context(fmt::format("Failed to send streaming request to {}", url));
    }

    base::http::StreamedResponse& response = **head;
    StreamingHttpResponse out;
    out.status = response.status;
    // Read whatever the status is, and before the branches below, so an error answer carries it
    // too.
    out.retry_after = header_text(base::http::find_header(response.headers, "retry-after"));

    HttpMetricsRecord record;
    record.url = url;
    record.method = "POST";
    // Stops at the response head; the time spent reading the body, even an error body, is not
    // included.
    record.duration_ms = millis_since(start);
    record.request_bytes = request_bytes;
    record.response_bytes = 0;
    record.status = response.status;
    record.streaming = true;
    // Recorded before the status is looked at, so a refused request leaves a record even if its
    // error body cannot be read.
    maybe_record_metrics(std::move(record));

    // An error answer is read to its end here, so the caller gets its text at once and body_stream
    // stays empty. A failure while reading is dropped on purpose: the status is still known, and
    // error_body is just left empty.
    if (!is_success(response.status)) {
        auto reading = read_text(response.body);
        Result<std::string> error_body = co_await std::move(reading);
        if (error_body) out.error_body = std::move(*error_body);
        co_return out;
    }
    // The body is moved out of `head`, so it can outlive this coroutine. This constructor marks it
    // live, which turns on the "Stream error" wording.
    out.body_stream = HttpBodyStream(std::move(response.body));
    co_return out;
}

// ---- metrics ------------------------------------------------------------------------------------

void set_http_metrics_callback(std::optional<HttpMetricsCallback> callback) {
    MetricsSlot& slot = metrics_slot();
    std::optional<HttpMetricsCallback> old;
    {
        // Waits for callbacks that are still running, so once this function returns the replaced
        // callback is no longer in use here. Destroying it after the lock is released keeps its
        // destructor from running while other threads wait.
        std::unique_lock lock(slot.lock);
        old = std::exchange(slot.callback, std::move(callback));
    }
    // `old` (and what it captured) goes outside the lock.
}

void maybe_record_metrics(HttpMetricsRecord record) {
    MetricsSlot& slot = metrics_slot();
    // Held for the whole callback, so it cannot be replaced while it runs. Several threads may be
    // inside at once, and a slow callback delays an install. A callback that installed another
    // would wait for a lock its own thread holds.
    std::shared_lock lock(slot.lock);
    if (slot.callback) (*slot.callback)(std::move(record));
}

// ---- building clients ---------------------------------------------------------------------------

std::string normalize_base_url(std::string_view url) {
    auto drop_slashes = [&] {
        while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    };
    drop_slashes();
    while (url.ends_with("/v1")) url.remove_suffix(3);
    drop_slashes();
    return std::string(url);
}

std::optional<std::string> first_non_empty_env(std::string_view first, std::string_view second) {
    for (std::string_view name : {first, second}) {
        const char* value = std::getenv(std::string(name).c_str());
        // An unusable first variable does not end the search: with the first set to blanks and the
        // second to " proxy:80 ", the result is "proxy:80".
        if (value == nullptr || !base::util::is_valid_utf8(value)) continue;
        std::string_view trimmed = base::util::trim(value);
        // Copied out, because the memory getenv returns belongs to the environment and may change
        // later.
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

ExplicitProxyConfig proxy_config_from_env() {
    ExplicitProxyConfig config;
    config.http = first_non_empty_env("http_proxy", "HTTP_PROXY");
    config.https = first_non_empty_env("https_proxy", "HTTPS_PROXY");
    if (!config.https) config.https = config.http;
    return config;
}

Result<base::http::Client> build_http_client(std::optional<std::chrono::milliseconds> timeout,
                                             std::optional<HttpHeaders> default_headers) {
    base::http::ClientOptions options;
    options.timeout = timeout;
    if (default_headers) options.default_headers = std::move(*default_headers);

    ExplicitProxyConfig proxies = proxy_config_from_env();
    const std::optional<std::string>& http_proxy = proxies.http;
    const std::optional<std::string>& https_proxy = proxies.https;
    // A malformed proxy setting fails the build instead of being ignored, which would send
    // requests directly without notice.
    if (http_proxy) {
        Result<std::string> proxy = base::http::parse_proxy_url(*http_proxy);
        if (!proxy) return std::move(proxy).error().context(fmt::format("Invalid HTTP proxy URL: {}", *http_proxy));
        options.http_proxy = std::move(*proxy);
    }
    // When the HTTPS proxy was taken over from the HTTP one, a bad value has already failed above
    // under the HTTP wording, so the HTTPS message points at the HTTPS variables themselves.
    if (https_proxy) {
        Result<std::string> proxy = base::http::parse_proxy_url(*https_proxy);
        if (!proxy) {
            return std::move(proxy).error().context(fmt::format("Invalid HTTPS proxy URL: {}", *https_proxy));
        }
        options.https_proxy = std::move(*proxy);
    }
    Result<base::http::Client> client = base::http::Client::create(std::move(options));
    if (!client) return std::move(client).error().context("Failed to build HTTP client");
    return client;
}

std::shared_ptr<HttpClient> default_http_client() {
    // The environment is read again on each call, so a changed proxy variable affects clients made
    // afterwards, not existing ones.
    Result<base::http::Client> client = build_http_client(std::nullopt, std::nullopt);
    if (!client) {
        // The provider constructors calling this cannot fail; the error surfaces on every request.
        base::log::warn(kLogTarget, "HTTP client could not be built: {}", client.error().chain());
    }
    // The result is passed on whether it holds a client or an error, so the returned pointer is
    // never null.
    return std::make_shared<DefaultHttpClient>(std::move(client));
}

}  // namespace zelvor::core::llm
