// base/rt — Semaphore: a fixed number of permits shared by tasks.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>

#include "base/rt/task.h"

namespace zelvor::rt {

namespace detail {
struct SemaphoreState;
}

// Holds `count()` permits of a Semaphore and gives them back when destroyed (or by release()). Move-only.
class SemaphorePermit {
public:
    SemaphorePermit(SemaphorePermit&& other) noexcept;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    ~SemaphorePermit();

    void release();
    std::size_t count() const { return count_; }

private:
    friend class Semaphore;
    SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 0;
};

// Fair: requests are served in arrival order, so a large request is not starved by small ones (a small
// request waits behind a large one even when enough permits for it alone are free). Thread-safe.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits for `n` permits. Asking for more than the semaphore was made with could never succeed and
    // throws std::invalid_argument at the call. Cancelling the wait gives up the place in line.
    Task<SemaphorePermit> acquire(std::size_t n = 1);
    // `n` permits if they are free now and nobody is waiting ahead.
    std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
    // Permits free right now.
    std::size_t available() const;

private:
    static Task<SemaphorePermit> acquire_impl(std::shared_ptr<detail::SemaphoreState> state, std::size_t n);
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace zelvor::rt
