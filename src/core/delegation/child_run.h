// core/delegation — what every delegated child run (task, parallel_task, Skill) shares: how its loop
// is run (through the session's tool-call pipeline, with the session's hooks), the parent session's
// permission ceiling, and how the child's events reach the run that started it.
// Uses: core/agent/loop, core/confirmation, core/permissions.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/rt/spawn.h"
#include "base/rt/task.h"
#include "core/agent/event_sender.h"
#include "core/agent/loop/agent_loop.h"
#include "core/confirmation/safety_gate.h"
#include "core/permissions/policy.h"

namespace zelvor::core::delegation {

// Runs one request on a freshly built child loop: empty history, the child's own session id, no
// cancellation token of the caller's. The session's request entry goes here; absent: the loop's
// main loop.
using ChildRunEntry = std::function<rt::Task<base::Result<agent::AgentResult>>(
    agent::AgentLoop& loop, std::string prompt, agent::OptionalEventSender event_tx)>;

// How the session has its delegation tools carry out child runs. The session fills one in and
// hands it to register_task_with_mcp and register_skill; every field may stay empty.
struct ChildRunHost {
    // The tool-call pipeline child loops run their calls through. Absent: the loop's own pipeline.
    std::shared_ptr<agent::ToolTurnRunner> tool_turn_runner;
    // The request entry; absent: AgentLoop::execute_loop with no style of the caller's.
    ChildRunEntry entry;
    // The model client a child run starts with, asked as it starts; absent, or giving null: the client
    // the tools were registered with. A session points it at its current model, so that child runs
    // started after a model switch use the new model.
    std::function<std::shared_ptr<llm::LlmClient>()> model;
    // The hooks a child run fires (pre/post_tool_use and the rest), asked as it starts: the session's
    // current hook executor, so that hooks registered on the session hold in child runs too.
    std::function<std::shared_ptr<hooks::HookExecutor>()> hooks;
};

// The client a child run of `host` starts with (see ChildRunHost::model).
std::shared_ptr<llm::LlmClient> child_model(const ChildRunHost& host, const std::shared_ptr<llm::LlmClient>& registered);

// The parent session's rules placed above the child's own: the session's deny refuses the call; the
// session's ask makes it an ask (unless the child denies), answered by the session's confirmation
// provider and refused where there is none; otherwise the child's checker decides (ask without
// one). A session without a checker asks about everything, as its own runs do. Thread-safe.
class PermissionCeiling final : public permissions::PermissionChecker, public confirmation::AskRouting {
public:
    PermissionCeiling(std::shared_ptr<permissions::PermissionChecker> parent,
                      std::shared_ptr<confirmation::ConfirmationProvider> parent_confirmation,
                      std::shared_ptr<permissions::PermissionChecker> child)
        : parent_(std::move(parent)), parent_confirmation_(std::move(parent_confirmation)), child_(std::move(child)) {}

    permissions::PermissionDecision check(std::string_view tool_name, const nlohmann::json& args) const override;
    permissions::PermissionDecision check_in(const std::filesystem::path& workspace, std::string_view tool_name,
                                             const nlohmann::json& args) const override;
    std::optional<confirmation::ConfirmationProvider*> ask_provider(const std::filesystem::path& workspace,
                                                                    std::string_view tool_name,
                                                                    const nlohmann::json& args) const override;

private:
    permissions::PermissionDecision parent_decision(const std::filesystem::path& workspace, std::string_view tool_name,
                                                    const nlohmann::json& args) const;
    permissions::PermissionDecision child_decision(const std::filesystem::path& workspace, std::string_view tool_name,
                                                   const nlohmann::json& args) const;
    static permissions::PermissionDecision combine(permissions::PermissionDecision parent,
                                                   permissions::PermissionDecision child);

    std::shared_ptr<permissions::PermissionChecker> parent_;
    std::shared_ptr<confirmation::ConfirmationProvider> parent_confirmation_;
    std::shared_ptr<permissions::PermissionChecker> child_;
};

// Puts the parent session's rules above the configuration's checker. Call it last, once everything
// else has filled the configuration.
void apply_permission_ceiling(agent::AgentConfig& config, std::shared_ptr<permissions::PermissionChecker> parent,
                              std::shared_ptr<confirmation::ConfirmationProvider> parent_confirmation);

// Carries a child run's events to the run that started it, each as a subagent_progress event named
// after the child (its task id and session id, the event's kind as the status, the event itself as
// the metadata): none of them passes as the parent's own.
class ChildEvents {
public:
    // Starts carrying; without a place to report to, the child gets no channel.
    static ChildEvents start(std::shared_ptr<tools::AgentEventSender> report_to, std::string task_id,
                             std::string session_id);
    // The child's sending end, to hand to its loop (once).
    agent::OptionalEventSender take_sender() { return std::move(sender_); }
    // Waits until every event the child sent has been carried over.
    rt::Task<void> finish();

private:
    agent::OptionalEventSender sender_;
    std::optional<rt::JoinHandle<void>> carrier_;
};

// Runs `prompt` on the child loop: through the host's tool turn (or the loop's pipeline, with an
// inner-call gate made from the child's own configuration) and the host's entry (or the main loop),
// under the child's session id.
rt::Task<base::Result<agent::AgentResult>> run_child(const ChildRunHost& host, agent::AgentLoop& loop,
                                                     std::string prompt, agent::OptionalEventSender event_tx,
                                                     std::string session_id);

}  // namespace zelvor::core::delegation
