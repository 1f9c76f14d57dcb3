// base/rt — Broadcast<T>: every subscriber sees every value sent after it subscribed, from a ring of the
// last N values; slow subscribers lose the oldest ones and are told how many.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/error/result.h"
#include "base/rt/park.h"
#include "base/rt/task.h"

namespace zelvor::rt {

// Payload of the error a BroadcastReceiver gets when values it had not read were overwritten.
struct Lagged {
    std::uint64_t missed = 0;
};

template <typename T>
class BroadcastReceiver;

namespace detail {

template <typename T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> ring;           // the last `capacity` values, oldest first
    std::uint64_t first_seq = 0;  // sequence number of ring.front()
    std::size_t senders = 1;
    std::size_t receivers = 0;
    ParkedQueue<> waiters;

    std::uint64_t end_seq() const { return first_seq + ring.size(); }
};

}  // namespace detail

// The sending side. Copyable: every copy counts as a sender and the channel closes for subscribers when
// the last one is gone. Thread-safe; T must be copyable (each subscriber gets its own copy).
template <typename T>
class Broadcast {
public:
    // Keeps the last `capacity` values (at least 1; 0 throws std::invalid_argument).
    explicit Broadcast(std::size_t capacity) : state_(make_state(capacity)) {}
    Broadcast(const Broadcast& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Broadcast(Broadcast&&) noexcept = default;
    Broadcast& operator=(const Broadcast& other) {
        if (this != &other) *this = Broadcast(other);
        return *this;
    }
    Broadcast& operator=(Broadcast&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Broadcast() { release(); }

    // Never waits. Returns the number of subscribers that will see `value`; with none it is dropped.
    std::size_t send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return 0;
        state_->ring.push_back(std::move(value));
        if (state_->ring.size() > state_->capacity) {
            state_->ring.pop_front();
            ++state_->first_seq;
        }
        state_->waiters.wake_all();
        return state_->receivers;
    }

    // A receiver of the values sent from now on.
    BroadcastReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return BroadcastReceiver<T>(state_, state_->end_seq());
    }

private:
    static std::shared_ptr<detail::BroadcastState<T>> make_state(std::size_t capacity) {
        if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
        return std::make_shared<detail::BroadcastState<T>>(capacity);
    }

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->waiters.wake_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

// One subscriber. Move-only. Not for concurrent use by several tasks at once; it must outlive a pending
// recv().
template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    // The next value, waiting while there is none. Errors: when values this receiver had not read were
    // overwritten, once, "receiver lagged by N messages" with payload Lagged{N} — the next call continues
    // with the oldest value still kept; kind closed ("channel closed") once every sender is gone and all
    // kept values are read. Cancellable.
    Task<base::Result<T>> recv() {
        for (;;) {
            if (std::optional<base::Result<T>> out = take()) co_return std::move(*out);
            const bool woken = co_await wait_value(state_, next_);
            if (!woken) co_return base::Error::cancelled();  // a raced token fired
        }
    }

    // As recv() without waiting: kind would_block ("channel empty") when there is nothing new.
    base::Result<T> try_recv() {
        if (std::optional<base::Result<T>> out = take()) return std::move(*out);
        return base::Error("channel empty", base::ErrorKind::would_block);
    }

private:
    friend class Broadcast<T>;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : state_(std::move(state)), next_(next) {}

    static bool has_value(void* state, std::uint64_t next) {
        auto& s = *static_cast<detail::BroadcastState<T>*>(state);
        return next < s.end_seq() || s.senders == 0;
    }

    static Task<bool> wait_value(const std::shared_ptr<detail::BroadcastState<T>>& state, std::uint64_t next) {
        return detail::park_on(state, state->mutex, state->waiters, &has_value, next);
    }

    std::optional<base::Result<T>> take() {
        std::lock_guard lock(state_->mutex);
        if (next_ < state_->first_seq) {
            std::uint64_t missed = state_->first_seq - next_;
            next_ = state_->first_seq;
            return base::Result<T>(base::Error::with_payload(
                Lagged{missed}, fmt::format("receiver lagged by {} messages", missed)));
        }
        if (next_ < state_->end_seq()) {
            T value = state_->ring[next_ - state_->first_seq];
            ++next_;
            return base::Result<T>(std::move(value));
        }
        if (state_->senders == 0) return base::Result<T>(base::Error("channel closed", base::ErrorKind::closed));
        return std::nullopt;
    }

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }
        state_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

}  // namespace zelvor::rt
