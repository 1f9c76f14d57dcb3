// base/rt — OneShot<T>: a single value handed from one sender to one receiver.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error/result.h"
#include "base/rt/park.h"
#include "base/rt/task.h"

namespace zelvor::rt {

template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;

namespace detail {

template <typename T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sent = false;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool taken = false;
    ParkedQueue<> waiters;
};

}  // namespace detail

// Move-only. Dropping it unsent closes the channel: the receiver gets an error of kind closed.
template <typename T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { release(); }

    // Hands `value` over. Fails with kind closed — and drops the value — when the receiver is gone
    // ("receiver dropped") or a value was already sent ("value already sent").
    base::Result<void> send(T value) {
        std::lock_guard lock(state_->mutex);
        if (state_->sent) return base::Error("value already sent", base::ErrorKind::closed);
        if (!state_->receiver_alive) return base::Error("receiver dropped", base::ErrorKind::closed);
        state_->value.emplace(std::move(value));
        state_->sent = true;
        state_->waiters.wake_all();
        return base::ok();
    }

    // Whether the receiver is gone, so that nothing sent could be received.
    bool receiver_gone() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            state_->waiters.wake_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

// Move-only. Dropping it makes a later send fail.
template <typename T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotReceiver() { release(); }

    // The value, waiting until it is sent. Fails with kind closed: "sender dropped without sending", or
    // "value already received" on a second call. Cancellable.
    Task<base::Result<T>> recv() { return recv_impl(state_); }

    // The value without waiting: kind would_block ("value not sent yet") when it is still to come.
    base::Result<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (std::optional<base::Result<T>> out = take(*state_)) return std::move(*out);
        return base::Error("value not sent yet", base::ErrorKind::would_block);
    }

private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    // With the lock held; nullopt while the value is still to come.
    static std::optional<base::Result<T>> take(detail::OneShotState<T>& s) {
        if (s.taken) return base::Result<T>(base::Error("value already received", base::ErrorKind::closed));
        if (s.value) {
            s.taken = true;
            base::Result<T> out(std::move(*s.value));
            s.value.reset();
            return out;
        }
        if (!s.sender_alive) {
            return base::Result<T>(base::Error("sender dropped without sending", base::ErrorKind::closed));
        }
        return std::nullopt;
    }

    static Task<base::Result<T>> recv_impl(std::shared_ptr<detail::OneShotState<T>> state) {
        for (;;) {
            std::optional<base::Result<T>> out;
            {
                std::lock_guard lock(state->mutex);
                out = take(*state);
            }
            if (out) co_return std::move(*out);
            auto waiting = wait_value(state);
            const bool woken = co_await std::move(waiting);
            if (!woken) co_return base::Error::cancelled();  // a raced token fired
        }
    }

    static bool has_value(void* state, std::uint64_t) {
        auto& s = *static_cast<detail::OneShotState<T>*>(state);
        return s.value || s.taken || !s.sender_alive;
    }

    static Task<bool> wait_value(const std::shared_ptr<detail::OneShotState<T>>& state) {
        return detail::park_on(state, state->mutex, state->waiters, &has_value);
    }

    void release() {
        if (!state_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->value);
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace zelvor::rt
