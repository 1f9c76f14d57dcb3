// base/rt — CancellationToken: a cheap shared flag that asks work to stop.
#pragma once
#include <chrono>
#include <memory>

#include "base/rt/task.h"

namespace zelvor::rt {

class CancellationToken;

namespace detail {
// time.h's cancellable sleep; it needs the token's wait queue.
Task<bool> sleep_for(std::chrono::steady_clock::duration d, CancellationToken token);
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

    std::shared_ptr<State> state_;
};

}  // namespace zelvor::rt
