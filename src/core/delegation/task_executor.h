// core/delegation — TaskExecutor: runs delegated child runs (a named sub-agent on one prompt, in a
// fresh loop with a tool executor of its own) in the foreground, in the background or several at
// once, and reports them on the session's event bus (subagent_start, the child's events,
// subagent_end).
// Uses: core/subagent (definitions), core/mcp (tools of connected servers), child_run.h.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/agent/event_sender.h"
#include "core/agent/loop/config.h"
#include "core/delegation/child_run.h"
#include "core/llm/client.h"
#include "core/subagent/registry.h"

namespace zelvor::core::mcp {
class McpManager;
}

namespace zelvor::core::delegation {

struct TaskParams {
    std::string agent;
    std::string description;
    std::string prompt;
    bool background = false;                   // read by the task tool only
    std::optional<std::uint64_t> max_steps;    // replaces the child's tool-round limit
};

struct TaskResult {
    std::string output;      // the final text, or "Task failed: {}"
    std::string session_id;  // the child session id; empty for records made up by execute_parallel
    std::string agent;
    std::string task_id;
    bool success = false;
};

// The session's sender of its AgentEvent bus; null: no events.
using EventBus = std::shared_ptr<tools::AgentEventSender>;

// One per session, shared by the two tools and the tasks they start; read only. Held only by
// std::shared_ptr (background and parallel runs keep it alive).
//
// `events` is where a child run is reported: subagent_start, each of the child's events as a
// subagent_progress named after it, then subagent_end, all before execute returns. `nesting` is the
// calling tool's depth among tools that call tools (ToolContext::nesting); the child's calls run one
// level deeper.
class TaskExecutor : public std::enable_shared_from_this<TaskExecutor> {
public:
    TaskExecutor(std::shared_ptr<llm::LlmClient> llm_client, std::shared_ptr<subagent::AgentRegistry> agent_registry,
                 std::string workspace, std::shared_ptr<mcp::McpManager> mcp_manager,
                 std::optional<agent::ChildRunContext> parent_context, ChildRunHost host = {});

    // One child run, awaited. Fails only for an unknown agent ("Unknown agent type: '{}'"), before
    // any event; a failed run is a result with success false.
    rt::Task<base::Result<TaskResult>> execute(TaskParams params, EventBus events, std::uint32_t nesting = 0) const;
    // Starts execute on a detached task and returns a fresh id ("task-{uuid}") at once; the outcome
    // is only logged when it fails and otherwise known through subagent_end. A background run outlives
    // the call that started it, so it reports on the session's bus only, never into a run.
    std::string execute_background(TaskParams params, EventBus events, std::uint32_t nesting = 0) const;
    // Every task at once; results in input order. Never fails.
    rt::Task<std::vector<TaskResult>> execute_parallel(std::vector<TaskParams> tasks, EventBus events,
                                                       std::uint32_t nesting = 0) const;

    const std::optional<agent::ChildRunContext>& parent_context() const { return parent_context_; }
    const std::string& workspace() const { return workspace_; }

private:
    std::shared_ptr<llm::LlmClient> llm_client_;
    std::shared_ptr<subagent::AgentRegistry> agent_registry_;
    std::string workspace_;
    std::shared_ptr<mcp::McpManager> mcp_manager_;
    std::optional<agent::ChildRunContext> parent_context_;
    ChildRunHost host_;
};

// The text the parent's model reads for one result, and whether the output was cut (above 4000
// bytes: the first 3000 and the last 800, on character boundaries).
std::pair<std::string, bool> format_task_result_for_context(const TaskResult& result);

}  // namespace zelvor::core::delegation
