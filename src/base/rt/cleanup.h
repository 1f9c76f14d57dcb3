// base/rt — clean-up that a cancellation does not cut short.
//
// Once a task is being cancelled (aborted, raced away, timed out by with_timeout), each of its later
// co_awaits fails at once. Work that must still finish — recording an event, saving a file, closing
// a peer politely — runs in a shielded section instead: a separate coroutine on the same executor
// that the cancellation does not reach, bounded by its own time limit. The cancellation is not
// lost: when the section is over, the task unwinds at its next wait as before, and whoever waits for
// it (join, with_timeout) waits for the section too.
#pragma once
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "base/rt/time.h"

namespace zelvor::rt {

namespace detail {

// Runs `task`, bounded by `limit`, as a coroutine of its own that the caller's cancellation does not
// reach. The caller has switched off throwing on cancellation around this await.
template <typename T>
Task<Outcome<typename Flat<T>::type>> run_shielded(std::chrono::steady_clock::duration limit, Task<T> task) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto unconnected = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
    auto section = boost::asio::co_spawn(executor, capture_outcome(with_timeout_for(limit, std::move(task))),
                                         std::move(unconnected));
    co_return co_await std::move(section);
}

template <typename T>
Task<typename Flat<T>::type> shielded_for(std::chrono::steady_clock::duration limit, Task<T> task) {
    using R = typename Flat<T>::type;
    bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    Outcome<R> out;
    try {
        out = co_await run_shielded(limit, std::move(task));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    if (out.error) std::rethrow_exception(out.error);
    co_return std::move(*out.value);
}

template <typename T>
Task<T> with_cleanup_for(Task<T> work, Task<void> cleanup, std::chrono::steady_clock::duration limit) {
    Outcome<T> out = co_await capture_outcome(std::move(work));
    // `work` may have ended because this task is being cancelled: from here every await would fail
    // at once, so the clean-up is awaited with that switched off.
    bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    try {
        (void)co_await run_shielded(limit, std::move(cleanup));
    } catch (...) {
        // The clean-up could not even start (out of memory): nothing to add to work's outcome.
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    if (out.error) std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*out.value);
}

}  // namespace detail

// Runs `task` to its end even when the awaiting task is cancelled meanwhile, but for at most
// `limit`: then it is cancelled in turn and the result is kind timed_out. Flattened like with_timeout
// (Result<U> stays Result<U>, any other T becomes Result<T>); an exception escaping `task`
// propagates. Like every await, it fails at once when the awaiting task is already cancelled when it
// starts: to clean up after work that a cancel may end, use with_cleanup, which is entered before.
template <typename T, typename Rep, typename Period>
Task<typename detail::Flat<T>::type> shielded(std::chrono::duration<Rep, Period> limit, Task<T> task) {
    return detail::shielded_for(detail::clamp_duration(limit), std::move(task));
}

// Runs `work`, then `cleanup` however `work` ended — with a value, an error, an exception, or because
// the awaiting task is being cancelled. `cleanup` runs shielded for at most `limit` (its own outcome is
// dropped; it reports its failures itself); then work's value is returned or its exception rethrown,
// so a cancelled task still ends cancelled. Both tasks start lazily: `cleanup` sees the state `work`
// left behind.
//     auto save = store.save(session);  // its own statement (GCC 12 rule, see rt.h)
//     auto reply = co_await rt::with_cleanup(run_turn(session), std::move(save), std::chrono::seconds(5));
template <typename T, typename Rep, typename Period>
Task<T> with_cleanup(Task<T> work, Task<void> cleanup, std::chrono::duration<Rep, Period> limit) {
    return detail::with_cleanup_for(std::move(work), std::move(cleanup), detail::clamp_duration(limit));
}

}  // namespace zelvor::rt
