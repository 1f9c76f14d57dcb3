#include <memory>
#include <utility>

#include "base/http/engine.h"
#include "base/http/http.h"
#include "base/rt/channel.h"
#include "base/rt/oneshot.h"

namespace zelvor::base::http {
namespace {

// Pieces of a streamed body that may wait for the reader before the transfer pauses.
constexpr std::size_t kBodyQueue = 32;

// Stops the transfer unless disarmed: the awaiting coroutine was cancelled or abandoned.
class AbortGuard {
public:
    explicit AbortGuard(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
    AbortGuard(const AbortGuard&) = delete;
    AbortGuard& operator=(const AbortGuard&) = delete;
    ~AbortGuard() {
        if (transfer_) transfer_->engine()->abort(transfer_);
    }
    void disarm() { transfer_.reset(); }

private:
    std::shared_ptr<detail::Transfer> transfer_;
};

// A sender dropped unsent: the engine gave the transfer up without an answer.
Error no_answer() { return Error("the HTTP transfer ended without an answer"); }

Error forked_client() {
    return Error("this HTTP client was made before the process forked and belongs to the original process; "
                 "make a new one here");
}

rt::Task<Result<Response>> send_whole(std::shared_ptr<detail::Engine> engine, Request request) {
    if (engine->forked()) co_return forked_client();
    auto transfer = std::make_shared<detail::Transfer>(engine, false);
    if (Result<void> ready = transfer->prepare(std::move(request)); !ready) co_return std::move(ready).error();
    auto [done_tx, done_rx] = rt::oneshot<Result<Response>>();
    transfer->done_tx.emplace(std::move(done_tx));
    AbortGuard guard(transfer);
    engine->submit(transfer);
    Result<Result<Response>> done = co_await done_rx.recv();
    guard.disarm();
    if (!done) co_return no_answer();
    co_return std::move(*done);
}

rt::Task<Result<StreamedResponse>> send_streamed(std::shared_ptr<detail::Engine> engine, Request request) {
    if (engine->forked()) co_return forked_client();
    auto transfer = std::make_shared<detail::Transfer>(engine, true);
    if (Result<void> ready = transfer->prepare(std::move(request)); !ready) co_return std::move(ready).error();
    auto [head_tx, head_rx] = rt::oneshot<Result<ResponseHead>>();
    auto [body_tx, body_rx] = rt::channel<BodyItem>(kBodyQueue);
    transfer->head_tx.emplace(std::move(head_tx));
    transfer->body_tx.emplace(std::move(body_tx));
    AbortGuard guard(transfer);
    engine->submit(transfer);
    Result<Result<ResponseHead>> head = co_await head_rx.recv();
    if (!head) co_return no_answer();
    if (!*head) co_return std::move(*head).error();
    guard.disarm();  // from here the body stream owns the transfer
    StreamedResponse response;
    response.status = (*head)->status;
    response.headers = std::move((*head)->headers);
    response.body = BodyStream(std::move(body_rx), std::move(transfer));
    co_return response;
}

}  // namespace

Result<Client> Client::create(ClientOptions options) {
    Result<std::shared_ptr<detail::Engine>> engine = detail::Engine::create(std::move(options));
    if (!engine) return std::move(engine).error();
    return Client(std::move(*engine));
}

// Plain functions over coroutines that own a copy of the engine: the Client may go away mid-request.
rt::Task<Result<Response>> Client::send(Request request) const { return send_whole(engine_, std::move(request)); }

rt::Task<Result<StreamedResponse>> Client::send_streaming(Request request) const {
    return send_streamed(engine_, std::move(request));
}

}  // namespace zelvor::base::http
