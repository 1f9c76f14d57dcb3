// core/llm — the provider HTTP layer: how provider clients talk to their provider.
// Owns: HttpClient (post, post_streaming) and DefaultHttpClient, StreamingHttpResponse and its
// HttpBodyStream, HttpMetricsRecord with the process-wide metrics callback, normalize_base_url,
// ExplicitProxyConfig, build_http_client (time-out, default headers, proxies from the environment),
// first_non_empty_env, default_http_client.
// Not here: status meanings and retries (retry.h), provider formats (the provider clients), the HTTP
// machinery itself (base/http).
// Uses: base/http, base/rt, base/error, base/json, base/log, base/util.
//
// A non-2xx status is data here, never an error. Errors are "HTTP request cancelled" / "HTTP streaming
// request cancelled" (the token fired before the response head), "Failed to send request to {}" /
// "Failed to send streaming request to {}" (transport error as cause), "Stream error: {}" (an item of
// a streamed body) and "Invalid HTTP proxy URL: {}" / "Invalid HTTPS proxy URL: {}".
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error/result.h"
#include "base/http/http.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/channel.h"
#include "base/rt/task.h"

namespace zelvor::core::llm {

// (name, value) pairs, sent in this order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What `post` returns for every status, 2xx or not.
struct HttpResponse {
    std::uint16_t status = 0;
    std::string body;  // the body as text (invalid UTF-8 replaced by U+FFFD)
    // The raw "retry-after" value, read as for StreamingHttpResponse: a server that rate-limits a
    // whole request names its wait as it does for a streamed one.
    std::optional<std::string> retry_after;
};

// The body of a streamed answer: chunks of bytes, or an error item that ends it.
class HttpBodyStream {
public:
    // A body with nothing in it.
    HttpBodyStream() = default;
    // A live body; a failed chunk becomes the item "Stream error: {}" with the transport error's text.
    explicit HttpBodyStream(base::http::BodyStream live);
    // Bodies built in memory or fed by a channel, for fakes and tests; items pass through unchanged.
    static HttpBodyStream from_items(std::vector<base::Result<std::string>> items);
    static HttpBodyStream from_receiver(rt::Receiver<base::Result<std::string>> receiver);

    // The next item; nullopt at the end. Dropping the stream early stops a live transfer and closes
    // its connection; a reader that falls behind pauses it. The stream must outlive the wait.
    rt::Task<std::optional<base::Result<std::string>>> next();
    // What next() would give at once: the next item, or nullopt inside at the end; nullopt outside when
    // nothing has arrived yet.
    std::optional<std::optional<base::Result<std::string>>> try_next();

private:
    base::http::BodyStream inner_;
    bool live_ = false;
};

// The result of post_streaming.
struct StreamingHttpResponse {
    std::uint16_t status = 0;
    // The raw "retry-after" value; absent when missing or when any byte is not a tab or 0x20..0x7E.
    std::optional<std::string> retry_after;
    // The live body for a 2xx status; empty for any other.
    HttpBodyStream body_stream;
    // The whole body for a non-2xx status (empty when reading it failed); empty for a 2xx status.
    std::string error_body;
};

// A JSON request body already written out as compact text (as base/json prints it): clients that
// write their body straight to text hand it over as it is.
// Held behind a shared pointer: every attempt of a call sends the same text without copying it.
class JsonText {
public:
    explicit JsonText(std::string compact) : text_(std::make_shared<const std::string>(std::move(compact))) {}
    const std::string& text() const { return *text_; }
    const std::shared_ptr<const std::string>& shared() const { return text_; }

private:
    std::shared_ptr<const std::string> text_;
};

// The provider HTTP interface. Held as std::shared_ptr<HttpClient>; thread-safe.
// `url` and `body` are borrowed for the awaited call (co_await it directly); `headers` is taken over.
// `cancel` is watched only until the response head arrives.
class HttpClient {
public:
    virtual ~HttpClient() = default;

    // One JSON POST; the whole body read as text.
    virtual rt::Task<base::Result<HttpResponse>> post(const std::string& url, HttpHeaders headers,
                                                      const JsonText& body, rt::CancellationToken cancel) = 0;

