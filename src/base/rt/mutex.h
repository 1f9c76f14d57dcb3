// base/rt — Mutex: an asynchronous lock; waiting for it suspends the task, not the thread.
#pragma once
#include <memory>
#include <optional>

#include "base/rt/task.h"

namespace zelvor::rt {

namespace detail {
struct MutexState;
}

// Proof of holding a Mutex; releases it when destroyed (or by unlock()). Move-only. May be released on
// any thread.
class MutexGuard {
public:
    MutexGuard(MutexGuard&&) noexcept = default;
    MutexGuard& operator=(MutexGuard&& other) noexcept;
    ~MutexGuard();

    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

private:
    friend class Mutex;
    explicit MutexGuard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
};

// Fair: waiters get the lock in the order they asked, handed over directly on release, so none starves.
// Not re-entrant. Thread-safe.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Waits for the lock. Cancelling the wait gives up the place in line; it never leaves the lock held.
    Task<MutexGuard> lock();
    // The lock if it is free now.
    std::optional<MutexGuard> try_lock();

private:
    static Task<MutexGuard> lock_impl(std::shared_ptr<detail::MutexState> state);
    std::shared_ptr<detail::MutexState> state_;
};

}  // namespace zelvor::rt
