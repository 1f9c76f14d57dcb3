// core/tools/builtin — lets a tool's blocking job notice that the call awaiting it was abandoned, and
// runs the searches of the tree-walking tools (glob, grep) on the blocking pool that way.
#pragma once
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/rt/blocking.h"
#include "base/rt/task.h"
#include "core/tools/tool.h"

namespace zelvor::core::tools::builtin {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

inline bool stop_requested(const StopFlag& flag) { return flag->load(std::memory_order_relaxed); }

// Lives in the awaiting coroutine's frame. When the call is abandoned (its frame destroyed while the
// job still runs) the job sees the flag and stops early instead of walking a whole tree for nobody.
class RaiseOnExit {
public:
    explicit RaiseOnExit(StopFlag flag) : flag_(std::move(flag)) {}
    RaiseOnExit(const RaiseOnExit&) = delete;
    RaiseOnExit& operator=(const RaiseOnExit&) = delete;
    ~RaiseOnExit() { flag_->store(true, std::memory_order_relaxed); }

private:
    StopFlag flag_;
};

// Runs `search(stop)` on the blocking pool, since a large tree takes a while; the flag is raised when
// the awaiting call is abandoned. An exception the search throws becomes the tool error
// "{failure}: {what}".
template <typename Search>
rt::Task<ToolOutput> search_on_blocking_pool(Search search, std::string failure) {
    StopFlag stop = make_stop_flag();
    RaiseOnExit raise_on_exit(stop);
    auto job = rt::spawn_blocking([search = std::move(search), failure = std::move(failure), stop]() -> ToolOutput {
        try {
            return search(stop);
        } catch (const std::exception& e) {
            return ToolOutput::error(fmt::format("{}: {}", failure, e.what()));
        }
    });
    co_return co_await std::move(job);
}

}  // namespace zelvor::core::tools::builtin
