#include "base/rt/rw_lock.h"

#include <cstddef>
#include <mutex>

#include "base/rt/park_op.h"

namespace zelvor::rt {

namespace detail {
struct RwLockState {
    std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    ParkedQueue<bool> waiters;  // data: true for a writer

    // With the lock held: hands access to the waiters at the head of the line that can have it now.
    void grant() {
        while (!waiters.empty()) {
            if (waiters.front().data) {
                if (writer || readers > 0) return;
                writer = true;
                waiters.pop_front()->resume({});
                return;
            }
            if (writer) return;
            ++readers;
            waiters.pop_front()->resume({});
        }
    }
};
}  // namespace detail

namespace {

using RwLockStatePtr = std::shared_ptr<detail::RwLockState>;

// With the state's mutex held: access now if nobody is in line and it can be had.
bool take_if_free(detail::RwLockState& state, bool write) {
    if (!state.waiters.empty() || state.writer || (write && state.readers > 0)) return false;
    if (write) {
        state.writer = true;
    } else {
        ++state.readers;
    }
    return true;
}

bool try_take(const RwLockStatePtr& state, bool write) {
    std::lock_guard lock(state->mutex);
    return take_if_free(*state, write);
}

// A successful wake-up means access was granted to us. Not a coroutine: the lambdas must not be
// temporaries of a co_await expression (see rt.h).
Task<void> wait_for_access(const RwLockStatePtr& state, bool write) {
    return detail::park(
        write,
        [state](const detail::ParkedPtr<bool>& node) {
            std::lock_guard lock(state->mutex);
            if (take_if_free(*state, node->data)) return true;
            state->waiters.push_back(node);
            return false;
        },
        [state](const detail::ParkedPtr<bool>& node) {
            std::lock_guard lock(state->mutex);
            if (!state->waiters.remove(node)) return false;
            state->grant();  // a writer leaving the line may free the readers behind it
            return true;
        });
}

}  // namespace

RwLockReadGuard& RwLockReadGuard::operator=(RwLockReadGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

RwLockReadGuard::~RwLockReadGuard() { unlock(); }

void RwLockReadGuard::unlock() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->readers;
        state_->grant();
    }
    state_.reset();
}

RwLockWriteGuard& RwLockWriteGuard::operator=(RwLockWriteGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

RwLockWriteGuard::~RwLockWriteGuard() { unlock(); }

void RwLockWriteGuard::unlock() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->writer = false;
        state_->grant();
    }
    state_.reset();
}

RwLock::RwLock() : state_(std::make_shared<detail::RwLockState>()) {}

RwLock::~RwLock() = default;

Task<RwLockReadGuard> RwLock::read() { return read_impl(state_); }

Task<RwLockWriteGuard> RwLock::write() { return write_impl(state_); }

Task<RwLockReadGuard> RwLock::read_impl(RwLockStatePtr state) {
    // Free access is taken without parking: no trip through the scheduler.
    if (!try_take(state, false)) co_await wait_for_access(state, false);
    co_return RwLockReadGuard(std::move(state));
}

Task<RwLockWriteGuard> RwLock::write_impl(RwLockStatePtr state) {
    if (!try_take(state, true)) co_await wait_for_access(state, true);
    co_return RwLockWriteGuard(std::move(state));
}

std::optional<RwLockReadGuard> RwLock::try_read() {
    std::lock_guard lock(state_->mutex);
    if (!take_if_free(*state_, false)) return std::nullopt;
    return RwLockReadGuard(state_);
}

std::optional<RwLockWriteGuard> RwLock::try_write() {
    std::lock_guard lock(state_->mutex);
    if (!take_if_free(*state_, true)) return std::nullopt;
    return RwLockWriteGuard(state_);
}

}  // namespace zelvor::rt
