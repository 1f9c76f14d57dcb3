#include "base/http/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "base/http/headers.h"
#include "base/rt/runtime.h"
#include "base/rt/sigpipe.h"
#include "base/rt/spawn.h"
#include "base/util/sha256.h"

namespace zelvor::base::http::detail {
namespace {

// Once per process, before the first easy or multi handle (either would start the library its own way).
Result<void> start_library() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] {
        util::keep_crypto_through_exit();  // before libcurl initialises libcrypto its own way
        result = curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    if (result != CURLE_OK) return Error(fmt::format("the HTTP library could not start: {}", curl_easy_strerror(result)));
    return {};
}

// The scheme that picks the proxy; the library treats a URL without one as http.
bool is_https(std::string_view url) {
    std::size_t end = url.find("://");
    if (end == std::string_view::npos) return false;
    return ascii_iequals(url.substr(0, end), "https");
}

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Header names that always count as credentials.
constexpr std::string_view kCredentialHeaders[] = {"authorization", "cookie", "x-api-key", "api-key"};

constexpr long kMaxRedirects = 10;

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// "scheme://host:port" with the scheme's default port filled in and the host in lower case; empty
// when the URL cannot be parsed.
std::string origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    std::string out;
    for (auto [part, flags] : {std::pair{CURLUPART_SCHEME, 0u}, std::pair{CURLUPART_HOST, 0u},
                               std::pair{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, flags) != CURLUE_OK) return {};
        std::string piece(text);
        curl_free(text);
        for (char& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out += part == CURLUPART_SCHEME ? piece + "://" : part == CURLUPART_HOST ? piece : ":" + piece;
    }
    return out;
}

// The last item of a body waits for room when the reader is behind; it must not be dropped.
rt::Task<void> deliver_last(rt::Sender<BodyItem> sender, BodyItem item) {
    Result<void> sent = co_await sender.send(std::move(item));
    (void)sent;  // the reader left: nobody to tell
}

}  // namespace

// ---- Engine -------------------------------------------------------------------------------------

Engine::Engine(ClientOptions options, rt::Executor strand)
    : options_(std::move(options)), owner_(::getpid()), strand_(std::move(strand)), timer_(strand_) {}

Engine::~Engine() {
    // Every transfer holds the engine, so none is left; this closes the idle pooled connections,
    // which may write to a peer that is gone, on whatever thread drops the last reference.
    rt::SigpipeSuppressor quiet;
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    watches_.clear();
}

bool Engine::forked() const { return owner_ != ::getpid(); }

void Engine::release(Engine* engine) {
    // In a forked child the engine is the original's: its connections, descriptors and timer are
    // shared with the original process, and cleaning them up here would close or unregister them
    // there. It is left as it is.
    if (!engine->forked()) delete engine;
}

Result<std::shared_ptr<Engine>> Engine::create(ClientOptions options) {
    if (options.http_proxy) {
        Result<std::string> proxy = parse_proxy_url(*options.http_proxy);
        if (!proxy) return std::move(proxy).error().context("invalid proxy for http:// URLs");
        options.http_proxy = std::move(*proxy);
    }
    if (options.https_proxy) {
        Result<std::string> proxy = parse_proxy_url(*options.https_proxy);
        if (!proxy) return std::move(proxy).error().context("invalid proxy for https:// URLs");
        options.https_proxy = std::move(*proxy);
    }
    for (const auto& [name, value] : options.default_headers) {
        if (Result<void> ok = check_header(name, value); !ok) return std::move(ok).error();
    }
    // The library itself starts with the first transfer (see start): a client that is made and never
    // used, or made long before its first request, costs no loading and no start-up of it.
    return std::shared_ptr<Engine>(new Engine(std::move(options), rt::runtime().new_strand()), &Engine::release);
}

Result<void> Engine::start() {
    if (multi_ != nullptr) return {};
    if (Result<void> started = start_library(); !started) return started;
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return Error("the HTTP client could not be created");
    multi_ = multi;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::socket_cb);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::timer_cb);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return {};
}

void Engine::submit(std::shared_ptr<Transfer> transfer) {
    boost::asio::post(strand_, [self = shared_from_this(), t = std::move(transfer)] { self->add(t); });
}

void Engine::abort(std::shared_ptr<Transfer> transfer) {
    boost::asio::post(strand_, [self = shared_from_this(), t = std::move(transfer)] { self->remove(t); });
}

void Engine::resume(std::shared_ptr<Transfer> transfer) {
    boost::asio::post(strand_, [self = shared_from_this(), t = std::move(transfer)] {
        t->resume_in_curl();
        self->collect_done();
    });
}

