// A session as the controls see it, over real subsystems the test builds.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "core/controls/controls.h"
#include "core/tools/executor.h"

namespace zelvor::core::controls::test {

// Blocks the calling thread until the task ends. A failure of the runtime itself is thrown with
// its whole chain, but a Result that the task returns comes back unopened for the test to check. A
// void task has no value to move out, hence the if constexpr.
template <typename T>
T run(rt::Task<T> task) {
    auto out = rt::block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().chain());
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

class TestSession final : public ControlledSession {
public:
    explicit TestSession(const std::filesystem::path& workspace)
        : workspace_(workspace),
          executor_(tools::ToolExecutor::new_with_options(workspace.string(), std::nullopt, 100, 1 << 20)),
          context_(workspace) {}

    std::string session_id() const override { return "sess"; }
    std::filesystem::path workspace() const override { return workspace_; }
    // Null until a test assigns the field, which is how a session without a queue looks to the
    // controls.
    std::shared_ptr<queue::SessionLaneQueue> lane_queue() const override { return queue; }
    std::shared_ptr<confirmation::ConfirmationProvider> confirmation_provider() const override { return provider; }
    std::shared_ptr<mcp::McpManager> mcp_manager() const override { return manager; }
    std::shared_ptr<tools::ToolExecutor> tool_executor() const override { return executor_; }
    tools::ToolContext tool_context() const override { return context_; }
    void record_verification_report(verification::VerificationReport report) override {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
    }
    rt::Task<void> auto_save_if_enabled() override {
        // Counts the call instead of saving. Nothing is awaited while the lock is held, so one
        // thread both takes and releases it.
        std::lock_guard lock(mutex_);
        ++saves_;
        co_return;
    }

    // Returns a copy, so the caller can read it after the lock is gone.
    std::vector<verification::VerificationReport> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    int saves() const {
        std::lock_guard lock(mutex_);
        return saves_;
    }

    std::shared_ptr<queue::SessionLaneQueue> queue;
    std::shared_ptr<confirmation::ConfirmationProvider> provider;
    // Present from the start, unlike the queue and the provider, which each test supplies.
    std::shared_ptr<mcp::McpManager> manager = std::make_shared<mcp::McpManager>();

private:
    std::filesystem::path workspace_;
    std::shared_ptr<tools::ToolExecutor> executor_;
    tools::ToolContext context_;
    // Guards reports_ and saves_; mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<verification::VerificationReport> reports_;
    int saves_ = 0;
};

}  // namespace zelvor::core::controls::test
