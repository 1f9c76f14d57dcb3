// A loop with a real tool executor over a temporary workspace, a probe tool that counts its runs, and
// a helper that runs one answer's tool calls and collects the run's events.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "core/agent/loop/agent_loop.h"
#include "core/permissions/policy.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"
#include "support/scripted_model.h"
#include "support/temp_tree.h"

namespace zelvor::core::agent::testing {

// "probe": answers args.reply (default "done"); args.exit (non-zero: a failed tool), args.error (an
// execution error), args.delay_ms, args.chunks (live output, one chunk each), args.metadata.
class ProbeTool final : public tools::Tool {
public:
    explicit ProbeTool(std::string name = "probe") : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "Test probe"; }
    nlohmann::json parameters() const override { return {{"type", "object"}}; }
    rt::Task<base::Result<tools::ToolOutput>> execute(const nlohmann::json& args,
                                                      const tools::ToolContext& ctx) const override {
        runs.fetch_add(1);
        int now = active.fetch_add(1) + 1;
        int seen = max_active.load();
        while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
        }
        last_session_id = ctx.session_id.value_or("");
        if (args.contains("chunks") && ctx.stream_tx) {
            for (const auto& chunk : args["chunks"]) {
                tools::ToolStreamEvent event = tools::ToolStreamEvent::output_delta(chunk.get<std::string>());
                (void)co_await ctx.stream_tx->send(std::move(event));
            }
        }
        if (args.contains("delay_ms")) co_await rt::sleep(std::chrono::milliseconds(args["delay_ms"].get<int>()));
        active.fetch_sub(1);
        if (args.contains("error")) co_return base::Error(args["error"].get<std::string>());
        std::string reply = args.value("reply", std::string("done"));
        tools::ToolOutput out = args.value("exit", 0) != 0 ? tools::ToolOutput::error(reply) : tools::ToolOutput::success(reply);
        if (args.contains("metadata")) out.metadata = args["metadata"];
        co_return out;
    }

    mutable std::atomic<int> runs{0};
    mutable std::atomic<int> active{0};
    mutable std::atomic<int> max_active{0};
    mutable std::string last_session_id;

private:
    std::string name_;
};

struct TurnOutcome {
    base::Result<void> result;
    std::vector<AgentEvent> events;
};

inline std::shared_ptr<permissions::PermissionPolicy> allow_all_policy() {
    auto policy = std::make_shared<permissions::PermissionPolicy>();
    policy->enabled = false;  // a disabled policy allows every call
    return policy;
}

inline std::shared_ptr<permissions::PermissionPolicy> deny_policy(std::vector<std::string> denied) {
    auto policy = std::make_shared<permissions::PermissionPolicy>();
    policy->default_decision = permissions::PermissionDecision::allow;
    policy->deny_all(denied);
    return policy;
}

// The text of the tool-result block of a message.
inline std::string result_text(const llm::Message& message) {
    for (const auto& block : message.content) {
        if (auto* result = std::get_if<llm::ToolResultBlock>(&block)) {
            if (auto* text = std::get_if<std::string>(&result->content)) return *text;
        }
    }
    return message.text();
}

inline bool result_is_error(const llm::Message& message) {
    for (const auto& block : message.content) {
        if (auto* result = std::get_if<llm::ToolResultBlock>(&block)) return result->is_error.value_or(false);
    }
    return false;
}

template <typename E>
std::vector<const E*> events_of(const std::vector<AgentEvent>& events) {
    std::vector<const E*> out;
    for (const auto& event : events) {
        if (auto* e = std::get_if<E>(&event)) out.push_back(e);
    }
    return out;
}

class PipelineTest : public ::testing::Test {
protected:
    PipelineTest() {
        loop.config = AgentConfig::defaults();
        loop.config.permission_checker = allow_all_policy();
        loop.tool_context = tools::ToolContext(workspace.root());
        loop.tool_executor =
            tools::ToolExecutor::new_with_options(workspace.root().string(), std::nullopt, 100, 1 << 20);
        loop.tool_executor->registry()->register_tool(probe);
    }

    static rt::Task<TurnOutcome> turn_task(AgentLoop& loop, ExecutionLoopState& state,
                                           std::vector<llm::ToolCall> calls, bool with_events) {
        std::optional<rt::JoinHandle<std::vector<AgentEvent>>> drained;
        OptionalEventSender tx;
        if (with_events) {
            auto [sender, receiver] = rt::channel<AgentEvent>(64);
            tx = std::move(sender);
            auto draining = drain(std::move(receiver));
            drained.emplace(rt::spawn(std::move(draining)));
        }
        base::Result<void> result = co_await loop.execute_tool_turn(calls, state, tx, "the prompt", "s1");
        tx.reset();
        std::vector<AgentEvent> events;
        if (drained) {
            auto joined = co_await drained->join();
            if (joined) events = std::move(*joined);
        }
        co_return TurnOutcome{std::move(result), std::move(events)};
    }

    TurnOutcome turn(std::vector<llm::ToolCall> calls, bool with_events = true) {
        auto outcome = rt::block_on(turn_task(loop, state, std::move(calls), with_events));
        EXPECT_TRUE(outcome.has_value());
        return std::move(outcome).value();
    }

    // The text of the last tool-result message.
    std::string last_result() const { return result_text(state.messages.back()); }

    zelvor::testing::TempTree workspace;
    std::shared_ptr<ProbeTool> probe = std::make_shared<ProbeTool>();
    AgentLoop loop;
    ExecutionLoopState state{{}};
};

}  // namespace zelvor::core::agent::testing
