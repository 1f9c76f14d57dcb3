#include "base/rt/cancellation_token.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/rt/park_op.h"
#include "base/rt/time.h"

namespace zelvor::rt {

namespace detail {
struct TokenWatch;
}  // namespace detail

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
    detail::TokenWatch* watches = nullptr;  // unless_cancelled waits; an intrusive list under `mutex`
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

    void fire_watches();
};

namespace {

using TokenStatePtr = std::shared_ptr<CancellationToken::State>;

// Parks until the token is cancelled; completion signature void(error_code).
template <typename CompletionToken>
auto async_wait_cancelled(Executor fallback, TokenStatePtr state, CompletionToken&& token) {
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

Task<void> wait_cancelled(TokenStatePtr state) {
    return async_wait_cancelled(Executor(), std::move(state), boost::asio::use_awaitable);
}

// A coroutine's own cancellation state. Asio cancels what a coroutine awaits only through the slot the
// coroutine was started with, so a task awaited inline can be stopped from outside only through the
// state behind that slot: its signal, which reaches the operation the coroutine is waiting in, and its
// flags, which make every later await of the coroutine fail at once. Asio keeps both private; the
// pointer is taken here, once, through an explicit instantiation (which may name private members).
struct ThreadStateAccess {
    friend auto thread_state_member(ThreadStateAccess);
};

template <auto Member>
struct ExposeThreadState {
    friend auto thread_state_member(ThreadStateAccess) { return Member; }
};

template struct ExposeThreadState<&boost::asio::cancellation_state::impl_>;

using ThreadCancellation = std::remove_pointer_t<std::remove_reference_t<decltype(
    std::declval<boost::asio::cancellation_state&>().*thread_state_member(ThreadStateAccess{}))>>;

// Null when the coroutine was started without a cancellation slot.
ThreadCancellation* thread_cancellation(boost::asio::cancellation_state& state) {
    return state.*thread_state_member(ThreadStateAccess{});
}

// The coroutine's flags count the unless_cancelled waits whose token has reached it, in the bits above
// Asio's own cancellation types (kTokenCancelUnit, park.h): several can be nested in one coroutine, and
// the coroutine stays cancelled until the outermost of them has seen the task end. A cancellation from
// the coroutine's own parent (an abort) replaces the flags and is left alone.
using detail::kTokenCancelUnit;

void mark_token_cancel(ThreadCancellation* own) {
    own->cancelled_ = static_cast<boost::asio::cancellation_type_t>(static_cast<unsigned>(own->cancelled_) +
                                                                    kTokenCancelUnit);
    own->signal_.emit(boost::asio::cancellation_type::terminal);
}

void clear_token_cancel(ThreadCancellation* own) {
    unsigned flags = static_cast<unsigned>(own->cancelled_);
    if (flags >= kTokenCancelUnit) own->cancelled_ = static_cast<boost::asio::cancellation_type_t>(flags - kTokenCancelUnit);
}

// The old race, for a coroutine started without a cancellation slot: whichever finishes first cancels
// the other; both have finished when the group completes.
Task<bool> race_token_apart(Task<void> body, TokenStatePtr token) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto race = boost::asio::experimental::make_parallel_group(
                    boost::asio::co_spawn(ex, detail::capture_end(std::move(body)), boost::asio::deferred),
                    async_wait_cancelled(ex, std::move(token), boost::asio::deferred))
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

}  // namespace

namespace detail {

// Made when the token fires, and shared with the wake-up posted to the waiting coroutine's executor.
// Both fields are touched on that executor only.
struct TokenInterrupt {
    explicit TokenInterrupt(ThreadCancellation* own) : own(own) {}
    ThreadCancellation* own;
    bool waiting = true;   // the unless_cancelled wait has not ended yet
    bool reached = false;  // the cancellation was passed to the waiting coroutine
};

// One unless_cancelled wait, registered on its token for as long as its task runs inline. Lives in the
// waiting coroutine's frame; the token's lock orders its registration, firing and removal.
struct TokenWatch {
    TokenWatch(TokenStatePtr token, Executor executor, ThreadCancellation* own)
        : token_(std::move(token)), executor_(std::move(executor)), own_(own) {
        std::lock_guard lock(token_->mutex);
        if (token_->cancelled.load(std::memory_order_relaxed)) return;
        next_ = token_->watches;
        if (next_ != nullptr) next_->prev_ = this;
        token_->watches = this;
        linked_ = true;
        armed_ = true;
    }

    TokenWatch(const TokenWatch&) = delete;
    TokenWatch& operator=(const TokenWatch&) = delete;

