/*
 * Carries JSON-RPC messages over one WebSocket connection, plain or TLS, with requests and replies
 * matched through a shared PendingReplies. Setting up runs URL parsing, name resolution, TCP, TLS
 * for "wss" and the opening handshake in that order, then starts a reader coroutine that delivers
 * parsed replies to the requests waiting for them. Stream work runs on the connection's strand,
 * while the send mutex lets one write or close proceed at a time. A send that fails or times out
 * closes the pending replies and drops the socket, so later sends are refused.
 */
#include "ahp/websocket_transport.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "ahp/error.h"
#include "ahp/websocket_url.h"
#include "base/log/log.h"
#include "base/rt/oneshot.h"
#include "base/rt/runtime.h"
#include "base/rt/spawn.h"
#include "base/rt/time.h"
#include "base/util/sha256.h"

namespace zelvor::ahp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {
constexpr std::string_view kTarget = "zelvor_code_ahp::transport::websocket";
}

// The stream and the strand every operation on it runs on: the reader task and the writes are
// coroutines on this strand, so the stream is never touched from two threads at once.
struct WebSocketTransport::Connection {
    // The virtual interface hides whether the stream is plain or TLS, so the transport itself
    // needs no template parameter.
    explicit Connection(rt::Executor s) : strand(std::move(s)) {}
    virtual ~Connection() = default;
    virtual rt::Task<error_code> connect(WebSocketUrl url, std::chrono::steady_clock::time_point deadline) = 0;
    virtual rt::Task<error_code> write(std::string text) = 0;
    virtual rt::Task<error_code> close_message() = 0;
    virtual rt::Task<void> read_loop(std::shared_ptr<PendingReplies> pending) = 0;
    virtual void drop() = 0;  // closes the socket; on the strand

    rt::Executor strand;
};

namespace {

// Never returns zero or less, so a step begun after the deadline still gets a timer that fires
// almost at once. With 0.4 ms left the cast truncates to 0 and the result is 1 ms.
std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(1);
}

