// core/tools/builtin — lets a tool's blocking job notice that the call awaiting it was abandoned.
#pragma once
#include <atomic>
#include <memory>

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

}  // namespace zelvor::core::tools::builtin
