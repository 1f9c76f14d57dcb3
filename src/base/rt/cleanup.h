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
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/rt/value_slot.h"

namespace zelvor::rt {

namespace detail {

// Runs `body`, bounded by `limit`, as a coroutine of its own that the caller's cancellation does not
// reach, with throwing on cancellation switched off around the wait (cleanup.cc): true when it ended
// in time, false when it was timed out; an exception escaping it propagates.
Task<bool> run_shielded(std::chrono::steady_clock::duration limit, Task<void> body);
Task<base::Result<void>> shielded_void(std::chrono::steady_clock::duration limit, Task<void> task);
// Runs `work`, then `cleanup` shielded for at most `limit`; rethrows what escaped `work`.
Task<void> run_with_cleanup(Task<void> work, Task<void> cleanup, std::chrono::steady_clock::duration limit);

template <typename T>
Task<T> with_cleanup_for(Task<T> work, Task<void> cleanup, std::chrono::steady_clock::duration limit) {
    std::optional<T> slot;
    auto body = fill(std::move(work), &slot);
    co_await run_with_cleanup(std::move(body), std::move(cleanup), limit);
    co_return std::move(*slot);
}

}  // namespace detail

// Runs `task` to its end even when the awaiting task is cancelled meanwhile, but for at most
// `limit`: then it is cancelled in turn and the result is kind timed_out. Flattened like with_timeout
// (Result<U> stays Result<U>, any other T becomes Result<T>); an exception escaping `task`
// propagates. Like every await, it fails at once when the awaiting task is already cancelled when it
// starts: to clean up after work that a cancel may end, use with_cleanup, which is entered before.
template <typename T, typename Rep, typename Period>
Task<typename detail::Flat<T>::type> shielded(std::chrono::duration<Rep, Period> limit, Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        return detail::shielded_void(detail::clamp_duration(limit), std::move(task));
    } else {
        return detail::bounded_for(detail::clamp_duration(limit), std::move(task), &detail::run_shielded);
    }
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
    if constexpr (std::is_void_v<T>) {
        return detail::run_with_cleanup(std::move(work), std::move(cleanup), detail::clamp_duration(limit));
    } else {
        return detail::with_cleanup_for(std::move(work), std::move(cleanup), detail::clamp_duration(limit));
    }
}

}  // namespace zelvor::rt
