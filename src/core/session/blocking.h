// core/session — waiting for asynchronous set-up work from the synchronous session-opening path.
// Session start, resume and some option builders run on the caller's thread and block it until the
// runtime finishes a piece of work. That needs a thread the runtime may be waited on from: a runtime
// worker (or blocking-pool) thread cannot wait without risking a stalled runtime, so there the
// piece counts as having no runtime and is switched off by its caller.
#pragma once
#include <optional>
#include <utility>

#include "base/error/result.h"
#include "base/rt/rt.h"
#include "base/rt/task.h"

namespace zelvor::core::session {

// True when the calling thread may block on the runtime.
inline bool runtime_available() { return !rt::detail::block_on_refused().has_value(); }

// Runs the task on the runtime and waits for it; none when this thread may not wait (see above)
// or the task did not run to its end.
template <typename T>
std::optional<T> wait_on_runtime(rt::Task<T> task) {
    if (!runtime_available()) return std::nullopt;
    auto done = rt::block_on(std::move(task));
    if (!done) return std::nullopt;
    return std::move(done).value();
}

}  // namespace zelvor::core::session
