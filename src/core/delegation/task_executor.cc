/*
 * Runs delegated tasks as child agent runs, one at a time, in the background or side by side, and
 * formats a result for the parent's context. All three ways go through execute, which looks up the
 * agent, builds a separate tool executor, layers the configuration and runs the loop between a
 * start and an end event. A child run that fails still gives a TaskResult, with success false;
 * execute returns an Error only for an unknown agent type. The background and parallel paths use
 * shared_from_this, so the TaskExecutor must be owned by a shared_ptr.
 */
#include "core/delegation/task_executor.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/rt/join_set.h"
#include "base/rt/spawn.h"
#include "base/util/uuid.h"
#include "core/mcp/manager.h"
#include "core/mcp/tool_wrapper.h"
#include "core/tools/executor.h"

namespace zelvor::core::delegation {

using base::Result;

namespace {

constexpr std::string_view kLogTarget = "zelvor_code_core::tools::task";
constexpr std::uint64_t kChildMaxArtifacts = 256;
constexpr std::uint64_t kChildMaxArtifactBytes = 16 * 1024 * 1024;
// Head and tail keep 3800 bytes together, less than the 4000 above which output is cut, so the two
// never overlap. At 4001 bytes the tail starts at 3201 and 201 bytes are left out.
constexpr std::size_t kHeadBytes = 3000;
constexpr std::size_t kTailBytes = 800;
constexpr std::size_t kWholeOutputBytes = 4000;

std::string new_task_id() { return "task-" + base::util::new_uuid_v4(); }

rt::Task<void> publish(const EventBus& events, agent::AgentEvent event) {
    if (events) co_await tools::report(*events, std::move(event));
}

// Nobody awaits this result. Listeners learn the outcome from the end event that execute
// publishes; an Error comes before any event, so it is logged here.
rt::Task<void> run_in_background(std::shared_ptr<const TaskExecutor> executor, TaskParams params, EventBus events,
                                 std::string background_id, std::uint32_t nesting) {
    Result<TaskResult> result = co_await executor->execute(std::move(params), std::move(events), nesting);
    if (!result) base::log::error(kLogTarget, "Background task {} failed: {}", background_id, result.error().message());
}

using IndexedResult = std::pair<std::size_t, TaskResult>;

// Returns the index with the result, because parallel runs finish in any order. An Error is turned
// into a failed result, so that the task keeps its place in the list.
rt::Task<IndexedResult> run_indexed(std::shared_ptr<const TaskExecutor> executor, std::size_t index,
                                    TaskParams params, EventBus events, std::uint32_t nesting) {
    std::string agent = params.agent;
    Result<TaskResult> result = co_await executor->execute(std::move(params), std::move(events), nesting);
    if (result) co_return IndexedResult{index, std::move(*result)};
    // The run never started, so its session id stays empty and the task id is a fresh one.
    TaskResult failed{fmt::format("Task failed: {}", result.error().message()), "", std::move(agent), new_task_id(),
                      false};
    co_return IndexedResult{index, std::move(failed)};
}

// UTF-8 continuation bytes have the bits 10xxxxxx. The second byte of é, 0xA9, masks to 0x80 and
// counts as one; the letter A, 0x41, masks to 0x40 and does not.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

TaskExecutor::TaskExecutor(std::shared_ptr<llm::LlmClient> llm_client,
                           std::shared_ptr<subagent::AgentRegistry> agent_registry, std::string workspace,
                           std::shared_ptr<mcp::McpManager> mcp_manager,
                           std::optional<agent::ChildRunContext> parent_context, ChildRunHost host)
    : llm_client_(std::move(llm_client)),
      agent_registry_(std::move(agent_registry)),
      workspace_(std::move(workspace)),
      mcp_manager_(std::move(mcp_manager)),
      parent_context_(std::move(parent_context)),
      host_(std::move(host)) {}

rt::Task<Result<TaskResult>> TaskExecutor::execute(TaskParams params, EventBus events, std::uint32_t nesting) const {
    const std::string task_id = new_task_id();
    const std::string session_id = "task-run-" + task_id;
    std::optional<subagent::AgentDefinition> definition = agent_registry_->get(params.agent);
    // Checked before the start event is published, so an unknown agent leaves no start without an
    // end.
    if (!definition) co_return base::Error(fmt::format("Unknown agent type: '{}'", params.agent));

    agent::AgentEvent started =
        agent::SubagentStartEvent{task_id, session_id, std::string(), params.agent, params.description};
    co_await publish(events, std::move(started));

    // The child's own executor: the core builtins, batch and program, never the delegation tools.
    std::shared_ptr<tools::ToolExecutor> child_executor =
        tools::ToolExecutor::new_with_options(workspace_, std::nullopt, kChildMaxArtifacts, kChildMaxArtifactBytes);
    if (mcp_manager_) {
        std::vector<std::pair<std::string, mcp::McpTool>> listed = co_await mcp_manager_->get_all_tools();
        std::map<std::string, std::vector<mcp::McpTool>> by_server;
        // create_mcp_tools takes the tools of one server at a time, hence the grouping. The
        // ordered map registers servers by name, and within a server the listed order is kept.
        for (auto& [server, tool] : listed) by_server[server].push_back(std::move(tool));
        for (auto& [server, server_tools] : by_server) {
            for (auto& tool : mcp::create_mcp_tools(server, std::move(server_tools), mcp_manager_)) {
                child_executor->registry()->register_tool(std::move(tool));
            }
        }
    }

    agent::AgentConfig config = agent::AgentConfig::defaults();
    // Read only after the MCP tools are registered; taken earlier, the definitions would lack them
    // and the child's model would not be told of them.
    config.tools = child_executor->registry()->definitions();
    // The order sets precedence: defaults first, then the agent's definition, then the parent's
    // context. The task's own max_steps comes after them and so has the last word on the number of
    // tool rounds.
    definition->apply_to(config);
    if (parent_context_) parent_context_->apply_to(config);
    if (params.max_steps) config.max_tool_rounds = *params.max_steps;
    if (parent_context_) {
        apply_permission_ceiling(config, parent_context_->permission_checker, parent_context_->confirmation_manager);
    }

    agent::AgentLoop loop;
    loop.config = std::move(config);
    loop.tool_context = tools::ToolContext(workspace_).with_session_id(session_id);
    // Counts the depth of delegation: a task started at nesting 0 runs its child at 1.
    loop.tool_context.nesting = nesting + 1;
    loop.llm_client = child_model(host_, llm_client_);
    loop.tool_executor = child_executor;

    // events is copied, not moved, because the end event below still goes out through it.
    ChildEvents carried = ChildEvents::start(events, task_id, session_id);
    Result<agent::AgentResult> ran =
        co_await run_child(host_, loop, std::move(params.prompt), carried.take_sender(), session_id);
    // Waits for the relay to run dry, so the end event is published after the child's last
    // progress event.
    co_await carried.finish();

    TaskResult result;
    result.session_id = session_id;
    result.agent = params.agent;
    result.task_id = task_id;
    result.success = ran.has_value();
    result.output = ran ? std::move(ran->text) : fmt::format("Task failed: {}", ran.error().message());

    agent::AgentEvent ended = agent::SubagentEndEvent{task_id, session_id, params.agent, result.output, result.success};
    co_await publish(events, std::move(ended));
    co_return result;
}

std::string TaskExecutor::execute_background(TaskParams params, EventBus events, std::uint32_t nesting) const {
    std::string background_id = new_task_id();
    EventBus bus_only;
    // The background run gets the bus alone, with null for the other member, because it may go on
    // after the call that started it has ended.
    if (events) bus_only = std::make_shared<tools::AgentEventSender>(tools::AgentEventSender{events->bus, nullptr});
    // The shared pointer from shared_from_this keeps this object alive until the detached run is
    // over, even if its other owners let go.
    rt::spawn_detached(
        run_in_background(shared_from_this(), std::move(params), std::move(bus_only), background_id, nesting));
    return background_id;
}

rt::Task<std::vector<TaskResult>> TaskExecutor::execute_parallel(std::vector<TaskParams> tasks, EventBus events,
                                                                 std::uint32_t nesting) const {
    std::shared_ptr<const TaskExecutor> self = shared_from_this();
    rt::JoinSet<IndexedResult> running;
    // Every task is spawned before the first result is awaited. Each run gets its own copy of
    // events, while its parameters are moved out of tasks.
    for (std::size_t i = 0; i < tasks.size(); ++i) running.spawn(run_indexed(self, i, std::move(tasks[i]), events, nesting));

    std::vector<IndexedResult> collected;
    while (std::optional<Result<IndexedResult>> next = co_await running.join_next()) {
        if (*next) {
            collected.push_back(std::move(**next));
            continue;
        }
        const std::string why = next->error().message();
        base::log::error(kLogTarget, "Parallel task panicked: {}", why);
        TaskResult panicked{fmt::format("Task panicked: {}", why), "", "unknown", new_task_id(), false};
        // A task that died brings back no index, so it gets the largest one and sorts to the end:
        // if the second of three tasks dies, the order is first, third, panicked. The stable sort
        // keeps several such entries in the order they were joined.
        collected.emplace_back(std::numeric_limits<std::size_t>::max(), std::move(panicked));
    }
    std::stable_sort(collected.begin(), collected.end(),
                     [](const IndexedResult& a, const IndexedResult& b) { return a.first < b.first; });
    std::vector<TaskResult> results;
    results.reserve(collected.size());
    for (auto& [index, result] : collected) results.push_back(std::move(result));
    co_return results;
}

// Gives the text for the parent's context and a flag that is true when the output was shortened.
std::pair<std::string, bool> format_task_result_for_context(const TaskResult& result) {
    const std::string& output = result.output;
    const std::size_t total = output.size();
    std::string excerpt;
    bool truncated = false;
    // An output of exactly 4000 bytes still goes in whole.
    if (total > kWholeOutputBytes) {
        // Both cuts move outwards off the middle of a UTF-8 character, the head back and the tail
        // forward. With 5000 bytes of plain ASCII the cuts are at 3000 and 4200 and 1200 bytes are
        // omitted; if a two-byte character starts at 2999, the head ends there and 1201 are
        // omitted.
        std::size_t head = kHeadBytes;
        while (head > 0 && is_continuation_byte(output[head])) --head;
        std::size_t tail = total - kTailBytes;
        while (tail < total && is_continuation_byte(output[tail])) ++tail;
        const std::size_t omitted = tail > head ? tail - head : 0;
        excerpt = fmt::format("{}\n\n[{} bytes omitted from delegated task output]\n\n{}",
                              std::string_view(output).substr(0, head), omitted,
                              std::string_view(output).substr(tail));
        truncated = true;
    } else {
        excerpt = output;
    }
    const std::string artifact_id = "task-output:" + result.task_id;
    const std::string artifact_uri = fmt::format("zelvor://tasks/{}/runs/{}/output", result.session_id, result.task_id);
    std::string text = fmt::format("Task {}: {}\nAgent: {}\nSession: {}\nTask ID: {}\nArtifact ID: {}\nArtifact URI: {}\n",
                                   result.success ? "completed" : "failed", result.task_id, result.agent,
                                   result.session_id, result.task_id, artifact_id, artifact_uri);
    text += truncated ? "Output excerpt: truncated for parent context. Use the artifact URI or child run "
                        "session/events if exact omitted content is needed.\n"
                      : "Output:\n";
    text += excerpt;
    return {std::move(text), truncated};
}

}  // namespace zelvor::core::delegation
