// core/agent/loop — AgentLoop: runs one prompt of an agent to its AgentResult.
// Owns: the main loop (style and system prompt, start events, the once-per-run turn context, LLM
//       turns, tool turns, continuation, completion), the LLM turn with its circuit breaker and
//       streaming fallback, auto-compaction after a turn, and the turn-context preparation.
//       The tool-call pipeline (tool_*.cc, parallel_tool_runtime.cc, tool_pipeline.h) is the default
//       ToolTurnRunner.
// Not here: the session that builds a loop per run.
// Uses: core/llm, core/tools, core/context, core/memory, core/hooks, core/security, core/agent (events).
//
//     AgentLoop loop{config, tool_context, client, executor};
//     Result<AgentResult> r = co_await loop.execute_loop(history, "fix the test", session_id, tx, token,
//                                                        std::nullopt, true);
//
// A fresh loop is built for every run; a run is one task and its loop state has a single owner.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "base/rt/broadcast.h"
#include "base/rt/cancellation_token.h"
#include "base/rt/channel.h"
#include "base/rt/spawn.h"
#include "base/rt/task.h"
#include "core/agent/events.h"
#include "core/agent/loop/config.h"
#include "core/agent/loop/execution_state.h"
#include "core/agent/loop/tool_pipeline.h"
#include "core/confirmation/safety_gate.h"
#include "core/context/assembler.h"
#include "core/context/context_item.h"
#include "core/context/prompts.h"
#include "core/hooks/events.h"
#include "core/hooks/engine.h"
#include "core/llm/client.h"
#include "core/tools/tool.h"

namespace zelvor::core::tools {
class ToolExecutor;
class RunEventRelay;
}
namespace zelvor::core::queue {
class SessionLaneQueue;
}

namespace zelvor::core::agent {

using EventSender = rt::Sender<AgentEvent>;
using OptionalEventSender = std::optional<EventSender>;

// Sends when there is a sender, waiting for room; a closed channel drops the event silently.
rt::Task<void> send_event(const OptionalEventSender& event_tx, AgentEvent event);

struct LlmTurnOutcome {
    llm::LlmResponse response;
    std::vector<llm::ToolCall> tool_calls;  // in answer order
    std::uint64_t turn = 0;
};

inline constexpr std::string_view kCancelledByUser = "Operation cancelled by user";
inline constexpr std::string_view kContinuationMessage =
    "The task is not yet complete. Continue working.\n"
    "\n"
    "Review what has been done so far and identify what still needs to be finished.\n"
    "Use tools to make progress \u2014 do not summarise or explain, just act.\n";
inline constexpr std::string_view kMcpSection =
    "## MCP Tools\n\nExternal MCP tools are available on demand when relevant to the current request.";

class AgentLoop;

// The task that turns one tool call's live output into tool_output_delta events. finish() waits until
// the chunks the call sent are delivered, so they all precede the call's tool_end; chunks sent later
// by a copy of the call's context that outlives the call are dropped. Dropped unfinished (the call
// was abandoned), it stops the task.
class ToolOutputForwarding {
public:
    ToolOutputForwarding(rt::JoinHandle<void> task, rt::CancellationToken done)
        : task_(std::move(task)), done_(std::move(done)) {}
    rt::Task<void> finish();

private:
    rt::JoinHandle<void> task_;
    rt::CancellationToken done_;
};

// Where a session's run leaves its messages when it does not complete (a limit, a failed model call,
// a cancel), so the session can keep what the run did. The loop call that ends the run (emit_end)
// fills it; plan steps and child runs, which end no session run, leave it alone.
class RunTranscript {
public:
    void keep(std::vector<llm::Message> messages);
    // The kept messages, once.
    std::optional<std::vector<llm::Message>> take();
    // The turns the run had completed (their answers in) when it was left.
    void keep_completed_turns(std::uint64_t turns);
    std::uint64_t completed_turns();

private:
    std::mutex mutex_;
    std::optional<std::vector<llm::Message>> messages_;
    std::uint64_t completed_turns_ = 0;
};

// Keeps the loop state's messages in a transcript when the loop is left without completing, also
// when its frame is abandoned; dismissed once the run completed.
class TranscriptKeeper {
public:
    TranscriptKeeper(RunTranscript* transcript, const ExecutionLoopState& state)
        : transcript_(transcript), state_(state) {}
    TranscriptKeeper(const TranscriptKeeper&) = delete;
    TranscriptKeeper& operator=(const TranscriptKeeper&) = delete;
    ~TranscriptKeeper() { keep(); }

