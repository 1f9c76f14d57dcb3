// base/http — internal: the multi-transfer engine behind Client, and one transfer.
//
// One Engine per Client: a libcurl multi handle (made with the first transfer) driven on a strand of
// the runtime. libcurl says which sockets to watch and when to wake it (socket and timer callbacks);
// readiness waits and a steady timer on the strand call back into it. Every libcurl call on the multi handle or on an added easy
// handle happens on that strand. Other threads only post work to it.
//
// Sockets are watched through a duplicate descriptor of our own, so a socket libcurl closes before
// telling us (its resolver's wake-up pair can be) never leaves a registration on a number that
// something else may reuse: we only ever deregister and close descriptors we own.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/http/http.h"
#include "base/rt/channel.h"
#include "base/rt/oneshot.h"
#include "base/rt/task.h"

namespace zelvor::base::http::detail {

class Transfer;

class Engine : public std::enable_shared_from_this<Engine> {
public:
    static Result<std::shared_ptr<Engine>> create(ClientOptions options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const ClientOptions& options() const { return options_; }
    // True in a forked copy of the process that made it: the engine is the original's.
    bool forked() const;

    // Any thread. Each posts to the strand.
    void submit(std::shared_ptr<Transfer> transfer);
    void abort(std::shared_ptr<Transfer> transfer);
    void resume(std::shared_ptr<Transfer> transfer);

    // Installed on every easy handle: sockets are created through the engine (see open_socket).
    static curl_socket_t open_socket_cb(void* clientp, curlsocktype purpose, curl_sockaddr* address);

private:
    struct Watch {
        std::uint64_t id = 0;
        curl_socket_t curl_fd = CURL_SOCKET_BAD;
        boost::asio::posix::stream_descriptor descriptor;  // over our duplicate of curl_fd
        int wanted = 0;                                     // CURL_POLL_IN / OUT / INOUT
        bool read_pending = false;
        bool write_pending = false;
        bool looked_now = false;  // writability looked at without the reactor (once per socket)

        explicit Watch(const rt::Executor& ex) : descriptor(ex) {}
    };

    Engine(ClientOptions options, rt::Executor strand);
    static void release(Engine* engine);

    // Strand only.
    Result<void> start();  // the multi handle, made with the first transfer
    void add(const std::shared_ptr<Transfer>& transfer);
    void remove(const std::shared_ptr<Transfer>& transfer);
    void drive(curl_socket_t socket, int events);
    void collect_done();
    int on_socket(curl_socket_t socket, int what, void* socketp);
    void on_timer_request(long timeout_ms);
    void arm(Watch& watch);
    void on_ready(std::uint64_t id, int event, const boost::system::error_code& ec);
    void drop_watch(std::uint64_t id);
    curl_socket_t open_socket(curl_sockaddr* address);

    static int socket_cb(CURL* easy, curl_socket_t socket, int what, void* clientp, void* socketp);
    static int timer_cb(CURLM* multi, long timeout_ms, void* clientp);

    ClientOptions options_;
    const int owner_;  // the process that made it
    CURLM* multi_ = nullptr;
    rt::Executor strand_;
    boost::asio::steady_timer timer_;
    std::uint64_t timer_generation_ = 0;
    std::uint64_t next_watch_id_ = 1;
    std::unordered_map<std::uint64_t, std::unique_ptr<Watch>> watches_;
    std::unordered_map<curl_socket_t, std::uint64_t> watch_by_fd_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

// One request/answer exchange. Set up on the caller's thread, then handed to the engine; from then on
// its curl state is touched on the engine's strand only.
class Transfer final : public StreamControl, public std::enable_shared_from_this<Transfer> {
public:
    Transfer(std::shared_ptr<Engine> engine, bool streaming);
    ~Transfer() override;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Caller's thread, before submit: builds the easy handle.
    Result<void> prepare(Request request);

    // StreamControl; any thread.
    void item_taken() override;
    void reader_gone() override;
    bool paused() const override { return paused_in_curl_view_.load(); }

    // Strand only.
    // After a transfer ended well: whether its answer is a redirect to follow; then
    // prepare_redirect() sets the handle up for the next hop (or fails with why it cannot).
    bool wants_redirect() const;
    Result<void> prepare_redirect();
    void finish(CURLcode code);
    void fail(Error error);
    void resume_in_curl();

    CURL* easy() const { return easy_; }
    const std::shared_ptr<Engine>& engine() const { return engine_; }

    std::optional<rt::OneShotSender<Result<ResponseHead>>> head_tx;  // streaming
    std::optional<rt::OneShotSender<Result<Response>>> done_tx;      // whole answer
    std::optional<rt::Sender<BodyItem>> body_tx;                     // streaming

    // Strand only.
    bool added = false;
    bool finished = false;

    std::atomic<bool> resume_posted{false};

private:
    static std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* userp);
    static std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* userp);
    std::size_t on_header(std::string_view line);
    std::size_t on_write(const char* data, std::size_t size);
    Result<void> set_request_headers();
    bool is_credential(std::string_view name) const;
    std::uint16_t status() const;
    void send_head();
    Error error_for(CURLcode code) const;

    std::shared_ptr<Engine> engine_;
    const bool streaming_;
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    std::string url_;
    std::optional<std::string> origin_;  // of the first URL, where credentials may go; set at its first redirect
    Method method_ = Method::post;
    std::string body_;
    std::shared_ptr<const std::string> shared_body_;  // sent instead of body_ when set
    Headers request_headers_;  // client defaults first, then the request's own
    std::vector<std::string> credential_names_;
    bool credentials_dropped_ = false;  // a redirect left the origin
    int redirects_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::size_t max_body_bytes_ = Request::kDefaultMaxBodyBytes;
    bool body_too_large_ = false;
    char errbuf_[CURL_ERROR_SIZE] = {};

    // Strand only: the answer as it arrives.
    Headers headers_;
    std::string whole_body_;
    bool head_final_ = false;      // the blank line after a final status was seen
    bool follow_redirects_ = true;
    bool redirect_pending_ = false;  // the final header block is a redirect we follow
    bool head_sent_ = false;
    bool curl_paused_ = false;

    // Set before each hand-off to the reader and cleared when it went through, so a reader making room
    // always sees a pause that may have happened (see on_write).
    std::atomic<bool> pause_possible_{false};
    std::atomic<bool> paused_in_curl_view_{false};
};

}  // namespace zelvor::base::http::detail
