// base/rt — sleeping and time-outs.
#pragma once
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/error/result.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/task.h"

namespace zelvor::rt {

namespace detail {

// Durations are taken as given but kept where the clock cannot overflow: negative waits are zero and
// anything beyond a century is a century.
template <typename Rep, typename Period>
std::chrono::steady_clock::duration clamp_duration(std::chrono::duration<Rep, Period> d) {
    using Seconds = std::chrono::duration<double>;
    constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
    Seconds s = std::chrono::duration_cast<Seconds>(d);
    if (!(s > Seconds::zero())) return std::chrono::steady_clock::duration::zero();
    if (s >= Seconds(kLongest)) return std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLongest);
    return std::chrono::ceil<std::chrono::steady_clock::duration>(s);
}

Task<void> sleep_for(std::chrono::steady_clock::duration d);

template <typename T>
struct Flat {
    using type = base::Result<T>;
};
template <typename U>
struct Flat<base::Result<U>> {
    using type = base::Result<U>;
};

template <typename T>
struct IsResult : std::false_type {};
template <typename U>
struct IsResult<base::Result<U>> : std::true_type {};

// What a raced task ended with: a value, or the exception that escaped it.
template <typename T>
struct Outcome {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Stored> value;
    std::exception_ptr error;
};

template <typename T>
Task<Outcome<T>> capture_outcome(Task<T> task) {
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out.value.emplace();
        } else {
            out.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

template <typename T>
Task<typename Flat<T>::type> with_timeout_for(std::chrono::steady_clock::duration d, Task<T> task) {
    namespace ex = boost::asio::experimental;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, d);
    // The group completes only when both the task and the timer have finished: the loser is cancelled
    // and gone (its frame destroyed) before we look at the results.
    auto race = ex::make_parallel_group(
                    boost::asio::co_spawn(executor, capture_outcome(std::move(task)), boost::asio::deferred),
                    timer.async_wait(boost::asio::deferred))
                    .async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
    auto results = co_await std::move(race);
    bool task_first = std::get<0>(results)[0] == 0;
    std::exception_ptr spawn_error = std::get<1>(results);  // set only when cancelled before it started
    Outcome<T>& outcome = std::get<2>(results);
    bool timer_fired = !std::get<3>(results);

    // The deadline passed before the task ended: whatever it produced while being cancelled (a value
    // from a task that caught the cancellation, an error) came too late and is dropped.
    if (timer_fired && !task_first) co_return base::Error::timed_out();
    if (outcome.value) {
        if constexpr (std::is_void_v<T>) {
            co_return base::Result<void>();
        } else {
            co_return std::move(*outcome.value);
        }
    }
    // The task failed on its own, or with_timeout itself was cancelled: let that propagate.
    if (outcome.error) std::rethrow_exception(outcome.error);
    if (spawn_error) std::rethrow_exception(spawn_error);
    if (timer_fired) co_return base::Error::timed_out();
    throw boost::system::system_error(boost::asio::error::operation_aborted, "with_timeout");
}

}  // namespace detail

// Waits `d` (negative counts as zero). Cancelling the awaiting operation stops the wait and throws
// operation_aborted, as every runtime wait does.
template <typename Rep, typename Period>
Task<void> sleep(std::chrono::duration<Rep, Period> d) {
    return detail::sleep_for(detail::clamp_duration(d));
}

// Waits `d` or until `token` is cancelled: true when the whole duration passed, false when the token was
// (or already is) cancelled.
template <typename Rep, typename Period>
Task<bool> sleep(std::chrono::duration<Rep, Period> d, CancellationToken token) {
    return detail::sleep_for(detail::clamp_duration(d), std::move(token));
}

// Runs `task` with a deadline. On time-out the result is an error of kind timed_out ("operation timed
// out"), and the task has been cancelled and has finished (its frame, timers and waits are gone, its
// shielded clean-up done) before with_timeout returns; what it produced after the deadline is dropped,
// never returned as if in time. A task returning Result<U> gives Result<U> (flattened), any other T
// gives Result<T>. An exception escaping the task propagates unchanged.
template <typename T, typename Rep, typename Period>
Task<typename detail::Flat<T>::type> with_timeout(std::chrono::duration<Rep, Period> d, Task<T> task) {
    return detail::with_timeout_for(detail::clamp_duration(d), std::move(task));
}

}  // namespace zelvor::rt
