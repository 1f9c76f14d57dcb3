// core/planning — the plan executor: runs an ExecutionPlan cycle by cycle on its ready steps. One
// ready step runs as an agent-loop run on the plan's working conversation, or goes to a delegation
// tool ("task", "parallel_task"); two or more form a wave, run as one parallel_task call or as
// concurrent agent-loop runs whose outcomes return to the conversation as one JSON envelope.
// Uses: core/agent/loop (AgentLoop, its tool-turn seam for delegated calls), plan records.
//
//     Result<AgentResult> r = co_await execute_plan(loop, history, plan, event_tx, session_id, token);
//
// Failed steps never fail the call; cancelling the token stops the plan before its next step and
// the steps that are running (each step's token is a child of it).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/task.h"
#include "core/agent/loop/agent_loop.h"
#include "core/agent/plan_records.h"

namespace zelvor::core::planning {

using agent::AgentLoop;
using agent::AgentResult;
using agent::OptionalEventSender;

// A step of a wave: a copy of the step and its 1-based position in the plan.
using NumberedStep = std::pair<agent::Task, std::uint64_t>;

// The step's tool without surrounding white space; nothing when absent or blank.
std::optional<std::string> normalized_plan_tool(const agent::Task& step);
// The trimmed tool is exactly "task" or "parallel_task".
bool should_delegate_plan_step(const agent::Task& step);
// {"agent", "description", "prompt"} of the task tool for one step; the agent is chosen from
// keywords of the step's content and success criteria.
nlohmann::json delegated_task_args(const agent::Task& step, std::uint64_t step_number, std::uint64_t total_steps);
// {"tasks": [...]}: one task object per step, in list order.
nlohmann::json parallel_delegated_task_args(const std::vector<NumberedStep>& steps, std::uint64_t total_steps);

// The outcome of one step of a wave, as the model reads it in the wave's envelope.
struct ParallelStepResult {
    std::string step_id;
    std::uint32_t step_number = 0;
    std::string status;   // "completed" or "failed"
    std::string summary;  // trimmed result text; empty for a failed step
    std::optional<std::vector<std::string>> key_findings;
    std::optional<std::string> error;
    std::optional<nlohmann::json> data;  // the delegated tool's metadata

    nlohmann::json to_value() const;
    // {"type": "parallel_results", "steps": [...]} with the records in the given order.
    static nlohmann::json build_envelope(std::vector<ParallelStepResult> results);
};

// Publishes the plan's steps as task_updated; nothing without a sender.
rt::Task<void> emit_task_updated(const OptionalEventSender& event_tx, std::string session_id,
                                 const agent::ExecutionPlan& plan);

// Runs the plan to its end on copies of the plan and the history. The only errors: the run was
// cancelled ("Operation cancelled by user"), or a ready step id names no step.
rt::Task<base::Result<AgentResult>> execute_plan(AgentLoop& loop, const std::vector<llm::Message>& history,
                                                 const agent::ExecutionPlan& plan, OptionalEventSender event_tx,
                                                 std::optional<std::string> session_id,
                                                 rt::CancellationToken cancel_token);

}  // namespace zelvor::core::planning
