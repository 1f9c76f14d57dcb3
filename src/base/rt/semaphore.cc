/*
 * Keeps a mutex-guarded count of free permits and a line of parked requests in one state, shared
 * by the semaphore, its permit objects and the waits in progress. A request takes its permits at
 * once or parks; a release adds to the count and then serves the line. Whoever grants a request
 * subtracts its permits under the lock, so a woken task already owns them.
 */
#include "base/rt/semaphore.h"

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "base/rt/park_op.h"

namespace zelvor::rt {

namespace detail {
struct SemaphoreState {
    explicit SemaphoreState(std::size_t n) : total(n), permits(n) {}

    std::mutex mutex;
    const std::size_t total;
    std::size_t permits;
    ParkedQueue<std::size_t> waiters;  // data: permits asked for

    // With the lock held: serves the head of the line while there are permits for it.
    void grant() {
        // With 3 permits free and requests for 2, 2 and 1 in line, the first is served and leaves
        // 1; the loop stops at the second, and the last waits though it would fit.
        while (!waiters.empty() && waiters.front().data <= permits) {
            permits -= waiters.front().data;
            waiters.pop_front()->resume({});
        }
    }

    void give_back(std::size_t n) {
        std::lock_guard lock(mutex);
        permits += n;
        grant();
    }
};
}  // namespace detail

namespace {

using SemaphoreStatePtr = std::shared_ptr<detail::SemaphoreState>;

// A successful wake-up means the permits were handed to us. Not a coroutine: the lambdas must not be
// temporaries of a co_await expression (see rt.h).
Task<void> wait_for_permits(const SemaphoreStatePtr& state, std::size_t n) {
    return detail::park(
        n,
        [state](const detail::ParkedPtr<std::size_t>& node) {
            std::lock_guard lock(state->mutex);
            // Checking and queueing share one lock hold: a release between them would otherwise
            // find no one to serve, and the request could sleep on.
            if (state->waiters.empty() && state->permits >= node->data) {
                state->permits -= node->data;
                return true;
            }
            state->waiters.push_back(node);
            return false;
        },
        [state](const detail::ParkedPtr<std::size_t>& node) {
            std::lock_guard lock(state->mutex);
            if (!state->waiters.remove(node)) return false;
            state->grant();  // the requests behind it may fit now
            return true;
        });
}

}  // namespace

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(other.count_) {
    other.count_ = 0;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        // Dropping the old state without this would lose its permits for good.
        release();
        state_ = std::move(other.state_);
        count_ = other.count_;
        other.count_ = 0;
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
    // Null after a release or a move, so the permits go back only once.
    if (!state_) return;
    state_->give_back(count_);
    state_.reset();
    count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() = default;

Task<SemaphorePermit> Semaphore::acquire(std::size_t n) {
    if (n > state_->total) {
        throw std::invalid_argument(
            fmt::format("cannot acquire {} permits from a semaphore of {}", n, state_->total));
    }
    return acquire_impl(state_, n);
}

// Holds its own reference to the state, so the wait can outlive the Semaphore object.
Task<SemaphorePermit> Semaphore::acquire_impl(SemaphoreStatePtr state, std::size_t n) {
    co_await wait_for_permits(state, n);
    co_return SemaphorePermit(std::move(state), n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    if (!state_->waiters.empty() || state_->permits < n) return std::nullopt;
    state_->permits -= n;
    return SemaphorePermit(state_, n);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
}

}  // namespace zelvor::rt
