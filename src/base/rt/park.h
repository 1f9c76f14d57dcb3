// base/rt — parking a coroutine until another thread wakes it (internal to base/rt).
//
// Every waiting primitive of the runtime (channels, locks, tokens, join handles) is a small state guarded
// by a std::mutex plus queues of parked waits. A parked wait is resumed exactly once, either by a waker
// (success) or by per-operation cancellation (operation_aborted), whichever takes it off its queue first
// under the owner's lock. Resumption is always queued to the waiter's own executor, never run inline,
// so wakers may resume while holding their lock; woken from a runtime worker, the waiter runs on that
// worker after the waker's handler returns.
//
// Wakers hand nothing over except "look again" (channels, join handles) or "you now own it" (locks,
// semaphores). A woken coroutine always runs its retry path before it can observe its own cancellation,
// so a wake-up is never lost.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/system/error_code.hpp>

#include "base/rt/task.h"

namespace zelvor::rt::detail {

struct Empty {};

template <typename Data>
class ParkedQueue;

// One parked wait. `data` is what the waiting side asks for (a permit count, reader or writer); the owner
// reads it under its own lock.
template <typename Data = Empty>
class Parked {
public:
    explicit Parked(Data d) : data(std::move(d)) {}
    virtual ~Parked() = default;
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;

    // Resumes the waiter on its executor. Called once, by whoever took the wait off its queue.
    virtual void resume(boost::system::error_code ec) = 0;

    Data data;

private:
    friend class ParkedQueue<Data>;
    bool queued_ = false;
    typename std::list<std::shared_ptr<Parked>>::iterator pos_;
};

template <typename Data = Empty>
using ParkedPtr = std::shared_ptr<Parked<Data>>;

// FIFO of parked waits with O(1) removal of a cancelled one. Guarded by the owner's lock.
template <typename Data = Empty>
class ParkedQueue {
public:
    ParkedQueue() = default;
    ParkedQueue(const ParkedQueue&) = delete;
    ParkedQueue& operator=(const ParkedQueue&) = delete;

    bool empty() const noexcept { return items_.empty(); }
    std::size_t size() const noexcept { return items_.size(); }
    Parked<Data>& front() { return *items_.front(); }

    void push_back(const ParkedPtr<Data>& p) {
        items_.push_back(p);
        p->pos_ = std::prev(items_.end());
        p->queued_ = true;
    }

    ParkedPtr<Data> pop_front() {
        ParkedPtr<Data> p = std::move(items_.front());
        items_.pop_front();
        p->queued_ = false;
        return p;
    }

    // False when the wait was already taken off (woken, or never queued).
    bool remove(const ParkedPtr<Data>& p) {
        if (!p->queued_) return false;
        items_.erase(p->pos_);
        p->queued_ = false;
        return true;
    }

    void wake_one() {
        if (!items_.empty()) pop_front()->resume({});
    }

    void wake_all() {
        while (!items_.empty()) pop_front()->resume({});
    }

private:
    std::list<ParkedPtr<Data>> items_;
};

// The wait of the primitives whose state is a template (channels, one-shots, broadcasts, join sets):
// under `mutex`, `ready(owner, arg)` decides whether the wait is over; otherwise the wait queues on
// `queue` until woken, and a cancellation takes it off again. `mutex` and `queue` live inside `owner`,
// which the wait keeps alive. One function for every such primitive and value type, compiled once.
// True when woken; false when the wait was cancelled by a CancellationToken raced against the task
// that waits (unless_cancelled), so that the race ends with a value and nothing is thrown. Any other
// cancellation (an abort) throws operation_aborted, as every await of an aborted coroutine does.
using ParkReady = bool (*)(void* owner, std::uint64_t arg);
Task<bool> park_on(std::shared_ptr<void> owner, std::mutex& mutex, ParkedQueue<>& queue, ParkReady ready,
                   std::uint64_t arg = 0);

// A coroutine's cancellation flags count the unless_cancelled waits whose token has reached it in
// the bits from this one up, above Asio's own cancellation types.
constexpr unsigned kTokenCancelUnit = 1u << 16;

// Whether a coroutine's cancellation flags (its cancellation_state's cancelled()) come from the
// tokens of unless_cancelled alone. Read them with `co_await this_coro::cancellation_state`: a
// cancelled coroutine's every other await throws.
inline bool cancelled_by_token(unsigned flags) { return flags >= kTokenCancelUnit; }

}  // namespace zelvor::rt::detail