    // One JSON POST whose body is handed over as it arrives.
    virtual rt::Task<base::Result<StreamingHttpResponse>> post_streaming(const std::string& url, HttpHeaders headers,
                                                                         const JsonText& body,
                                                                         rt::CancellationToken cancel) = 0;

    // The same with the body given as a value, printed by base/json's rules.
    rt::Task<base::Result<HttpResponse>> post(const std::string& url, HttpHeaders headers, const nlohmann::json& body,
                                              rt::CancellationToken cancel);
    rt::Task<base::Result<StreamingHttpResponse>> post_streaming(const std::string& url, HttpHeaders headers,
                                                                 const nlohmann::json& body,
                                                                 rt::CancellationToken cancel);
};

// The one implementation: a JSON body with content type application/json (unless the headers name a
// content type), the given headers in order, and nothing else: no time-out or retry of its own.
class DefaultHttpClient final : public HttpClient {
public:
    explicit DefaultHttpClient(base::http::Client client);
    // A client that could not be built: every call fails, "Failed to send request to {}" (or the
    // streaming text) with the build error as cause.
    explicit DefaultHttpClient(base::Result<base::http::Client> client);

    using HttpClient::post;
    using HttpClient::post_streaming;
    rt::Task<base::Result<HttpResponse>> post(const std::string& url, HttpHeaders headers, const JsonText& body,
                                              rt::CancellationToken cancel) override;
    rt::Task<base::Result<StreamingHttpResponse>> post_streaming(const std::string& url, HttpHeaders headers,
                                                                 const JsonText& body,
                                                                 rt::CancellationToken cancel) override;

private:
    base::Result<base::http::Client> client_;
};

// One record per completed exchange, handed to the metrics callback when one is installed.
struct HttpMetricsRecord {
    std::string url;
    std::string method;  // always "POST"
    double duration_ms = 0;  // from the call's start to the end of the body (post) or the head (streaming)
    std::uint64_t request_bytes = 0;   // compact JSON text of the request body
    std::uint64_t response_bytes = 0;  // body text length for post; 0 for post_streaming
    std::uint16_t status = 0;
    bool streaming = false;
};

using HttpMetricsCallback = std::function<void(HttpMetricsRecord)>;

// Installs (or, with nullopt, clears) the process-wide metrics callback. It starts empty and the
// system itself installs none. The callback may run on several threads at once and must not install
// or clear a callback itself.
void set_http_metrics_callback(std::optional<HttpMetricsCallback> callback);

// Hands the record to the installed callback, or drops it.
void maybe_record_metrics(HttpMetricsRecord record);

// Drops every trailing "/", then every trailing "/v1", then every trailing "/" again:
// "https://host/v1/" -> "https://host", "https://host/api/v1" -> "https://host/api".
std::string normalize_base_url(std::string_view url);

// The first of the two variables that is set, valid UTF-8 and not blank, trimmed of white space.
std::optional<std::string> first_non_empty_env(std::string_view first, std::string_view second);

// The proxies read from the environment when a client is built, as found (not yet checked).
struct ExplicitProxyConfig {
    std::optional<std::string> http;   // for http:// URLs: http_proxy, else HTTP_PROXY
    std::optional<std::string> https;  // for https:// URLs: https_proxy, else HTTPS_PROXY, else the HTTP proxy
};
ExplicitProxyConfig proxy_config_from_env();

// An HTTP client with an optional time-out (none: requests never time out here), optional default
// headers, and the proxies of the environment: http_proxy or HTTP_PROXY for http:// URLs, https_proxy
// or HTTPS_PROXY (else the HTTP proxy) for https:// URLs. Nothing else of the environment applies
// (no_proxy neither).
base::Result<base::http::Client> build_http_client(std::optional<std::chrono::milliseconds> timeout,
                                                   std::optional<HttpHeaders> default_headers);

// A new DefaultHttpClient over build_http_client with neither time-out nor default headers.
std::shared_ptr<HttpClient> default_http_client();

}  // namespace zelvor::core::llm