    // Keeps the messages now (an error return) and disarms.
    void keep();
    void dismiss() { transcript_ = nullptr; }

private:
    RunTranscript* transcript_;
    const ExecutionLoopState& state_;
};

// What one delegated plan tool call gives back: the normalised tool result less its images.
struct DelegatedToolResult {
    std::string output;
    std::int32_t exit_code = 0;
    bool is_error = false;
    std::optional<nlohmann::json> metadata;
};

// The seam of the tool-call pipeline: carries every call of one answer, in answer order, to its
// tool-result message. An error ends the run (the calls after it are not run).
class ToolTurnRunner {
public:
    virtual ~ToolTurnRunner() = default;
    virtual rt::Task<base::Result<void>> execute_tool_turn(AgentLoop& loop, const std::vector<llm::ToolCall>& calls,
                                                           ExecutionLoopState& state,
                                                           const OptionalEventSender& event_tx,
                                                           const std::string& prompt,
                                                           const std::optional<std::string>& session_id,
                                                           rt::CancellationToken cancel_token) = 0;
};

// The tool-call pipeline as the loop's runner (the default): a parallel write batch, or each call in
// order through guards, gate, execution and completion. A cancelled run token ends the turn with
// "Operation cancelled by user".
class PipelineToolTurnRunner final : public ToolTurnRunner {
public:
    rt::Task<base::Result<void>> execute_tool_turn(AgentLoop& loop, const std::vector<llm::ToolCall>& calls,
                                                   ExecutionLoopState& state, const OptionalEventSender& event_tx,
                                                   const std::string& prompt,
                                                   const std::optional<std::string>& session_id,
                                                   rt::CancellationToken cancel_token) override;
};

class AgentLoop {
public:
    AgentConfig config;
    tools::ToolContext tool_context;
    std::shared_ptr<llm::LlmClient> llm_client;
    std::shared_ptr<tools::ToolExecutor> tool_executor;
    std::shared_ptr<queue::SessionLaneQueue> command_queue;
    // The session's agent-event bus, on which its lane queue publishes; forwarded into a run's channel.
    std::optional<rt::Broadcast<AgentEvent>> event_bus;
    std::shared_ptr<ToolTurnRunner> tool_turn_runner;  // absent: PipelineToolTurnRunner
    // Where approved calls are queued; absent: the lane queue above, if any, else every call runs directly.
    std::shared_ptr<ToolCommandQueue> tool_command_queue;
    // The run's token while the pipeline carries a tool turn: a confirmation request the turn makes is
    // withdrawn as soon as it fires.
    std::optional<rt::CancellationToken> tool_turn_token;
    // Set by a session for its run: where the run's messages are left when it does not complete.
    std::shared_ptr<RunTranscript> transcript;

    // ---- main loop -------------------------------------------------------------------------------
    rt::Task<base::Result<AgentResult>> execute_loop(std::vector<llm::Message> history, std::string prompt,
                                                     std::optional<std::string> session_id,
                                                     OptionalEventSender event_tx, rt::CancellationToken cancel_token,
                                                     std::optional<context::AgentStyle> style, bool emit_end);
    rt::Task<base::Result<AgentResult>> execute_loop_inner(std::optional<std::string> session_id,
                                                           std::vector<llm::Message> history, std::string prompt,
                                                           std::string effective_prompt, OptionalEventSender event_tx,
                                                           rt::CancellationToken cancel_token,
                                                           std::optional<context::AgentStyle> style, bool emit_end);
    rt::Task<base::Result<AgentResult>> execute_from_messages(std::vector<llm::Message> messages,
                                                              std::optional<std::string> session_id,
                                                              OptionalEventSender event_tx,
                                                              std::optional<rt::CancellationToken> cancel_token);