void Engine::add(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->finished) return;  // given up before it started
    if (Result<void> started = start(); !started) {
        transfer->fail(std::move(started).error());
        return;
    }
    CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy());
    if (rc != CURLM_OK) {
        transfer->fail(Error(fmt::format("the transfer could not start: {}", curl_multi_strerror(rc))));
        return;
    }
    transfer->added = true;
    active_.emplace(transfer->easy(), transfer);
}

void Engine::remove(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->finished) return;
    transfer->finished = true;
    if (transfer->added) {
        active_.erase(transfer->easy());
        // An unfinished HTTP/1 exchange cannot be reused: this closes its connection (an HTTP/2
        // stream is reset instead).
        curl_multi_remove_handle(multi_, transfer->easy());
        transfer->added = false;
    }
    transfer->head_tx.reset();
    transfer->done_tx.reset();
    transfer->body_tx.reset();
    collect_done();
}

void Engine::drive(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    collect_done();
}

void Engine::collect_done() {
    if (multi_ == nullptr) return;  // nothing was ever added
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // The message dies with the removal below: copy what we need first.
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        std::shared_ptr<Transfer> transfer = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        transfer->added = false;
        if (code == CURLE_OK && transfer->wants_redirect()) {
            if (Result<void> next = transfer->prepare_redirect(); !next) {
                transfer->fail(std::move(next).error());
            } else {
                add(transfer);
            }
            continue;
        }
        transfer->finish(code);
    }
}

int Engine::socket_cb(CURL*, curl_socket_t socket, int what, void* clientp, void* socketp) {
    return static_cast<Engine*>(clientp)->on_socket(socket, what, socketp);
}

int Engine::timer_cb(CURLM*, long timeout_ms, void* clientp) {
    static_cast<Engine*>(clientp)->on_timer_request(timeout_ms);
    return 0;
}

int Engine::on_socket(curl_socket_t socket, int what, void* socketp) {
    auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(socketp));
    if (what == CURL_POLL_REMOVE) {
        if (id != 0) drop_watch(id);
        return 0;
    }
    Watch* watch = nullptr;
    if (auto it = watches_.find(id); id != 0 && it != watches_.end()) watch = it->second.get();
    if (watch == nullptr) {
        int own = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return -1;
        auto fresh = std::make_unique<Watch>(strand_);
        boost::system::error_code ec;
        fresh->descriptor.assign(own, ec);
        if (ec) {
            ::close(own);
            return -1;
        }
        fresh->id = next_watch_id_++;
        fresh->curl_fd = socket;
        // A watch still filed under this number belongs to a socket that was closed unannounced.
        if (auto old = watch_by_fd_.find(socket); old != watch_by_fd_.end()) drop_watch(old->second);
        watch_by_fd_[socket] = fresh->id;
        curl_multi_assign(multi_, socket, reinterpret_cast<void*>(static_cast<std::uintptr_t>(fresh->id)));
        watch = fresh.get();
        watches_.emplace(fresh->id, std::move(fresh));
    }
    watch->wanted = what;
    arm(*watch);
    return 0;
}

void Engine::drop_watch(std::uint64_t id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    if (auto by_fd = watch_by_fd_.find(it->second->curl_fd); by_fd != watch_by_fd_.end() && by_fd->second == id) {
        watch_by_fd_.erase(by_fd);
    }
    // Closing our duplicate ends its pending waits; their handlers find the id gone.
    watches_.erase(it);
}

void Engine::arm(Watch& watch) {
    using Wait = boost::asio::posix::stream_descriptor::wait_type;
    auto start = [&](Wait type, int event) {
        watch.descriptor.async_wait(
            type, boost::asio::bind_executor(strand_, [weak = weak_from_this(), id = watch.id,
                                                       event](const boost::system::error_code& ec) {
                if (auto self = weak.lock()) self->on_ready(id, event, ec);
            }));
    };
    if ((watch.wanted & CURL_POLL_IN) != 0 && !watch.read_pending) {
        watch.read_pending = true;
        start(Wait::wait_read, CURL_CSELECT_IN);
    }
    if ((watch.wanted & CURL_POLL_OUT) != 0 && !watch.write_pending) {
        watch.write_pending = true;
        if (!watch.looked_now) {
            // A connection that is made at once (a local peer) can be written now. Going on here
            // spares the wake-up of the thread that waits on the reactor, which would otherwise be
            // the one to hear of it.
            watch.looked_now = true;
            pollfd one{watch.curl_fd, POLLOUT, 0};
            if (::poll(&one, 1, 0) == 1 && one.revents == POLLOUT) {
                boost::asio::post(strand_, [weak = weak_from_this(), id = watch.id] {
                    if (auto self = weak.lock()) self->on_ready(id, CURL_CSELECT_OUT, {});
                });
                return;
            }
        }
        start(Wait::wait_write, CURL_CSELECT_OUT);
    }
}

