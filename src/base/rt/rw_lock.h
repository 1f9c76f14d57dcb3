// base/rt — RwLock: an asynchronous readers-writer lock.
#pragma once
#include <memory>
#include <optional>

#include "base/rt/task.h"

namespace zelvor::rt {

namespace detail {
struct RwLockState;
}

// Shared access; released when destroyed (or by unlock()). Move-only.
class RwLockReadGuard {
public:
    RwLockReadGuard(RwLockReadGuard&&) noexcept = default;
    RwLockReadGuard& operator=(RwLockReadGuard&& other) noexcept;
    ~RwLockReadGuard();
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

private:
    friend class RwLock;
    explicit RwLockReadGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwLockState> state_;
};

// Exclusive access; released when destroyed (or by unlock()). Move-only.
class RwLockWriteGuard {
public:
    RwLockWriteGuard(RwLockWriteGuard&&) noexcept = default;
    RwLockWriteGuard& operator=(RwLockWriteGuard&& other) noexcept;
    ~RwLockWriteGuard();
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

private:
    friend class RwLock;
    explicit RwLockWriteGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwLockState> state_;
};

// Many readers or one writer. Fair: requests are served in arrival order, so a waiting writer holds back
// readers that come after it and neither side starves. Thread-safe.
class RwLock {
public:
    RwLock();
    ~RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    // Both wait for their turn; cancelling the wait gives up the place in line.
    Task<RwLockReadGuard> read();
    Task<RwLockWriteGuard> write();
    // Succeed only when access is free now and nobody is waiting ahead.
    std::optional<RwLockReadGuard> try_read();
    std::optional<RwLockWriteGuard> try_write();

private:
    static Task<RwLockReadGuard> read_impl(std::shared_ptr<detail::RwLockState> state);
    static Task<RwLockWriteGuard> write_impl(std::shared_ptr<detail::RwLockState> state);
    std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace zelvor::rt
