// base/rt — Channel<T>: a bounded multi-producer, single-consumer queue between tasks and threads.
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/error/result.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/park.h"
#include "base/rt/task.h"

namespace zelvor::rt {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> buffer;
    std::size_t senders = 1;
    bool receiver_alive = true;
    ParkedQueue<> send_waiters;
    ParkedQueue<> recv_waiters;

    // Both with the lock held.
    bool closed_for_receiver() const { return senders == 0 || !receiver_alive; }
    void push(T value) {
        buffer.push_back(std::move(value));
        recv_waiters.wake_one();
    }
};

inline base::Error channel_closed() { return base::Error("channel closed", base::ErrorKind::closed); }
inline base::Error channel_full() { return base::Error("channel full", base::ErrorKind::would_block); }
inline base::Error channel_empty() { return base::Error("channel empty", base::ErrorKind::would_block); }
// A wait ended by a token raced against it; the race drops it, so nobody else sees it.
inline base::Error channel_cancelled() { return base::Error::cancelled(); }

template <typename T>
using ChannelPtr = std::shared_ptr<ChannelState<T>>;

template <typename T>
bool has_send_room(void* state, std::uint64_t) {
    auto& s = *static_cast<ChannelState<T>*>(state);
    return !s.receiver_alive || s.buffer.size() < s.capacity;
}

template <typename T>
bool has_recv(void* state, std::uint64_t) {
    auto& s = *static_cast<ChannelState<T>*>(state);
    return !s.buffer.empty() || s.closed_for_receiver();
}

template <typename T>
Task<bool> wait_send_room(const ChannelPtr<T>& state) {
    return park_on(state, state->mutex, state->send_waiters, &has_send_room<T>);
}

template <typename T>
Task<bool> wait_recv(const ChannelPtr<T>& state) {
    return park_on(state, state->mutex, state->recv_waiters, &has_recv<T>);
}

template <typename T>
Task<std::optional<T>> channel_recv(ChannelPtr<T> state) {
    for (;;) {
        std::optional<T> out;
        {
            std::lock_guard lock(state->mutex);
            if (!state->buffer.empty() && state->receiver_alive) {
                out.emplace(std::move(state->buffer.front()));
                state->buffer.pop_front();
                state->send_waiters.wake_one();
                if (!state->buffer.empty()) state->recv_waiters.wake_one();
            } else if (state->closed_for_receiver()) {
                co_return std::nullopt;
            }
        }
        if (out) co_return std::move(out);
        const bool woken = co_await wait_recv(state);
        if (!woken) co_return std::nullopt;  // a raced token fired: the race drops this
    }
}

}  // namespace detail

// The sending side. Copyable: every copy counts as a sender, and the channel closes for the receiver
// when the last one is gone. Thread-safe.
template <typename T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`, waiting while the channel is full. Fails with kind closed ("channel closed") when the
    // receiver is gone; the value is then dropped. Cancelling the wait leaves the value unsent.
    Task<base::Result<void>> send(T value) const { return send_impl(*this, std::move(value)); }

    // As send, but once `stop` is cancelled it no longer waits for room: the value is queued at once,
    // the channel then holding more than its capacity. For a producer that is being stopped and must
    // neither wait for a reader nor lose what it still has to say.
    Task<base::Result<void>> send_or_overfill(T value, CancellationToken stop) const {
        return send_or_overfill_impl(*this, std::move(value), std::move(stop));
    }

    // Queues `value` without waiting. Fails with kind would_block ("channel full") when full and with kind
    // closed ("channel closed") when the receiver is gone; either way the value is dropped.
    base::Result<void> try_send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return detail::channel_closed();
        if (state_->buffer.size() >= state_->capacity) return detail::channel_full();
        state_->push(std::move(value));
        return base::ok();
    }

private:
    // `self` keeps this send counted as a sender until it is done.
    static Task<base::Result<void>> send_impl(Sender self, T value) {
        const detail::ChannelPtr<T>& state = self.state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->receiver_alive) co_return detail::channel_closed();
                if (state->buffer.size() < state->capacity) {
                    state->push(std::move(value));
                    // Room may remain for the next waiting sender.
                    if (state->buffer.size() < state->capacity) state->send_waiters.wake_one();
                    co_return base::ok();
                }
            }
            const bool woken = co_await detail::wait_send_room(state);
            if (!woken) co_return detail::channel_cancelled();
        }
    }

    static Task<base::Result<void>> send_or_overfill_impl(Sender self, T value, CancellationToken stop) {
        const detail::ChannelPtr<T>& state = self.state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->receiver_alive) co_return detail::channel_closed();
                if (state->buffer.size() < state->capacity || stop.is_cancelled()) {
                    state->push(std::move(value));
                    if (state->buffer.size() < state->capacity) state->send_waiters.wake_one();
                    co_return base::ok();
                }
            }
            auto room = detail::wait_send_room(state);
            std::optional<bool> woken = co_await unless_cancelled(std::move(room), stop);
            if (woken && !*woken) co_return detail::channel_cancelled();  // another token fired
        }
    }

    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Sender(detail::ChannelPtr<T> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->recv_waiters.wake_all();
        }
        state_.reset();
    }

    detail::ChannelPtr<T> state_;
};

// The receiving side. Move-only; dropping it closes the channel for the senders (waiting senders fail)
// and drops whatever is still queued.
template <typename T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next value, waiting while the channel is empty; nullopt once every sender is gone and the queued
    // values are drained. Cancellable.
    Task<std::optional<T>> recv() { return detail::channel_recv(state_); }

    // The next value without waiting. Fails with kind would_block ("channel empty") when nothing is queued
    // and with kind closed ("channel closed") when nothing is queued and every sender is gone.
    base::Result<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (!state_->buffer.empty()) {
            T value = std::move(state_->buffer.front());
            state_->buffer.pop_front();
            state_->send_waiters.wake_one();
            return value;
        }
        if (state_->senders == 0) return detail::channel_closed();
        return detail::channel_empty();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Receiver(detail::ChannelPtr<T> state) : state_(std::move(state)) {}

    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->buffer);
            state_->send_waiters.wake_all();
            state_->recv_waiters.wake_all();
        }
        state_.reset();
        // `dropped` is destroyed here, outside the lock: its values may own other channels' ends.
    }

    detail::ChannelPtr<T> state_;
};

// A channel holding at most `capacity` queued values (at least 1; 0 throws std::invalid_argument).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zelvor::rt
