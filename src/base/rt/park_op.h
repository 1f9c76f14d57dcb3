// base/rt — the parking operation itself (internal to base/rt; included by its .cc files only, so
// that the Asio initiation machinery is instantiated there and not in every user of the runtime).
#pragma once
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/rt/park.h"

namespace zelvor::rt::detail {

template <typename Data, typename Handler>
class ParkedOp final : public Parked<Data> {
public:
    ParkedOp(Handler handler, const Executor& fallback, Data data)
        : Parked<Data>(std::move(data)),
          handler_(std::move(handler)),
          // Tracked, so a context run by its caller does not run out of work while we wait.
          executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler_, fallback),
                                        boost::asio::execution::outstanding_work.tracked)) {}

    // Queued as a continuation: woken from a runtime worker, the waiter runs on that same thread once
    // the waker's handler has returned, with no other thread woken for it; never inside this call.
    void resume(boost::system::error_code ec) override {
        Executor ex = std::move(executor_);
        boost::asio::defer(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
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
