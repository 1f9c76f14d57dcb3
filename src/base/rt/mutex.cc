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

// A successful wake-up means ownership was handed to us (`locked` stayed true). Not a coroutine: the
// lambdas must not be temporaries of a co_await expression (see rt.h).
Task<void> wait_for_lock(const MutexStatePtr& state) {
    return detail::park(
        [state](const detail::ParkedPtr<>& node) {
            std::lock_guard lock(state->mutex);
            if (!state->locked) {
                state->locked = true;
                return true;
            }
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
    co_await wait_for_lock(state);
    co_return MutexGuard(std::move(state));
}

std::optional<MutexGuard> Mutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return MutexGuard(state_);
}

}  // namespace zelvor::rt
