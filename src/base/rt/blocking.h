// base/rt — spawn_blocking: running blocking work on the runtime's blocking pool.
#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/rt/park.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/value_slot.h"

namespace zelvor::rt {

namespace detail {

// A blocking call, whatever its result type: whether it is done, what escaped it, who waits.
struct BlockingState {
    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
    ParkedQueue<> waiter;
};

template <typename R>
struct BlockingCall : BlockingState {
    std::optional<Stored<R>> value;  // written by the job before it reports done
};

// Runs `job` on the blocking pool in the awaiting task's logging span and waits until it has run;
// what escaped it is rethrown here (blocking.cc). `job` stores its result in `state` itself.
Task<void> run_blocking_call(std::shared_ptr<BlockingState> state, BlockingJob job);

template <typename R>
Task<R> blocking_result(std::shared_ptr<BlockingCall<R>> call, BlockingJob job) {
    co_await run_blocking_call(call, std::move(job));
    if constexpr (!std::is_void_v<R>) {
        // Moved out under the lock, so the value is never released on the pool thread while this
        // thread still uses it.
        std::optional<R> value;
        {
            std::lock_guard lock(call->mutex);
            value = std::move(call->value);
        }
        co_return std::move(*value);
    }
}

}  // namespace detail

// Runs `f()` on the blocking pool (starting when the returned task is first awaited) and resumes the
// awaiting coroutine on the runtime with its result; an exception thrown by `f` is rethrown there.
// Cancelling the wait returns at once (operation_aborted) while `f`, which cannot be interrupted, runs to
// its end and its result is dropped: `f` owns its captures, and should watch a CancellationToken when it
// must stop early.
template <typename F>
Task<std::invoke_result_t<F&>> spawn_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    auto call = std::make_shared<detail::BlockingCall<R>>();
    // The job only stores the result; the pool thread's frame around it (blocking.cc) reports it. The
    // call outlives the job: run_blocking_call keeps it until the job has run.
    BlockingJob job = [slot = call.get(), f = std::move(f)]() mutable {
        if constexpr (std::is_void_v<R>) {
            std::invoke(f);
            slot->value.emplace();
        } else {
            slot->value.emplace(std::invoke(f));
        }
    };
    return detail::blocking_result<R>(std::move(call), std::move(job));
}

}  // namespace zelvor::rt
