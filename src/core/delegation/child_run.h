// core/delegation — what every delegated child run (task, parallel_task, Skill) shares: how its loop
// is run, the parent session's permission ceiling, and the gated tool turn used until a session
// supplies its tool-call pipeline.
// Uses: core/agent/loop, core/confirmation, core/permissions.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/agent/loop/agent_loop.h"
#include "core/permissions/policy.h"

namespace zelvor::core::delegation {

// Runs one request on a freshly built child loop: empty history, no session id, no cancellation
// token of the caller's. The session's request entry goes here; absent: the loop's main loop.
using ChildRunEntry = std::function<rt::Task<base::Result<agent::AgentResult>>(
    agent::AgentLoop& loop, std::string prompt, agent::OptionalEventSender event_tx)>;

// How the session has its delegation tools carry out child runs. The session fills one in and
// hands it to register_task_with_mcp and register_skill; every field may stay empty.
struct ChildRunHost {
    // The tool-call pipeline child loops run their calls through. Absent: GatedToolTurnRunner.
    std::shared_ptr<agent::ToolTurnRunner> tool_turn_runner;
    // The request entry; absent: AgentLoop::execute_loop with no style of the caller's.
    ChildRunEntry entry;
    // The model client a child run starts with, asked as it starts; absent, or giving null: the client
    // the tools were registered with. A session points it at its current model, so that child runs
    // started after a model switch use the new model.
    std::function<std::shared_ptr<llm::LlmClient>()> model;
};

// The client a child run of `host` starts with (see ChildRunHost::model).
std::shared_ptr<llm::LlmClient> child_model(const ChildRunHost& host, const std::shared_ptr<llm::LlmClient>& registered);

// The parent session's checker asked before the child's own: its deny refuses the call; any other
// answer leaves the decision to the child's checker (ask when the child has none). Thread-safe.
class PermissionCeiling final : public permissions::PermissionChecker {
public:
    PermissionCeiling(std::shared_ptr<permissions::PermissionChecker> parent,
                      std::shared_ptr<permissions::PermissionChecker> child)
        : parent_(std::move(parent)), child_(std::move(child)) {}

    permissions::PermissionDecision check(std::string_view tool_name, const nlohmann::json& args) const override;
    permissions::PermissionDecision check_in(const std::filesystem::path& workspace, std::string_view tool_name,
                                             const nlohmann::json& args) const override;

private:
    std::shared_ptr<permissions::PermissionChecker> parent_;
    std::shared_ptr<permissions::PermissionChecker> child_;
};

// Puts `parent` above the configuration's checker (nothing happens without a parent checker).
// Call it last, once everything else has filled the configuration.
void apply_permission_ceiling(agent::AgentConfig& config, std::shared_ptr<permissions::PermissionChecker> parent);

// A tool turn that asks the safety gate (skill restrictions, permission checker, confirmation)
// about each call before it runs directly on the loop's executor. A refused call's refusal is its
// tool result, with a permission_denied event, as in the full pipeline; hooks are not fired.
class GatedToolTurnRunner final : public agent::ToolTurnRunner {
public:
    rt::Task<base::Result<void>> execute_tool_turn(agent::AgentLoop& loop, const std::vector<llm::ToolCall>& calls,
                                                   agent::ExecutionLoopState& state,
                                                   const agent::OptionalEventSender& event_tx,
                                                   const std::string& prompt,
                                                   const std::optional<std::string>& session_id,
                                                   rt::CancellationToken cancel_token) override;
};

// The same gate for the calls a tool makes on the model's behalf (batch, program): a refusal, or a
// call that would need a human's confirmation, fails that inner call with the gate's text.
class SafetyCallGate final : public tools::ToolCallGate {
public:
    explicit SafetyCallGate(const agent::AgentConfig& config)
        : checker_(config.permission_checker),
          skills_(config.skill_registry),
          confirmation_(config.confirmation_manager) {}

    rt::Task<base::Result<void>> check(std::string tool_name, nlohmann::json args,
                                       tools::ToolContext context) const override;

private:
    std::shared_ptr<permissions::PermissionChecker> checker_;
    std::shared_ptr<skills::SkillRegistry> skills_;
    std::shared_ptr<confirmation::ConfirmationProvider> confirmation_;
};

// Installs the host's tool turn (or the gated one, with SafetyCallGate for inner calls) on the loop and runs `prompt` through the
// host's entry (or the main loop).
rt::Task<base::Result<agent::AgentResult>> run_child(const ChildRunHost& host, agent::AgentLoop& loop,
                                                     std::string prompt, agent::OptionalEventSender event_tx);

}  // namespace zelvor::core::delegation
