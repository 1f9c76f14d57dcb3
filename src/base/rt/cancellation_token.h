// base/rt — CancellationToken: a cheap shared flag that asks work to stop.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/rt/task.h"
#include "base/rt/value_slot.h"

namespace zelvor::rt {

class CancellationToken;

namespace detail {
// time.h's cancellable sleep; it needs the token's wait queue.
Task<bool> sleep_for(std::chrono::steady_clock::duration d, CancellationToken token);
// unless_cancelled's wait, once for every value type: true when `body` ended first (having stored its
// value), false when the token fired first (`body` has been cancelled and has finished by then).
// `body` runs inline, in the awaiting coroutine; only the token's firing costs anything beyond that.
Task<bool> race_token(Task<void> body, CancellationToken token);
}  // namespace detail

// Copies share one flag. Cancelling is one-way and idempotent; it cancels every child token (and theirs)
// too, while cancelling a child leaves its parent alone. Thread-safe.
class CancellationToken {
public:
    // A fresh token, not cancelled.
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const;

    // A new token cancelled whenever this one is; born cancelled when this one already is.
    CancellationToken child_token() const;

    // Completes once the token is cancelled (at once when it already is). Cancelling the awaiting
    // operation (a lost race, an aborted task) stops the wait.
    Task<void> cancelled() const;

    // True when both are copies of one token (not merely both cancelled or both fresh).
    bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

    struct State;  // opaque; defined in cancellation_token.cc

private:
    explicit CancellationToken(std::shared_ptr<State> state);
    friend Task<bool> detail::sleep_for(std::chrono::steady_clock::duration d, CancellationToken token);
    friend Task<bool> detail::race_token(Task<void> body, CancellationToken token);

    std::shared_ptr<State> state_;
};

namespace detail {

template <typename T>
Task<std::optional<Stored<T>>> until_token(Task<T> task, CancellationToken token) {
    std::optional<Stored<T>> slot;
    auto body = fill(std::move(task), &slot);
    bool first = co_await race_token(std::move(body), std::move(token));
    if (!first) co_return std::nullopt;
    if constexpr (std::is_void_v<T>) {
        co_return std::monostate{};
    } else {
        co_return std::move(slot);
    }
}

}  // namespace detail

// Runs `task` until it ends or `token` is cancelled, whichever comes first: its value, or nullopt when
// the token won (at once when it already is cancelled); the task has then been cancelled and has
// finished. An exception escaping `task` propagates at once. For a Task<void> the value is
// std::monostate. The task runs inline, as a plain await would run it: the token's firing cancels the
// operation it is waiting in and makes its later waits fail, exactly as an abort would, until the task
// has ended; the awaiting coroutine is then no longer cancelled on the token's account. (Awaited from a
// coroutine started with no cancellation slot, the task runs as a coroutine of its own instead.)
template <typename T>
Task<std::optional<detail::Stored<T>>> unless_cancelled(Task<T> task, CancellationToken token) {
    return detail::until_token(std::move(task), std::move(token));
}

}  // namespace zelvor::rt
