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

#include "base/log/log.h"
#include "base/rt/park.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"

namespace zelvor::rt {

namespace detail {

template <typename R>
struct BlockingCall {
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    std::mutex mutex;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    ParkedQueue<> waiter;
};

// Not a coroutine: the lambdas must not be temporaries of a co_await expression (see rt.h).
template <typename R>
Task<void> wait_blocking_call(const std::shared_ptr<BlockingCall<R>>& call) {
    return park(
        [call](const ParkedPtr<>& node) {
            std::lock_guard lock(call->mutex);
            if (call->done) return true;
            call->waiter.push_back(node);
            return false;
        },
        [call](const ParkedPtr<>& node) {
            std::lock_guard lock(call->mutex);
            return call->waiter.remove(node);
        });
}

template <typename R, typename F>
Task<R> run_blocking_call(F f) {
    auto call = std::make_shared<BlockingCall<R>>();
    // The job belongs to the awaiting task: it sees the task's current logging span.
    runtime().run_blocking([call, f = std::move(f), spans = base::log::SpanContext::inherit_current()]() mutable {
        base::log::SpanContext::Scope in_task(std::move(spans));
        std::optional<typename BlockingCall<R>::Stored> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                std::invoke(f);
                value.emplace();
            } else {
                value.emplace(std::invoke(f));
            }
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(call->mutex);
        call->done = true;
        call->value = std::move(value);
        call->error = std::move(error);
        call->waiter.wake_all();
    });
    co_await wait_blocking_call(call);
    // Both are moved out under the lock, so the exception object (or value) is never released on the
    // pool thread while this thread still uses it.
    std::exception_ptr error;
    std::optional<typename BlockingCall<R>::Stored> value;
    {
        std::lock_guard lock(call->mutex);
        error = std::move(call->error);
        value = std::move(call->value);
    }
    if (error) std::rethrow_exception(std::move(error));
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace detail

// Runs `f()` on the blocking pool (starting when the returned task is first awaited) and resumes the
// awaiting coroutine on the runtime with its result; an exception thrown by `f` is rethrown there.
// Cancelling the wait returns at once (operation_aborted) while `f`, which cannot be interrupted, runs to
// its end and its result is dropped: `f` owns its captures, and should watch a CancellationToken when it
// must stop early.
template <typename F>
Task<std::invoke_result_t<F&>> spawn_blocking(F f) {
    return detail::run_blocking_call<std::invoke_result_t<F&>>(std::move(f));
}

}  // namespace zelvor::rt
