/*
 * Sends JSON-RPC requests and notifications as POST bodies through one HTTP client. The factory
 * checks the credential and fixes headers and time-out before any send. Failures are sorted by
 * stage: no reply or a bad status is a transport error, an unreadable body a protocol error.
 * Nothing is kept from one send to the next, so close has no work to do.
 */
#include "ahp/http_transport.h"

#include <chrono>

#include "ahp/error.h"

namespace zelvor::ahp {

// Accepts tab, printable ASCII and bytes from 128 up; other control bytes and 127 are refused, so
// a trailing line feed (10) fails. Empty text passes. The loop takes unsigned char because a plain
// char may be signed, and bytes from 128 up would then compare as negative.
bool is_header_value(std::string_view text) {
    for (unsigned char b : text) {
        if (b == 9 || (b >= 32 && b <= 126) || b >= 128) continue;
        return false;
    }
    return true;
}

base::Result<std::shared_ptr<HttpTransport>> HttpTransport::new_with_config(std::string url,
                                                                           std::optional<AuthConfig> auth,
                                                                           std::uint64_t timeout_ms) {
    base::http::Headers headers{{"Content-Type", "application/json"}};
    if (auth) {
        switch (auth->method.kind) {
            case AuthMethod::Kind::api_key:
                if (!is_header_value(auth->method.value)) {
                    return make_error(AhpErrorKind::authentication, "Invalid API key");
                }
                headers.emplace_back("X-API-Key", auth->method.value);
                break;
            case AuthMethod::Kind::bearer_token: {
                std::string value = "Bearer " + auth->method.value;
                if (!is_header_value(value)) return make_error(AhpErrorKind::authentication, "Invalid bearer token");
                headers.emplace_back("Authorization", std::move(value));
                break;
            }
        }
    }
    base::http::ClientOptions options;
    options.timeout = std::chrono::milliseconds(timeout_ms);
    // Copied, not moved: the same list is moved into the transport afterwards for
    // default_headers().
    options.default_headers = headers;
    base::Result<base::http::Client> client = base::http::Client::create(std::move(options));
    if (!client) return transport_error(fmt::format("Failed to create HTTP client: {}", client.error().message()));
    return std::shared_ptr<HttpTransport>(
        new HttpTransport(std::move(url), std::move(auth), std::move(*client), std::move(headers)));
}

rt::Task<base::Result<AhpResponse>> HttpTransport::send_request(AhpRequest request) {
    base::http::Request post;
    post.method = base::http::Method::post;
    post.url = url_;
    post.body = json::write(request);
    base::Result<base::http::Response> reply = co_await client_.send(std::move(post));
    if (!reply) {
        std::string text = fmt::format("HTTP request failed: {}", reply.error().message());
        if (reply.error().is_timed_out()) co_return timed_out_transport_error(std::move(text));
        co_return transport_error(std::move(text));
    }
    // Only 200 to 299 is parsed; a 404 or 500 becomes a transport error with the body in its text,
    // even if that body is a JSON-RPC reply.
    if (reply->status < 200 || reply->status > 299) {
        co_return transport_error(fmt::format("HTTP error: {} - {}", reply->status, reply->body));
    }
    base::Result<AhpResponse> response = read_response(reply->body);
    if (!response) co_return protocol_error(fmt::format("Failed to parse response: {}", response.error().message()));
    // A reply that carries a JSON-RPC error object still counts as success here; the caller has to
    // look at its error member.
    co_return std::move(*response);
}

rt::Task<base::Result<void>> HttpTransport::send_notification(AhpNotification notification) {
    base::http::Request post;
    post.method = base::http::Method::post;
    post.url = url_;
    post.body = json::write(notification);
    base::Result<base::http::Response> reply = co_await client_.send(std::move(post));
    // Only a failed exchange is an error; unlike in send_request, the status and body of a reply
    // are not looked at.
    if (!reply) co_return transport_error(fmt::format("HTTP notification failed: {}", reply.error().message()));
    co_return base::ok();
}

rt::Task<base::Result<void>> HttpTransport::close() { co_return base::ok(); }

}  // namespace zelvor::ahp