void Engine::on_ready(std::uint64_t id, int event, const boost::system::error_code& ec) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    Watch& watch = *it->second;
    bool reading = event == CURL_CSELECT_IN;
    (reading ? watch.read_pending : watch.write_pending) = false;
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
        // Not re-armed: a descriptor that fails to wait would fail again at once.
        drive(watch.curl_fd, CURL_CSELECT_ERR);
        return;
    }
    if ((watch.wanted & (reading ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;  // no longer wanted
    drive(watch.curl_fd, event);
    // The library may have dropped or replaced the watch meanwhile.
    if (auto again = watches_.find(id); again != watches_.end()) arm(*again->second);
}

void Engine::on_timer_request(long timeout_ms) {
    ++timer_generation_;
    if (timeout_ms < 0) {
        timer_.cancel();
        return;
    }
    if (timeout_ms == 0) {
        // Due now: the strand's next job instead of a timer, whose re-arming costs a wake-up of the
        // reactor and one of the thread running the cancelled wait. A wait still pending finds
        // itself superseded.
        boost::asio::post(strand_, [weak = weak_from_this(), generation = timer_generation_] {
            auto self = weak.lock();
            if (!self || generation != self->timer_generation_) return;
            self->drive(CURL_SOCKET_TIMEOUT, 0);
        });
        return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait(boost::asio::bind_executor(
        strand_, [weak = weak_from_this(), generation = timer_generation_](const boost::system::error_code& ec) {
            if (ec) return;
            auto self = weak.lock();
            // A timer set again since has taken over.
            if (!self || generation != self->timer_generation_) return;
            self->drive(CURL_SOCKET_TIMEOUT, 0);
        }));
}

curl_socket_t Engine::open_socket_cb(void* clientp, curlsocktype, curl_sockaddr* address) {
    return static_cast<Engine*>(clientp)->open_socket(address);
}

curl_socket_t Engine::open_socket(curl_sockaddr* address) {
#if defined(SOCK_CLOEXEC)
    // Close-on-exec from the start: a child spawned by another thread meanwhile cannot inherit it.
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
#else
    curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    // The number is new to the library: whatever we still watch under it is stale.
    if (auto old = watch_by_fd_.find(fd); old != watch_by_fd_.end()) drop_watch(old->second);
    return fd;
}

// ---- Transfer -----------------------------------------------------------------------------------

Transfer::Transfer(std::shared_ptr<Engine> engine, bool streaming)
    : engine_(std::move(engine)), streaming_(streaming) {}

Transfer::~Transfer() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
}

Result<void> Transfer::prepare(Request request) {
    const ClientOptions& options = engine_->options();
    for (const auto& [name, value] : request.headers) {
        if (Result<void> ok = check_header(name, value); !ok) return std::move(ok).error();
    }
    if (Result<void> started = start_library(); !started) return started;
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return Error("the HTTP transfer could not be created");

    for (const auto& [name, value] : options.default_headers) {
        if (!find_header(request.headers, name)) request_headers_.emplace_back(name, value);
    }
    for (auto& header : request.headers) request_headers_.push_back(std::move(header));
    credential_names_ = options.credential_headers;
    credential_names_.insert(credential_names_.end(), request.credential_headers.begin(),
                             request.credential_headers.end());
    max_body_bytes_ = request.max_body_bytes;
    method_ = request.method;

    url_ = std::move(request.url);
    const std::optional<std::string>& proxy = is_https(url_) ? options.https_proxy : options.http_proxy;

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
    };
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_OPENSOCKETFUNCTION, &Engine::open_socket_cb);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(engine_.get()));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop (prepare_redirect), so that credential headers can be
    // kept from every other origin; the library's own following knows only a few header names.
    follow_redirects_ = request.follow_redirects;
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding the library can decode
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An empty proxy means "none" and stops the library from reading proxy variables; an empty
    // exclusion list stops it from reading no_proxy.
    set(CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    set(CURLOPT_NOPROXY, "");
    if (options.timeout) {
        deadline_ = std::chrono::steady_clock::now() + *options.timeout;
        long ms = static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(
            options.timeout->count(), 1, std::numeric_limits<long>::max()));
        set(CURLOPT_TIMEOUT_MS, ms);
    }
    if (method_ == Method::get) {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        body_ = std::move(request.body);
        shared_body_ = std::move(request.shared_body);
        const std::string& sent = shared_body_ ? *shared_body_ : body_;
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
        set(CURLOPT_POSTFIELDS, sent.data());
    }
    if (rc != CURLE_OK) return Error(fmt::format("the HTTP transfer could not be set up: {}", curl_easy_strerror(rc)));
    return set_request_headers();
}

