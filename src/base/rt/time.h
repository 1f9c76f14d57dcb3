// base/rt — sleeping and time-outs.
#pragma once
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error/result.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/task.h"
#include "base/rt/value_slot.h"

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

// How an erased body ended: `completed` when it ran to its end, else `error` holds what escaped it
// (neither when it was cancelled before it started).
struct Ended {
    bool completed = false;
    std::exception_ptr error;
};
Task<Ended> capture_end(Task<void> body);

// Runs `body` with a deadline (time.cc): true when it ended in time (having stored its value), false
// when the deadline passed first; by then it has been cancelled and has finished. An exception
// escaping `body` in time propagates, as does the caller's own cancellation.
Task<bool> run_with_deadline(std::chrono::steady_clock::duration d, Task<void> body);
Task<base::Result<void>> with_timeout_void(std::chrono::steady_clock::duration d, Task<void> task);

// One of the bounded runs above (run_with_deadline, or cleanup.h's run_shielded).
using BoundedRun = Task<bool> (*)(std::chrono::steady_clock::duration d, Task<void> body);

// A Task<T> through a bounded run: its value flattened, or kind timed_out.
template <typename T>
Task<typename Flat<T>::type> bounded_for(std::chrono::steady_clock::duration d, Task<T> task, BoundedRun run) {
    std::optional<T> slot;
    auto body = fill(std::move(task), &slot);
    bool in_time = co_await run(d, std::move(body));
    // The deadline passed before the task ended: whatever it produced while being cancelled (a value
    // from a task that caught the cancellation, an error) came too late and is dropped.
    if (!in_time) co_return base::Error::timed_out();
    co_return std::move(*slot);
}

template <typename T>
Task<typename Flat<T>::type> timed(std::chrono::steady_clock::duration d, Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        return with_timeout_void(d, std::move(task));
    } else {
        return bounded_for(d, std::move(task), &run_with_deadline);
    }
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
    return detail::timed(detail::clamp_duration(d), std::move(task));
}

}  // namespace zelvor::rt
