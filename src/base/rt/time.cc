#include "base/rt/time.h"

#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zelvor::rt::detail {

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<Ended> capture_end(Task<void> body) {
    Ended out;
    try {
        co_await std::move(body);
        out.completed = true;
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

Task<bool> run_with_deadline(std::chrono::steady_clock::duration d, Task<void> body) {
    namespace ex = boost::asio::experimental;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, d);
    // The group completes only when both the task and the timer have finished: the loser is cancelled
    // and gone (its frame destroyed) before we look at the results.
    auto race = ex::make_parallel_group(
                    boost::asio::co_spawn(executor, capture_end(std::move(body)), boost::asio::deferred),
                    timer.async_wait(boost::asio::deferred))
                    .async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
    auto results = co_await std::move(race);
    bool task_first = std::get<0>(results)[0] == 0;
    std::exception_ptr spawn_error = std::get<1>(results);  // set only when cancelled before it started
    Ended& ended = std::get<2>(results);
    bool timer_fired = !std::get<3>(results);

    // The deadline passed before the task ended: what it did while being cancelled came too late.
    if (timer_fired && !task_first) co_return false;
    if (ended.completed) co_return true;
    // The task failed on its own, or with_timeout itself was cancelled: let that propagate.
    if (ended.error) std::rethrow_exception(ended.error);
    if (spawn_error) std::rethrow_exception(spawn_error);
    if (timer_fired) co_return false;
    throw boost::system::system_error(boost::asio::error::operation_aborted, "with_timeout");
}

Task<base::Result<void>> with_timeout_void(std::chrono::steady_clock::duration d, Task<void> task) {
    bool in_time = co_await run_with_deadline(d, std::move(task));
    if (!in_time) co_return base::Error::timed_out();
    co_return base::ok();
}

}  // namespace zelvor::rt::detail