// Implements the connection once for both stream types; the TLS-only steps are compiled in through
// kTls. It must be owned by a shared_ptr, because read_loop calls shared_from_this().
template <class Stream>
class ConnectionOf : public WebSocketTransport::Connection,
                           public std::enable_shared_from_this<ConnectionOf<Stream>> {
public:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    // The extra arguments build the stream in place: the executor alone for TCP, the executor and
    // the TLS context for TLS.
    template <class... Args>
    explicit ConnectionOf(rt::Executor s, Args&&... args)
        : Connection(s), ws_(std::forward<Args>(args)...) {}

    // Runs the layers from the bottom up and stops at the first error, which it returns unchanged.
    // Each step after name resolution gets only the time still left. With a 5000 ms limit and 1200
    // ms already spent, the next step may take 3800 ms.
    rt::Task<error_code> connect(WebSocketUrl url, std::chrono::steady_clock::time_point deadline) override {
        tcp::resolver resolver(strand);
        // A port written in the URL wins; otherwise the default follows the stream type, 443 with
        // TLS and 80 without.
        std::string port = std::to_string(url.port.value_or(kTls ? 443 : 80));
        auto [resolve_error, endpoints] =
            co_await resolver.async_resolve(url.host, port, asio::as_tuple(asio::use_awaitable));
        if (resolve_error) co_return resolve_error;
        auto& lowest = beast::get_lowest_layer(ws_);
        // The timer sits on the TCP layer, so it also cuts short the TLS handshake that reads and
        // writes through that layer. It is set again before the handshake.
        lowest.expires_after(remaining(deadline));
        auto [connect_error, endpoint] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        if (connect_error) co_return connect_error;
        if constexpr (kTls) {
            // The parse serves only as a test: an error means the host is a name. The TLS server
            // name extension does not allow IP literals, so addresses skip it.
            error_code address_error;
            (void)asio::ip::make_address(url.host, address_error);
            if (address_error) {
                // A name, not an address: tell the server which certificate we want.
                if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), url.host.c_str())) {
                    // OpenSSL leaves the reason in its per-thread error queue, so it is fetched
                    // here before anything suspends.
                    co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
                }
            }
            // Both settings must be in place before the handshake. The first demands a certificate
            // that chains to a known root, the second that it was issued for this host; without
            // the second, a valid certificate for another host would pass.
            ws_.next_layer().set_verify_mode(asio::ssl::verify_peer);
            ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(url.host));
            lowest.expires_after(remaining(deadline));
            auto [tls_error] =
                co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
            if (tls_error) co_return tls_error;
        }
        // The WebSocket stream keeps its own timers from here on. Beast expects the TCP layer's
        // timer to be off by then, and a leftover expiry would later kill a healthy connection.
        lowest.expires_never();
        websocket::stream_base::timeout limits{};
        // Beast applies this limit to the opening handshake and to a later close as well.
        limits.handshake_timeout = remaining(deadline);
        // No idle limit and no pings: a connection may stay silent for as long as the harness has
        // nothing to say.
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        // An IPv6 literal needs its brackets back in the Host header. Host "::1" with port 8080
        // becomes "[::1]:8080"; without a port in the URL only "[::1]" is sent.
        std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
        if (url.port) host += ":" + std::to_string(*url.port);
        auto [handshake_error] = co_await ws_.async_handshake(host, url.target(), asio::as_tuple(asio::use_awaitable));
        if (handshake_error) co_return handshake_error;
        // Outgoing messages are marked as text, the same kind that read_loop accepts.
        ws_.text(true);
        co_return error_code{};
    }

    // The text is taken by value because the buffer only points at it: the coroutine frame keeps
    // the bytes alive until the write completes. Callers must not overlap two writes on the
    // stream, which the send mutex ensures.
    rt::Task<error_code> write(std::string text) override {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    rt::Task<error_code> close_message() override {
        auto [ec] = co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    // Reads one whole message per turn until the stream reports an error, which is also how drop()
    // ends this loop. The scope object is created first, so it is destroyed last on the way out.
    rt::Task<void> read_loop(std::shared_ptr<PendingReplies> pending) override {
        PendingReplies::ReaderScope reader_scope(pending);
        auto self = this->shared_from_this();  // the connection lives while its reader runs
        for (;;) {
            // A fresh buffer each turn, since async_read appends: a reused one would put the
            // previous message in front of the next.
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;  // close message, receive error or end of stream: end quietly
            // Binary messages are skipped without ending the connection.
            if (!ws_.got_text()) continue;
            std::string text = beast::buffers_to_string(buffer.data());
            base::Result<AhpResponse> response = read_response(text);
            // Text that does not parse as a response is dropped and reading goes on, so one odd
            // message does not fail the requests still waiting.
            if (response) pending->deliver(std::move(*response));
        }
    }

    // Ends the connection abruptly, without a close message. Outstanding reads and writes then
    // complete with an error, which wakes their coroutines. It may run more than once, as after a
    // failed send followed by the destructor, so the shutdown error is ignored.
    void drop() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

private:
    websocket::stream<Stream> ws_;
};

using PlainConnection = ConnectionOf<beast::tcp_stream>;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Keeps the TLS context alive as long as the stream that uses it.
struct TlsHolder {
    std::shared_ptr<asio::ssl::context> context;
};

// The order of the bases matters: TlsHolder is constructed before the stream that refers to the
// context and destroyed after it.
class TlsConnectionOf : private TlsHolder, public ConnectionOf<TlsStream> {
public:
    TlsConnectionOf(rt::Executor s, std::shared_ptr<asio::ssl::context> ctx)
        : TlsHolder{ctx}, ConnectionOf<TlsStream>(s, s, *ctx) {}
};

// How much longer than the deadline the outer limit waits (see connect_with_config).
constexpr std::chrono::milliseconds kResolverSlack{2000};

// Turns the different timeout signals into one text. An aborted operation counts as a timeout only
// once the deadline has passed; before that it keeps its own message.
std::string connect_error_text(const error_code& ec, std::uint64_t timeout_ms,
                               std::chrono::steady_clock::time_point deadline) {
    // Cut short by the deadline, whichever layer noticed it first.
    bool late = std::chrono::steady_clock::now() >= deadline;
    if (ec == beast::error::timeout || ec == asio::error::timed_out || (late && ec == asio::error::operation_aborted)) {
        return fmt::format("connection timed out after {}ms", timeout_ms);
    }
    return ec.message();
}

// This wrapper and the two below take the shared_ptr by value, so the coroutine frame owns the
// connection until the operation ends. The member coroutines alone hold just a raw `this`.
rt::Task<error_code> run_connect(std::shared_ptr<WebSocketTransport::Connection> connection, WebSocketUrl url,
                                 std::chrono::steady_clock::time_point deadline) {
    co_return co_await connection->connect(std::move(url), deadline);
}

rt::Task<error_code> run_write(std::shared_ptr<WebSocketTransport::Connection> connection, std::string text) {
    co_return co_await connection->write(std::move(text));
}

rt::Task<error_code> run_close(std::shared_ptr<WebSocketTransport::Connection> connection) {
    co_return co_await connection->close_message();
}

}  // namespace

