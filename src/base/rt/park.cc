/*
 * Builds two closures over the owner's mutex and queue, one to test and enqueue, one to dequeue,
 * and turns the parking result into true, false or an exception.
 */
#include "base/rt/park_op.h"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace zelvor::rt::detail {

Task<bool> park_on(std::shared_ptr<void> owner, std::mutex& mutex, ParkedQueue<>& queue, ParkReady ready,
                   std::uint64_t arg) {
    std::mutex* m = &mutex;
    ParkedQueue<>* q = &queue;
    // Test and enqueue share one lock hold, so a waker that takes the mutex cannot slip between
    // them and be missed.
    auto arm = [owner, m, q, ready, arg](const ParkedPtr<>& node) {
        std::lock_guard lock(*m);
        if (ready(owner.get(), arg)) return true;
        q->push_back(node);
        return false;
    };
    auto cancel = [owner, m, q](const ParkedPtr<>& node) {
        std::lock_guard lock(*m);
        // False means a waker already took the node, so the cancellation must not resume it again.
        return q->remove(node);
    };
    // The error comes back as a value: a token's cancellation is the normal end of a raced wait.
    auto parked = async_park(Executor(), Empty{}, std::move(arm), std::move(cancel),
                             boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec] = co_await std::move(parked);
    if (!ec) co_return true;
    boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    // One token gives 65536 and returns false; Asio's terminal bit alone gives 1 and reaches the
    // throw.
    if (cancelled_by_token(static_cast<unsigned>(state.cancelled()))) co_return false;
    throw boost::system::system_error(ec);
}

}  // namespace zelvor::rt::detail