    // ---- LLM turn --------------------------------------------------------------------------------
    rt::Task<base::Result<LlmTurnOutcome>> execute_llm_turn(ExecutionLoopState& state,
                                                            std::optional<std::string> system_prompt,
                                                            const std::string& prompt,
                                                            const OptionalEventSender& event_tx,
                                                            rt::CancellationToken cancel_token,
                                                            const std::optional<std::string>& session_id);
    rt::Task<base::Result<llm::LlmResponse>> call_llm_with_circuit_breaker(
        const std::vector<llm::Message>& messages, const std::optional<std::string>& system_prompt,
        const OptionalEventSender& event_tx, rt::CancellationToken cancel_token, std::uint64_t turn,
        const std::optional<std::string>& session_id);
    rt::Task<base::Result<llm::LlmResponse>> call_llm(const std::vector<llm::Message>& messages,
                                                      const std::optional<std::string>& system_prompt,
                                                      const llm::ToolList& tools, const OptionalEventSender& event_tx,
                                                      rt::CancellationToken cancel_token);
    rt::Task<void> maybe_auto_compact(const llm::LlmResponse& response, ExecutionLoopState& state,
                                      const OptionalEventSender& event_tx,
                                      const std::optional<std::string>& session_id);
    static rt::Task<void> emit_error(const OptionalEventSender& event_tx, std::string message);
    void fire_on_error(std::string session_id, hooks::ErrorType type, std::string message,
                       nlohmann::json context) const;

    // ---- turn context ----------------------------------------------------------------------------
    // (turn prompt, augmented system prompt); never fails.
    rt::Task<std::pair<std::string, std::string>> prepare_turn_context(const std::optional<std::string>& session_id,
                                                                       const std::string& base_system_prompt,
                                                                       const std::string& prompt,
                                                                       std::uint64_t history_len,
                                                                       const OptionalEventSender& event_tx);
    rt::Task<std::vector<context::ContextResult>> resolve_prompt_context(const std::optional<std::string>& session_id,
                                                                         const std::string& prompt,
                                                                         const OptionalEventSender& event_tx);
    rt::Task<std::vector<context::ContextResult>> resolve_context(const std::string& prompt,
                                                                  const std::optional<std::string>& session_id);
    context::ContextAssembly assemble_context_results(std::vector<context::ContextResult> results) const;
    std::string build_augmented_system_prompt_with_base(const std::string& base,
                                                        const context::ContextAssembly& assembly) const;

    // ---- completion ------------------------------------------------------------------------------
    std::string system_prompt_for_style(context::AgentStyle style) const;
    bool inject_continuation_if_needed(ExecutionLoopState& state, std::uint64_t turn, std::string_view text) const;
    std::string sanitize_final_text(std::string_view text) const;
    void log_execution_completed(const ExecutionLoopState& state, std::uint64_t turn) const;
    void track_tool_result(std::string_view tool, const nlohmann::json& args, std::int32_t exit_code) const;

