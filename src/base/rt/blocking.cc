#include "base/rt/blocking.h"

#include "base/log/log.h"

namespace zelvor::rt::detail {

namespace {

bool blocking_done(void* state, std::uint64_t) { return static_cast<BlockingState*>(state)->done; }

}  // namespace

Task<void> run_blocking_call(std::shared_ptr<BlockingState> state, BlockingJob job) {
    // The job belongs to the awaiting task: it sees the task's current logging span.
    runtime().run_blocking(
        [state, job = std::move(job), spans = base::log::SpanContext::inherit_current()]() mutable {
            base::log::SpanContext::Scope in_task(std::move(spans));
            std::exception_ptr error;
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->error = std::move(error);
            state->waiter.wake_all();
        });
    auto waiting = park_on(state, state->mutex, state->waiter, &blocking_done);
    co_await std::move(waiting);
    // Moved out under the lock, so the exception object is never released on the pool thread while
    // this thread still uses it.
    std::exception_ptr error;
    {
        std::lock_guard lock(state->mutex);
        error = std::move(state->error);
    }
    if (error) std::rethrow_exception(std::move(error));
}

}  // namespace zelvor::rt::detail
