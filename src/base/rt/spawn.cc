#include "base/rt/spawn.h"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace zelvor::rt {
namespace detail {

base::Error task_failure(std::exception_ptr error, bool aborted) {
    if (aborted) return base::Error::cancelled("task was cancelled");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return base::Error(fmt::format("task panicked: {}", e.what()));
    } catch (...) {
        return base::Error("task panicked: unknown exception");
    }
}

Task<void> run_detached(Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        // Nobody is left to tell.
    }
}

std::optional<base::Error> block_on_refused() {
    if (on_runtime_thread()) return base::Error(std::string(kBlockOnWorkerThreadError));
    if (on_blocking_pool_thread()) return base::Error(std::string(kBlockOnBlockingThreadError));
    return std::nullopt;
}

}  // namespace detail

void spawn_detached(Task<void> task) {
    boost::asio::co_spawn(runtime().new_task_executor(), detail::run_detached(std::move(task)),
                          boost::asio::detached);
}

}  // namespace zelvor::rt