bool Transfer::is_credential(std::string_view name) const {
    for (std::string_view known : kCredentialHeaders) {
        if (ascii_iequals(name, known)) return true;
    }
    for (const std::string& marked : credential_names_) {
        if (ascii_iequals(name, marked)) return true;
    }
    return false;
}

Result<void> Transfer::set_request_headers() {
    if (header_list_ != nullptr) {
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_slist_free_all(header_list_);
        header_list_ = nullptr;
    }
    bool listed = true;
    auto append = [&](std::string line) {
        curl_slist* list = curl_slist_append(header_list_, line.c_str());
        if (list == nullptr) {
            listed = false;
            return;
        }
        header_list_ = list;
    };
    for (const auto& [name, value] : request_headers_) {
        if (credentials_dropped_ && is_credential(name)) continue;
        append(header_line(name, value));
    }
    // The library would otherwise hold large bodies back for a "100 Continue" some servers never send.
    if (!find_header(request_headers_, "expect")) append("Expect:");
    if (!listed) return Error("out of memory building the request headers");
    if (CURLcode rc = curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_); rc != CURLE_OK) {
        return Error(fmt::format("the HTTP transfer could not be set up: {}", curl_easy_strerror(rc)));
    }
    return ok();
}

bool Transfer::wants_redirect() const { return redirect_pending_; }

Result<void> Transfer::prepare_redirect() {
    char* target = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target);
    if (target == nullptr) return Error("the redirect answer names no usable location");
    std::string next(target);
    if (++redirects_ > kMaxRedirects) return Error(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
    std::string next_origin = origin_of(next);
    if (!next_origin.starts_with("http://") && !next_origin.starts_with("https://")) {
        return Error(fmt::format("redirected to a URL that is not http or https: {}", next));
    }
    // The first URL is still url_ at the first redirect: its origin is worked out then, not for every
    // transfer, most of which are never redirected.
    if (!origin_) origin_ = origin_of(url_);
    if (next_origin != *origin_) credentials_dropped_ = true;  // and stay dropped for the rest of the chain

    std::uint16_t code = status();
    bool to_get = method_ == Method::post && (code == 301 || code == 302 || code == 303);
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
    };
    if (to_get) {
        method_ = Method::get;
        body_.clear();
        shared_body_.reset();
        std::erase_if(request_headers_, [](const auto& h) {
            return ascii_iequals(h.first, "content-type") || ascii_iequals(h.first, "content-length");
        });
        set(CURLOPT_HTTPGET, 1L);
    }
    url_ = std::move(next);
    set(CURLOPT_URL, url_.c_str());
    const std::optional<std::string>& proxy =
        is_https(url_) ? engine_->options().https_proxy : engine_->options().http_proxy;
    set(CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error("the request timed out while following redirects", ErrorKind::timed_out);
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<std::chrono::milliseconds::rep>(
                                    left.count(), std::numeric_limits<long>::max())));
    }
    if (rc != CURLE_OK) return Error(fmt::format("the redirect could not be followed: {}", curl_easy_strerror(rc)));
    ZV_TRY(set_request_headers());
    headers_.clear();
    whole_body_.clear();
    head_final_ = false;
    redirect_pending_ = false;
    errbuf_[0] = '\0';
    return ok();
}

std::size_t Transfer::header_cb(char* data, std::size_t size, std::size_t count, void* userp) {
    return static_cast<Transfer*>(userp)->on_header(std::string_view(data, size * count));
}

std::size_t Transfer::write_cb(char* data, std::size_t size, std::size_t count, void* userp) {
    return static_cast<Transfer*>(userp)->on_write(data, size * count);
}

