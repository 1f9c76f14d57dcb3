// base/http — an asynchronous HTTP client on the runtime.
// Owns: Client (one connection pool, any number of concurrent requests), Request/Response, streamed
// bodies with back-pressure (BodyStream), proxy URL checks.
// Not here: provider formats, retries, status meanings (core/llm), reading proxies from the environment.
// Uses: base/error, base/rt; libcurl's multi interface inside the implementation only.
//
// Behaviour every request shares:
// - Transfers are driven on the runtime by socket readiness and one timer per Client; no thread per
//   request. Any task on any thread may send requests through one Client at once.
// - Abandoning the awaiting coroutine (per-operation cancellation, rt::with_timeout, a lost race)
//   stops the transfer and frees its connection. Dropping a BodyStream does the same.
// - Proxies: only those given in ClientOptions apply. The library's own reading of proxy variables
//   (http_proxy, no_proxy, ...) is switched off.
// - Redirects (301, 302, 303, 307, 308) are followed when the request allows it: at most 10, http
//   and https only, 303 (and 301/302 after a POST) continuing as GET without a body; the body of a
//   followed redirect answer is skipped.
// - Credentials travel to one origin only: the credential headers (Authorization, Cookie,
//   x-api-key, api-key, and those named in credential_headers) are sent to the origin (scheme, host,
//   port) of the request's URL and never to another one a redirect leads to, whoever the caller is.
// - A whole answer (send) holds at most Request::max_body_bytes of body; a larger one fails with a
//   clear error instead of growing memory. A streamed body is bounded by its back-pressure.
// - Compressed answers (gzip, deflate, brotli, zstd) are decoded. TLS uses the system's trust
//   store. Only http:// and https:// URLs are accepted.
// - Sockets are close-on-exec from their creation, so a child started meanwhile cannot inherit
//   them; a peer that went away never raises SIGPIPE in the host (base/rt/sigpipe.h).
// - A Client belongs to the process that made it: in a forked child it refuses requests (make a new
//   one there) and is left alone when dropped.
// - A status of any value (404, 503, ...) is data, never an error: errors are failures to get an
//   answer (connection, TLS, time-out, a body cut short).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "base/rt/channel.h"
#include "base/rt/task.h"

namespace zelvor::base::http {

// Header pairs in order. Names compare without regard to case; repeated names are kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (any case), or nullopt.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

enum class Method { get, post };

struct Request {
    Method method = Method::post;
    std::string url;
    // Sent in this order, after the client's default headers that these do not name. No header is
    // added for the body: give the content type here.
    Headers headers;
    std::string body;  // sent with POST (also when empty); ignored for GET
    // When set, sent instead of `body` and not copied: a text kept for the retries of one call.
    std::shared_ptr<const std::string> shared_body;
    // Off: a redirect answer is returned as it is (status 3xx with its Location header).
    bool follow_redirects = true;
    // More header names (any case) that carry credentials, beside the built-in ones (see above).
    std::vector<std::string> credential_headers;
    // send() only: the most body bytes (after decoding) a whole answer may hold; beyond it the
    // transfer stops and fails (kind invalid_input, "the response body exceeds the limit of N bytes").
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;

    static constexpr std::size_t kDefaultMaxBodyBytes = 64 * 1024 * 1024;
};

// Status line and header lines of the final answer (after redirects).
struct ResponseHead {
    std::uint16_t status = 0;
    Headers headers;
};

struct Response {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;
};

namespace detail {
class Engine;

// The transfer behind a live body; implemented by the client.
class StreamControl {
public:
    virtual ~StreamControl() = default;
    virtual void item_taken() = 0;   // the reader made room: a paused transfer may go on
    virtual void reader_gone() = 0;  // stop the transfer and close its connection
    virtual bool paused() const = 0;
};
}  // namespace detail

// One item of a streamed body: a piece of bytes, or the error that ended the body.
using BodyItem = Result<std::string>;

// The body of a streamed answer, piece by piece, in arrival order. At most a bounded number of pieces
// wait here: when the reader falls behind, the transfer pauses (nothing is read from the connection)
// until it reads again, so no data is lost and memory stays bounded. Dropping the stream before its
// end stops the transfer and closes the connection. Move-only; one reader at a time.
class BodyStream {
public:
    // A body that has ended (no pieces).
    BodyStream();
    // A body made of the given items, for answers built in memory (tests, fakes).
    static BodyStream from_items(std::vector<BodyItem> items);
    // A body fed by the caller through a channel; it ends when every sender is gone.
    static BodyStream from_receiver(rt::Receiver<BodyItem> receiver);

    BodyStream(BodyStream&&) noexcept;
    BodyStream& operator=(BodyStream&&) noexcept;
    ~BodyStream();

    // The next item; nullopt at the end. An error item is the last one. Cancelling the wait keeps the
    // stream usable. The stream must outlive the wait.
    rt::Task<std::optional<BodyItem>> next();
    // What next() would give without waiting: the next item, or nullopt inside at the end; nullopt
    // outside when nothing has arrived yet.
    std::optional<std::optional<BodyItem>> try_next();

    // True while the transfer waits for the reader to make room.
    bool is_paused() const;

    // Used by the client for live bodies.
    BodyStream(rt::Receiver<BodyItem> receiver, std::shared_ptr<detail::StreamControl> control);

private:
    void release();

    std::optional<rt::Receiver<BodyItem>> receiver_;
    std::shared_ptr<detail::StreamControl> control_;
};

struct StreamedResponse {
    std::uint16_t status = 0;
    Headers headers;
    BodyStream body;
};

struct ClientOptions {
    // Bounds each whole exchange, body included (a streamed body too). None: no bound. Values under a
    // millisecond count as one millisecond.
    std::optional<std::chrono::milliseconds> timeout;
    // Sent with every request, before the request's own headers, unless the request names them.
    Headers default_headers;
    // More header names that carry credentials, for every request (see Request::credential_headers).
    std::vector<std::string> credential_headers;
    // Proxy for http:// URLs and for https:// URLs; none means direct. Checked by parse_proxy_url.
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
};

// A proxy URL as the client will use it: a scheme of http, https, socks4, socks4a, socks5 or socks5h
// (http when none is given), a host, optionally credentials and a port. Fails with kind invalid_input
// naming what is wrong.
Result<std::string> parse_proxy_url(std::string_view url);

// An HTTP client with its own connection pool. Copies share the pool; thread-safe. In-flight
// transfers keep the pool alive after the last copy is gone. The HTTP library starts (and, where it
// is loaded on first use, loads) with the first request of the process, not when a client is made; a
// library that cannot start fails that request ("the HTTP library could not start: ...").
class Client {
public:
    // Fails (kind invalid_input) on a malformed proxy URL or default header.
    static Result<Client> create(ClientOptions options = {});

    // The whole answer, body read to its end. A header name or value that could not be sent as given
    // (a line break, NUL, a name that is not a token) fails with kind invalid_input before anything
    // is sent. A time-out has kind timed_out.
    rt::Task<Result<Response>> send(Request request) const;

    // Completes as soon as the head of the answer has arrived; the body follows through the stream.
    // Failures before the head are the call's error, later ones the stream's last item.
    rt::Task<Result<StreamedResponse>> send_streaming(Request request) const;

private:
    explicit Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
    std::shared_ptr<detail::Engine> engine_;
};

}  // namespace zelvor::base::http