    ~TokenWatch() {
        // Only reached without finish() when the coroutine is destroyed unfinished: its state may be
        // gone already, so the wake-up is only called off.
        if (!finished_) (void)stop_watching();
    }

    // False when the token had fired before the wait could be registered.
    bool armed() const { return armed_; }

    // On the waiting coroutine's executor, once the task has ended: true when the token reached the
    // task first (the coroutine is then no longer marked cancelled on its account).
    bool finish() {
        finished_ = true;
        bool reached = stop_watching();
        if (reached) clear_token_cancel(own_);
        return reached;
    }

    // Under the token's lock, from whichever thread cancels it: the wake-up is queued to the waiting
    // coroutine's executor, the only place its cancellation state may be touched.
    void fire() {
        linked_ = false;
        interrupt_ = std::make_shared<TokenInterrupt>(own_);
        boost::asio::defer(executor_, [interrupt = interrupt_] {
            if (!interrupt->waiting || interrupt->reached) return;
            interrupt->reached = true;
            mark_token_cancel(interrupt->own);
        });
    }

    TokenWatch* next_ = nullptr;
    TokenWatch* prev_ = nullptr;

private:
    bool stop_watching() {
        std::shared_ptr<TokenInterrupt> interrupt;
        {
            std::lock_guard lock(token_->mutex);
            if (linked_) {
                if (prev_ != nullptr) {
                    prev_->next_ = next_;
                } else {
                    token_->watches = next_;
                }
                if (next_ != nullptr) next_->prev_ = prev_;
                linked_ = false;
            }
            interrupt = std::move(interrupt_);
        }
        if (!interrupt) return false;
        interrupt->waiting = false;
        return interrupt->reached;
    }

    TokenStatePtr token_;
    Executor executor_;
    ThreadCancellation* own_;
    std::shared_ptr<TokenInterrupt> interrupt_;  // set by fire(), under the token's lock
    bool linked_ = false;
    bool armed_ = false;
    bool finished_ = false;
};

}  // namespace detail

void CancellationToken::State::fire_watches() {
    while (detail::TokenWatch* watch = watches) {
        watches = watch->next_;
        watch->next_ = nullptr;
        watch->prev_ = nullptr;
        watch->fire();
    }
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

void CancellationToken::cancel() const {
    // Iterative, so a deep chain of children cannot exhaust the stack.
    std::vector<TokenStatePtr> pending{state_};
    while (!pending.empty()) {
        TokenStatePtr s = std::move(pending.back());
        pending.pop_back();
        std::vector<std::weak_ptr<State>> children;
        {
            std::lock_guard lock(s->mutex);
            if (s->cancelled.load(std::memory_order_relaxed)) continue;
            s->cancelled.store(true, std::memory_order_release);
            s->waiters.wake_all();
            s->fire_watches();
            children.swap(s->children);
        }
        for (auto& weak : children) {
            if (TokenStatePtr child = weak.lock()) pending.push_back(std::move(child));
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

// A sleep that a raced token ends without an exception; any other cancellation throws.
Task<void> sleep_raced(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return;
    boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (!cancelled_by_token(static_cast<unsigned>(state.cancelled()))) throw boost::system::system_error(ec);
}

Task<bool> sleep_for(std::chrono::steady_clock::duration d, CancellationToken token) {
    if (token.is_cancelled()) co_return false;
    auto sleeping = sleep_raced(d);
    bool slept = co_await race_token(std::move(sleeping), std::move(token));
    co_return slept;
}

Task<bool> race_token(Task<void> body, CancellationToken token) {
    if (token.is_cancelled()) co_return false;
    boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    ThreadCancellation* own = thread_cancellation(state);
    if (own == nullptr) {
        // Nothing outside this coroutine can cancel what it awaits (it was started with no
        // cancellation slot): the task runs as a coroutine of its own, raced against the token.
        auto apart = race_token_apart(std::move(body), token.state_);
        bool first = co_await std::move(apart);
        co_return first;
    }
    Executor executor = co_await boost::asio::this_coro::executor;
    TokenWatch watch(token.state_, std::move(executor), own);
    if (!watch.armed()) co_return false;  // the token fired between the check and the registration
    std::exception_ptr error;
    try {
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    // Once the token has reached the task, the task was cancelled: whatever it did after that (a value
    // from a task that caught the cancellation, an error) came too late and is dropped.
    if (watch.finish()) co_return false;
    if (error) std::rethrow_exception(error);
    co_return true;
}

}  // namespace detail
}  // namespace zelvor::rt
