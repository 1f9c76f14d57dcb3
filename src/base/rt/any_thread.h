// base/rt — block_on_any_thread: waiting for a task from any thread, the runtime's own included.
// On a worker (or blocking-pool) thread, block_on refuses: work handed off there waits behind the
// running handler, so a wait could stall. This hands the wait over instead: the task is started and
// waited for by a thread of its own, outside the runtime, so it is queued for every worker, and the
// calling thread waits for that one while the other workers carry the runtime. For the rare
// synchronous paths that must wait wherever they are called (opening a session from a handler).
#pragma once
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error/result.h"
#include "base/rt/spawn.h"

namespace zelvor::rt {

template <typename T>
base::Result<T> block_on_any_thread(Task<T> task) {
    if (!detail::block_on_refused()) return block_on(std::move(task));
    std::optional<base::Result<T>> out;
    try {
        std::thread waiter([&out, &task] { out.emplace(block_on(std::move(task))); });
        waiter.join();
    } catch (const std::system_error& e) {
        return base::Error(std::string("cannot start a thread to wait on the runtime: ") + e.what());
    }
    return std::move(*out);
}

}  // namespace zelvor::rt