std::size_t Transfer::on_header(std::string_view raw) {
    std::string_view line = strip_line_end(raw);
    if (line.starts_with("HTTP/")) {
        // A new answer begins: an interim one, or the next after a redirect.
        headers_.clear();
        whole_body_.clear();
        head_final_ = false;
        redirect_pending_ = false;
        return raw.size();
    }
    if (head_final_) return raw.size();  // trailers after the body
    if (line.empty()) {
        std::uint16_t code = status();
        if (code >= 100 && code < 200) {
            headers_.clear();
            return raw.size();
        }
        head_final_ = true;
        if (follow_redirects_ && is_redirect(code) && find_header(headers_, "location")) {
            redirect_pending_ = true;  // followed: the answer comes after the next hop
            return raw.size();
        }
        if (streaming_ && !head_sent_) send_head();
        return raw.size();
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded continuation of the previous header.
        if (!headers_.empty()) {
            headers_.back().second += ' ';
            headers_.back().second += trim_blanks(line);
        }
        return raw.size();
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return raw.size();
    std::string_view name = trim_blanks(line.substr(0, colon));
    headers_.emplace_back(std::string(name), std::string(trim_blanks(line.substr(colon + 1))));
    return raw.size();
}

std::size_t Transfer::on_write(const char* data, std::size_t size) {
    if (redirect_pending_) return size;  // the body of a redirect we follow
    if (!streaming_) {
        if (size > max_body_bytes_ - std::min(max_body_bytes_, whole_body_.size())) {
            body_too_large_ = true;
            return 0;  // stops the transfer
        }
        whole_body_.append(data, size);
        return size;
    }
    if (!head_sent_) {
        head_final_ = true;  // a redirect answer that was not followed after all
        send_head();
    }
    if (!body_tx) return 0;
    pause_possible_.store(true);
    Result<void> sent = body_tx->try_send(std::string(data, size));
    if (sent) {
        pause_possible_.store(false);
        return size;
    }
    if (sent.error().kind() == ErrorKind::closed) {
        pause_possible_.store(false);
        return 0;  // the reader is gone: fail the transfer, which closes the connection
    }
    // Full: the library keeps these bytes and reads nothing more until resumed.
    curl_paused_ = true;
    paused_in_curl_view_.store(true);
    return CURL_WRITEFUNC_PAUSE;
}

void Transfer::item_taken() {
    if (pause_possible_.load() && !resume_posted.exchange(true)) engine_->resume(shared_from_this());
}

void Transfer::reader_gone() {
    engine_->abort(shared_from_this());
}

void Transfer::resume_in_curl() {
    resume_posted.store(false);
    if (!curl_paused_ || finished) return;
    curl_paused_ = false;
    paused_in_curl_view_.store(false);
    pause_possible_.store(false);
    // Hands over the held bytes at once, which may pause again.
    curl_easy_pause(easy_, CURLPAUSE_CONT);
}

std::uint16_t Transfer::status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
}

void Transfer::send_head() {
    head_sent_ = true;
    if (!head_tx) return;
    ResponseHead head;
    head.status = status();
    head.headers = headers_;
    (void)head_tx->send(std::move(head));
    head_tx.reset();
}

Error Transfer::error_for(CURLcode code) const {
    if (body_too_large_) {
        return Error(fmt::format("the response body exceeds the limit of {} bytes", max_body_bytes_),
                     ErrorKind::invalid_input);
    }
    std::string_view detail = strip_line_end(std::string_view(errbuf_));
    std::string message = detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail);
    return Error(std::move(message), code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timed_out : ErrorKind::other);
}

void Transfer::finish(CURLcode code) {
    if (code != CURLE_OK) {
        fail(error_for(code));
        return;
    }
    finished = true;
    paused_in_curl_view_.store(false);
    if (streaming_) {
        if (!head_sent_) send_head();
        body_tx.reset();  // the body ends once the reader has taken what is queued
        return;
    }
    if (done_tx) {
        Response response;
        response.status = status();
        response.headers = std::move(headers_);
        response.body = std::move(whole_body_);
        (void)done_tx->send(std::move(response));
        done_tx.reset();
    }
}

void Transfer::fail(Error error) {
    finished = true;
    paused_in_curl_view_.store(false);
    if (!streaming_) {
        if (done_tx) (void)done_tx->send(std::move(error));
        done_tx.reset();
        return;
    }
    if (!head_sent_) {
        head_sent_ = true;
        if (head_tx) (void)head_tx->send(std::move(error));
        head_tx.reset();
        body_tx.reset();
        return;
    }
    if (!body_tx) return;
    Result<void> sent = body_tx->try_send(BodyItem(error));
    if (!sent && sent.error().kind() == ErrorKind::would_block) {
        rt::spawn_detached(deliver_last(std::move(*body_tx), BodyItem(std::move(error))));
    }
    body_tx.reset();
}

}  // namespace zelvor::base::http::detail

