// core/session — waiting for asynchronous set-up work from the synchronous session-opening path.
// Session start, resume and some option builders run on the caller's thread and block it until the
// runtime finishes a piece of work. On one of the runtime's own threads (a hook or slash-command
// handler opening a session) the thread hands its part over first: the work is started from a thread
// of its own, outside the runtime, so it is queued for every worker rather than as a continuation of
// this thread's handler, and this thread waits for that one while the other workers carry the runtime.
#pragma once
#include <optional>
#include <utility>

#include "base/error/result.h"
#include "base/rt/any_thread.h"
#include "base/rt/rt.h"
#include "base/rt/task.h"

namespace zelvor::core::session {

// True when a runtime can be had (it is built on first use); false only when it cannot be built.
inline bool runtime_available() { return static_cast<bool>(rt::try_runtime()); }

// Runs the task on the runtime and waits for it on this thread, whatever thread this is (see above).
template <typename T>
base::Result<T> block_here(rt::Task<T> task) {
    return rt::block_on_any_thread(std::move(task));
}

// Runs the task on the runtime and waits for it; none when the task did not run to its end.
template <typename T>
std::optional<T> wait_on_runtime(rt::Task<T> task) {
    auto done = block_here(std::move(task));
    if (!done) return std::nullopt;
    return std::move(done).value();
}

}  // namespace zelvor::core::session