WebSocketTransport::WebSocketTransport(std::shared_ptr<Connection> connection, std::shared_ptr<PendingReplies> pending,
                                       std::uint64_t timeout_ms)
    : connection_(std::move(connection)), pending_(std::move(pending)), timeout_ms_(timeout_ms) {}

// Posts the drop instead of running it, since the destructor may run off the strand. The lambda's
// own share keeps the connection alive until then.
WebSocketTransport::~WebSocketTransport() {
    std::shared_ptr<Connection> connection = connection_;
    asio::post(connection->strand, [connection] { connection->drop(); });
}

// Failures come back as errors in the result, and the transport object is created only after the
// handshake has succeeded.
rt::Task<base::Result<std::shared_ptr<WebSocketTransport>>> WebSocketTransport::connect_with_config(
    std::string url_text, std::optional<AuthConfig> auth, std::uint64_t timeout_ms) {
    base::Result<std::string> full = build_websocket_url(url_text, auth);
    if (!full) co_return std::move(full).error();
    // Parses the text again with the credential in it, so that target() includes the credential in
    // the opening request.
    base::Result<WebSocketUrl> url = parse_websocket_url(*full);
    if (!url) co_return transport_error(fmt::format("Invalid WebSocket URL: {}", url.error().message()));
    auto fail = [](const std::string& why) { return transport_error(fmt::format("WebSocket connection failed: {}", why)); };
    if (url->scheme != "ws" && url->scheme != "wss") co_return fail("URL scheme not supported");
    base::log::debug(kTarget, "Connecting to AHP harness over WebSocket", {{"url", url->redacted()}});

    rt::Executor strand = rt::runtime().new_strand();
    std::shared_ptr<Connection> connection;
    if (url->scheme == "wss") {
        base::util::keep_crypto_through_exit();
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        error_code roots_error;
        context->set_default_verify_paths(roots_error);
        // Without the system roots no certificate could be verified, so setting up stops here.
        if (roots_error) co_return fail(roots_error.message());
        connection = std::make_shared<TlsConnectionOf>(strand, std::move(context));
    } else {
        connection = std::make_shared<PlainConnection>(strand, strand);
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto connecting = asio::co_spawn(strand, run_connect(connection, *url, deadline), asio::use_awaitable);
    // Every step after name resolution stops itself at the deadline. The outer limit, a little later, only
    // catches a resolver that hangs: cancelling a spawned connect that is finishing at that very moment can
    // touch its freed state in this Asio version, so the two limits must not race.
    base::Result<error_code> connected =
        co_await rt::with_timeout(std::chrono::milliseconds(timeout_ms) + kResolverSlack, std::move(connecting));
    if (!connected) {
        if (connected.error().is_timed_out()) co_return fail(fmt::format("connection timed out after {}ms", timeout_ms));
        co_return fail(connected.error().message());
    }
    // The outer result says whether the attempt ran to its end, the inner code how it ended; both
    // must be checked.
    if (*connected) {
        base::log::debug(kTarget, "AHP WebSocket connection failed", {{"url", url->redacted()}});
        co_return fail(connect_error_text(*connected, timeout_ms, deadline));
    }

    auto pending = std::make_shared<PendingReplies>();
    // Nobody awaits the reader. It ends when the stream fails or is dropped and shares `pending`
    // with the transport to deliver replies.
    asio::co_spawn(strand, connection->read_loop(pending), asio::detached);
    co_return std::shared_ptr<WebSocketTransport>(new WebSocketTransport(std::move(connection), std::move(pending), timeout_ms));
}

namespace {

rt::Task<void> wait_turn_and_write(std::shared_ptr<rt::Mutex> mutex, std::shared_ptr<WebSocketTransport::Connection> connection,
                                   std::shared_ptr<PendingReplies> pending, std::string text,
                                   rt::OneShotSender<error_code> done) {
    // The guard is held until the write has finished, since Beast allows only one write at a time
    // on a stream.
    rt::MutexGuard guard = co_await mutex->lock();
    // Checked after the wait, not before: an earlier send may have ended the connection in the
    // meantime. A send that timed out while queued also stops here, so its text does not go out
    // late.
    if (pending->closed()) co_return;  // `done` goes unsent: the connection is gone
    auto writing = asio::co_spawn(connection->strand, run_write(connection, std::move(text)), asio::use_awaitable);
    error_code ec = co_await std::move(writing);
    (void)done.send(ec);
}

}  // namespace

// Waits for one of three outcomes: the write's error code, a timeout, or a sender destroyed unsent
// because the connection had closed.
rt::Task<base::Result<void>> WebSocketTransport::send_text(std::string text) {
    if (pending_->closed()) co_return connection_closed();
    auto [tx, rx] = rt::oneshot<error_code>();
    // The write runs on its own: cancelling a spawned write cannot be done safely in this Asio version,
    // so a write that outlasts the time-out is ended by dropping the connection under it instead. It
    // holds its own shares of what it uses, as the transport may go first.
    auto written = rt::spawn(wait_turn_and_write(send_mutex_, connection_, pending_, std::move(text), std::move(tx)));
    auto waiting = rx.recv();
    base::Result<error_code> ec = co_await rt::with_timeout(std::chrono::milliseconds(timeout_ms_), std::move(waiting));
    // Success needs both levels: a code arrived in time, and that code reports no error.
    if (ec && !*ec) {
        written.detach();
        co_return base::ok();
    }
    end_connection();
    if (!ec && ec.error().is_timed_out()) {
        // Does not wait for the write, which may need a moment to notice the dropped socket; the
        // caller gets its timeout now.
        written.detach();
        co_return timeout_error(timeout_ms_);
    }
    // The task has already sent its code or given up, so this join is short.
    co_await written.join();
    if (!ec) co_return connection_closed();
    co_return transport_error(fmt::format("Failed to send: {}", ec->message()));
}

void WebSocketTransport::end_connection() {
    // Part of a message may have gone out: the connection can carry nothing more.
    pending_->close_all();
    // The pending replies are closed before the drop is posted. A sender that gets the mutex once
    // the running write fails then finds them closed and does not touch the stream.
    std::shared_ptr<Connection> connection = connection_;
    asio::post(connection->strand, [connection] { connection->drop(); });
}

// The id is registered before sending, because a fast reply could otherwise reach the reader
// before anyone waits for it. A failed send takes the entry out again.
rt::Task<base::Result<AhpResponse>> WebSocketTransport::send_request(AhpRequest request) {
    std::string id = request.id;
    rt::OneShotReceiver<AhpResponse> reply = pending_->add(id);
    base::Result<void> sent = co_await send_text(json::write(request));
    if (!sent) {
        pending_->remove(id);
        co_return std::move(sent).error();
    }
    // The wait is given the full time-out again, not what the send left over: at 5000 ms, the two
    // phases may together take about 10000 ms.
    co_return co_await PendingReplies::wait(pending_, std::move(id), std::move(reply), timeout_ms_);
}

// Registers nothing, as no reply is expected: success means only that the message was written.
rt::Task<base::Result<void>> WebSocketTransport::send_notification(AhpNotification notification) {
    co_return co_await send_text(json::write(notification));
}

rt::Task<base::Result<void>> WebSocketTransport::close() {
    // Takes the writers' mutex, so a write in progress finishes before the close message goes out.
    rt::MutexGuard guard = co_await send_mutex_->lock();
    auto closing = asio::co_spawn(connection_->strand, run_close(connection_), asio::use_awaitable);
    error_code ec = co_await std::move(closing);
    if (ec) co_return transport_error(fmt::format("Failed to close: {}", ec.message()));
    co_return base::ok();
}

}  // namespace zelvor::ahp
