#include "base/rt/cancellation_token.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/rt/park_op.h"
#include "base/rt/time.h"

namespace zelvor::rt {

// A child keeps its parent alive, so dropping the tokens in the middle of a chain never cuts the leaves
// off from the root; a parent only knows its children weakly, so dropped children cost nothing.
struct CancellationToken::State {
    State() = default;
    explicit State(std::shared_ptr<State> p) : parent(std::move(p)) {}

    ~State() {
        // Let go of the ancestors one by one: a long chain must not unwind recursively.
        std::shared_ptr<State> up = std::move(parent);
        while (up && up.use_count() == 1) {
            std::shared_ptr<State> next = std::move(up->parent);
            up = std::move(next);  // destroys the last owner's state, whose parent is already taken
        }
    }

    std::mutex mutex;
    std::atomic<bool> cancelled{false};  // written under `mutex`, read without it
    detail::ParkedQueue<> waiters;
    std::shared_ptr<State> parent;
    std::vector<std::weak_ptr<State>> children;
    std::size_t prune_at = 16;  // children are pruned of dropped tokens when the list reaches this

    void add_child(const std::shared_ptr<State>& child) {
        if (children.size() >= prune_at) {
            std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
            prune_at = std::max<std::size_t>(16, 2 * children.size());
        }
        children.push_back(child);
    }
};

namespace {

using StatePtr = std::shared_ptr<CancellationToken::State>;

// Parks until the token is cancelled; completion signature void(error_code).
template <typename CompletionToken>
auto async_wait_cancelled(Executor fallback, StatePtr state, CompletionToken&& token) {
    return detail::async_park(
        std::move(fallback), detail::Empty{},
        [state](const detail::ParkedPtr<>& node) {
            std::lock_guard lock(state->mutex);
            if (state->cancelled.load(std::memory_order_relaxed)) return true;
            state->waiters.push_back(node);
            return false;
        },
        [state](const detail::ParkedPtr<>& node) {
            std::lock_guard lock(state->mutex);
            return state->waiters.remove(node);
        },
        std::forward<CompletionToken>(token));
}

Task<void> wait_cancelled(StatePtr state) {
    return async_wait_cancelled(Executor(), std::move(state), boost::asio::use_awaitable);
}

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

void CancellationToken::cancel() const {
    // Iterative, so a deep chain of children cannot exhaust the stack.
    std::vector<StatePtr> pending{state_};
    while (!pending.empty()) {
        StatePtr s = std::move(pending.back());
        pending.pop_back();
        std::vector<std::weak_ptr<State>> children;
        {
            std::lock_guard lock(s->mutex);
            if (s->cancelled.load(std::memory_order_relaxed)) continue;
            s->cancelled.store(true, std::memory_order_release);
            s->waiters.wake_all();
            children.swap(s->children);
        }
        for (auto& weak : children) {
            if (StatePtr child = weak.lock()) pending.push_back(std::move(child));
        }
    }
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child_token() const {
    auto child = std::make_shared<State>(state_);
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.load(std::memory_order_relaxed)) {
        child->cancelled.store(true, std::memory_order_relaxed);
    } else {
        state_->add_child(child);
    }
    return CancellationToken(std::move(child));
}

Task<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

namespace detail {

Task<bool> sleep_for(std::chrono::steady_clock::duration d, CancellationToken token) {
    if (token.is_cancelled()) co_return false;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, d);
    // Whichever finishes first cancels the other; both have finished when the group completes.
    auto race = boost::asio::experimental::make_parallel_group(
                    timer.async_wait(boost::asio::deferred),
                    async_wait_cancelled(ex, token.state_, boost::asio::deferred))
                    .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    auto [order, timer_ec, token_ec] = co_await std::move(race);
    if (!timer_ec) co_return true;
    if (!token_ec) co_return false;
    // Neither finished on its own: the sleep itself was cancelled.
    throw boost::system::system_error(boost::asio::error::operation_aborted, "sleep");
}

Task<bool> race_token(Task<void> body, CancellationToken token) {
    if (token.is_cancelled()) co_return false;
    auto ex = co_await boost::asio::this_coro::executor;
    // Whichever finishes first cancels the other; both have finished when the group completes.
    auto race = boost::asio::experimental::make_parallel_group(
                    boost::asio::co_spawn(ex, capture_end(std::move(body)), boost::asio::deferred),
                    async_wait_cancelled(ex, token.state_, boost::asio::deferred))
                    .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    auto [order, spawn_error, ended, token_ec] = co_await std::move(race);
    if (order[0] == 0 && ended.completed) co_return true;
    if (order[0] == 1 && !token_ec) co_return false;
    // The task failed on its own (it ended first), or the race itself was cancelled.
    if (ended.error) std::rethrow_exception(ended.error);
    if (spawn_error) std::rethrow_exception(spawn_error);
    if (!token_ec) co_return false;
    throw boost::system::system_error(boost::asio::error::operation_aborted, "unless_cancelled");
}

}  // namespace detail
}  // namespace zelvor::rt
