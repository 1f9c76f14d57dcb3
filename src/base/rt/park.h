// base/rt — parking a coroutine until another thread wakes it (internal to base/rt).
//
// Every waiting primitive of the runtime (channels, locks, tokens, join handles) is a small state guarded
// by a std::mutex plus queues of parked waits. A parked wait is resumed exactly once, either by a waker
// (success) or by per-operation cancellation (operation_aborted), whichever takes it off its queue first
// under the owner's lock. Resumption is always posted to the waiter's own executor, never run inline,
// so wakers may resume while holding their lock.
//
// Wakers hand nothing over except "look again" (channels, join handles) or "you now own it" (locks,
// semaphores). A woken coroutine always runs its retry path before it can observe its own cancellation,
// so a wake-up is never lost.
#pragma once
#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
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

template <typename Data, typename Handler>
class ParkedOp final : public Parked<Data> {
public:
    ParkedOp(Handler handler, const Executor& fallback, Data data)
        : Parked<Data>(std::move(data)),
          handler_(std::move(handler)),
          // Tracked, so a context run by its caller does not run out of work while we wait.
          executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler_, fallback),
                                        boost::asio::execution::outstanding_work.tracked)) {}

    void resume(boost::system::error_code ec) override {
        Executor ex = std::move(executor_);
        boost::asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
    }

private:
    Handler handler_;
    Executor executor_;
};

// Installed in the waiter's cancellation slot; `cancel` unqueues the wait under the owner's lock.
template <typename Data, typename Cancel>
struct CancelParked {
    ParkedPtr<Data> node;
    Cancel cancel;

    void operator()(boost::asio::cancellation_type_t type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (cancel(node)) node->resume(boost::asio::error::operation_aborted);
    }
};

// Parks until woken. Completion signature: void(error_code).
//   arm(node)    -> bool: under the owner's lock, true when the wait is already over; otherwise queue the
//                   node and return false.
//   cancel(node) -> bool: under the owner's lock, unqueue the node (and pass on whatever it was blocking);
//                   true when it was still queued.
// `fallback` is the executor to resume on when the completion handler names none.
template <typename Data, typename Arm, typename Cancel, typename CompletionToken>
auto async_park(Executor fallback, Data data, Arm arm, Cancel cancel, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, Executor fallback, Data data, Arm arm, Cancel cancel) {
            using HandlerType = std::decay_t<decltype(handler)>;
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            ParkedPtr<Data> node =
                std::make_shared<ParkedOp<Data, HandlerType>>(std::move(handler), fallback, std::move(data));
            // The slot is filled before the node becomes visible to wakers, so a resumption never races
            // with the installation.
            if (slot.is_connected()) {
                slot.template emplace<CancelParked<Data, Cancel>>(CancelParked<Data, Cancel>{node, std::move(cancel)});
            }
            if (arm(node)) node->resume({});
        },
        token, std::move(fallback), std::move(data), std::move(arm), std::move(cancel));
}

// The common form inside a coroutine.
template <typename Data, typename Arm, typename Cancel>
Task<void> park(Data data, Arm arm, Cancel cancel) {
    return async_park(Executor(), std::move(data), std::move(arm), std::move(cancel), boost::asio::use_awaitable);
}

template <typename Arm, typename Cancel>
Task<void> park(Arm arm, Cancel cancel) {
    return park(Empty{}, std::move(arm), std::move(cancel));
}

}  // namespace zelvor::rt::detail