    // ---- tool-call pipeline ------------------------------------------------------------------------
    // All calls of one answer: one parallel write batch, or each call in order. An error (the
    // malformed-argument give-up) ends the run; the calls after it are dropped.
    rt::Task<base::Result<void>> execute_tool_turn(const std::vector<llm::ToolCall>& calls, ExecutionLoopState& state,
                                                   const OptionalEventSender& event_tx, const std::string& prompt,
                                                   const std::optional<std::string>& session_id);
    rt::Task<base::Result<void>> execute_sequential_tool_call(llm::ToolCall call, ExecutionLoopState& state,
                                                              const OptionalEventSender& event_tx,
                                                              const std::string& prompt,
                                                              const std::optional<std::string>& session_id);
    rt::Task<PreflightOutcome> handle_tool_preflight_guard(const llm::ToolCall& call, ExecutionLoopState& state,
                                                           const OptionalEventSender& event_tx);
    rt::Task<NormalizedToolResult> resolve_tool_gate_decision(const llm::ToolCall& call,
                                                              const std::optional<std::string>& session_id,
                                                              ExecutionLoopState& state,
                                                              const OptionalEventSender& event_tx);
    rt::Task<confirmation::ToolGateDecision> decide_tool_gate(const llm::ToolCall& call,
                                                              const std::optional<std::string>& session_id,
                                                              std::vector<std::string> recent_tools);
    rt::Task<std::optional<std::string>> fire_pre_tool_use(const llm::ToolCall& call,
                                                            const std::optional<std::string>& session_id,
                                                            std::vector<std::string> recent_tools);
    // The verdict handled: the call's result after a refusal, or nothing when it may run.
    rt::Task<std::optional<NormalizedToolResult>> apply_gate_decision(confirmation::ToolGateDecision decision,
                                                                      const std::string& tool_id,
                                                                      const std::string& tool_name,
                                                                      const nlohmann::json& args,
                                                                      const OptionalEventSender& event_tx);
    confirmation::ToolSafetyGate safety_gate() const;
    rt::Task<NormalizedToolResult> execute_approved_tool_call(const OptionalEventSender& event_tx,
                                                              const std::string& tool_id, const std::string& tool_name,
                                                              const nlohmann::json& args,
                                                              const std::optional<std::string>& session_id);
    rt::Task<base::Result<tools::ToolResult>> execute_tool_queued_or_direct_inner(const std::string& tool_name,
                                                                                   const nlohmann::json& args,
                                                                                   const tools::ToolContext& ctx);
    // Under AgentConfig.tool_timeout_ms when set: "Tool '{}' timed out after {}ms".
    rt::Task<base::Result<tools::ToolResult>> execute_tool_timed(const std::string& tool_name,
                                                                  const nlohmann::json& args,
                                                                  const tools::ToolContext& ctx);
    // A copy of the loop's context (with the inner-call gate); with an event sender, a fresh live-output
    // channel whose chunks a task forwards as tool_output_delta events; that task is the caller's to
    // finish (see ToolOutputForwarding).
    tools::ToolContext streaming_tool_context(const OptionalEventSender& event_tx, const std::string& tool_id,
                                              const std::string& tool_name,
                                              const std::optional<std::string>& session_id,
                                              std::optional<ToolOutputForwarding>& forwarding) const;
    // Points the events a call's tool reports (the delegation tools') at the run's channel through a
    // relay the caller closes when the call returns; null without a run channel.
    static std::shared_ptr<tools::RunEventRelay> relay_run_events(tools::ToolContext& ctx,
                                                                  const OptionalEventSender& event_tx);
    // A copy of the loop's context (with the inner-call gate) whose missing session id is filled in.
    tools::ToolContext tool_context_for_plan(const std::optional<std::string>& session_id) const;
    bool can_run_parallel_write_batch(const std::vector<llm::ToolCall>& calls) const;
    rt::Task<void> execute_parallel_write_batch(const std::vector<llm::ToolCall>& calls, ExecutionLoopState& state,
                                                const OptionalEventSender& event_tx);
    // One call of a delegation tool (task, parallel_task) that the plan executor makes for plan steps:
    // gate, timed run, tool_start/tool_end, whichever runner carries the loop's own calls. Never fails.
    rt::Task<DelegatedToolResult> execute_delegated_plan_tool(std::optional<std::string> session_id,
                                                              std::string tool_name, const nlohmann::json& args,
                                                              const OptionalEventSender& event_tx);

private:
    rt::Task<void> complete_tool_call(const llm::ToolCall& call, NormalizedToolResult result,
                                      std::chrono::steady_clock::time_point started, ExecutionLoopState& state,
                                      const OptionalEventSender& event_tx, const std::string& prompt,
                                      const std::optional<std::string>& session_id);
    rt::Task<void> remember_tool_result(const std::string& tool_name, const std::string& prompt,
                                        const std::string& shown_output, bool success,
                                        const OptionalEventSender& event_tx);
    tools::ToolContext gated_tool_context(const std::optional<std::string>& session_id) const;
    rt::Task<std::optional<hooks::HookResult>> fire_hook(hooks::HookEvent event) const;
    // Fires and waits for the hook, its outcome dropped; false when the token fired first.
    rt::Task<bool> fire_hook_unless_cancelled(hooks::HookEvent event, const rt::CancellationToken& cancel_token) const;
    // False when firing an event of this kind could reach no hook and no observer: its payload need
    // not even be built (fire_hook would answer as if there were no executor).
    bool wants_hook(hooks::HookEventType type) const {
        return config.hook_executor != nullptr && config.hook_executor->handles(type);
    }
    rt::Task<void> notify_turn_complete(const std::string& session_id, const std::string& prompt,
                                        const std::string& final_text);
};

// The unfinished-answer test of the continuation step.
bool looks_unfinished(std::string_view text);

// Mode, agent and description of agent_mode_changed for a style.
AgentModeChangedEvent mode_changed_event(context::AgentStyle style);

}  // namespace zelvor::core::agent
