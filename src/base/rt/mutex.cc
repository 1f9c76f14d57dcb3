#include "base/rt/mutex.h"

#include <mutex>

#include "base/rt/park_op.h"

namespace zelvor::rt {

namespace detail {
struct MutexState {
    std::mutex mutex;
    bool locked = false;
    ParkedQueue<> waiters;
};
}  // namespace detail

namespace {

using MutexStatePtr = std::shared_ptr<detail::MutexState>;

// With the state's mutex held. A free lock has nobody in line: release hands it to the first waiter.
bool take_if_free(detail::MutexState& state) {
    if (state.locked) return false;
    state.locked = true;
    return true;
}

bool try_take(const MutexStatePtr& state) {
    std::lock_guard lock(state->mutex);
    return take_if_free(*state);
}

// A successful wake-up means ownership was handed to us (`locked` stayed true). Not a coroutine: the
// lambdas must not be temporaries of a co_await expression (see rt.h).
Task<void> wait_for_lock(const MutexStatePtr& state) {
    return detail::park(
        [state](const detail::ParkedPtr<>& node) {
            std::lock_guard lock(state->mutex);
            if (take_if_free(*state)) return true;
            state->waiters.push_back(node);
            return false;
        },
        [state](const detail::ParkedPtr<>& node) {
            std::lock_guard lock(state->mutex);
            return state->waiters.remove(node);
        });
}

}  // namespace

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->waiters.empty()) {
            state_->locked = false;
        } else {
            state_->waiters.wake_one();  // hand-over: stays locked
        }
    }
    state_.reset();
}

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>()) {}

Mutex::~Mutex() = default;

Task<MutexGuard> Mutex::lock() { return lock_impl(state_); }

Task<MutexGuard> Mutex::lock_impl(std::shared_ptr<detail::MutexState> state) {
    // A free lock is taken without parking: no trip through the scheduler.
    if (!try_take(state)) co_await wait_for_lock(state);
    co_return MutexGuard(std::move(state));
}

std::optional<MutexGuard> Mutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (!take_if_free(*state_)) return std::nullopt;
    return MutexGuard(state_);
}

}  // namespace zelvor::rt
