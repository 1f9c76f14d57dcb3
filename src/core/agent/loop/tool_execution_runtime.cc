// From an approved call to its normalised result: the streaming context, the lane queue or the
// direct run under the tool time limit; the gate's verdict and its handling; delegated plan tools.
#include <chrono>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/rt/channel.h"
#include "base/rt/join_set.h"
#include "base/rt/spawn.h"
#include "base/rt/time.h"
#include "base/util/utf8.h"
#include "base/util/uuid.h"
#include "core/agent/event_sender.h"
#include "core/agent/loop/agent_loop.h"
#include "core/confirmation/tool_confirmation.h"
#include "core/security/provider.h"
#include "core/tools/executor.h"

namespace zelvor::core::agent {

using base::Error;
using base::Result;
namespace log = base::log;

namespace {

// Takes a tool call through its verdict and its execution. A hook and the safety gate produce a
// decision, apply_gate_decision turns it into a refusal or an empty optional meaning go ahead, and
// an approved call runs on a lane queue or directly. Contexts are built in layers: the gated copy
// first, then the output stream or session id, then the event relay. A spawned task forwards live
// output and is joined before the result is returned. Delegated plan tools pass the same gate
// without the hook, then run directly and without a live stream.
constexpr std::string_view kGateTarget = "zelvor_code_core::agent::tool_gate_runtime";
constexpr std::string_view kExecutionTarget = "zelvor_code_core::agent::tool_execution_runtime";

// The step shared by both loops of forward_tool_output. The sender, the names and the redactor are
// borrowed from that task's frame, which awaits this call; the chunk is owned, so its text can be
// moved out.
rt::Task<void> send_output_delta(const EventSender& event_tx, const std::string& tool_id, const std::string& tool_name,
                                 tools::ToolStreamEvent chunk, std::optional<security::StreamRedactor>& redactor) {
    // Expects an output delta: std::get throws if the chunk holds another alternative, so a new
    // kind of stream event needs its own handling here.
    auto& delta = std::get<tools::ToolStreamEvent::OutputDelta>(chunk.event);
    // The redactor takes the whole chunk but may return less than it was given; what it holds
    // comes out with a later push or with finish.
    std::string text = redactor ? redactor->push(delta.text) : std::move(delta.text);
    // An empty text from the redactor can mean that everything was held back, so no event is sent.
    // Without a redactor an empty chunk still goes out as an event.
    if (redactor && text.empty()) co_return;
    AgentEvent event = ToolOutputDeltaEvent{tool_id, tool_name, std::move(text)};
    (void)co_await event_tx.send(std::move(event));
}

// Turns each chunk of a call's live output into one tool_output_delta of the run; ends when every
// copy of the stream sender is gone, or once `done` fires and the chunks already sent are delivered.
// A closed run channel only drops the events. With a security provider the output goes out redacted,
// held back only where a value might run on into the next chunk, and what is held goes out when the
// output ends.
rt::Task<void> forward_tool_output(rt::Receiver<tools::ToolStreamEvent> chunks, EventSender event_tx,
                                   std::string tool_id, std::string tool_name, rt::CancellationToken done,
                                   std::shared_ptr<security::SecurityProvider> provider) {
    std::optional<security::StreamRedactor> redactor;
    if (provider) redactor.emplace(std::move(provider));
    while (true) {
        auto receiving = chunks.recv();
        std::optional<std::optional<tools::ToolStreamEvent>> chunk =
            co_await rt::unless_cancelled(std::move(receiving), done);
        if (!chunk || !*chunk) break;  // `done` fired, or every sender is gone
        co_await send_output_delta(event_tx, tool_id, tool_name, std::move(**chunk), redactor);
    }
    // Collects what was already queued when `done` fired, without waiting. A copy of the stream
    // sender may still be held elsewhere, so waiting for the channel to close could hang the call.
    while (true) {
        base::Result<tools::ToolStreamEvent> queued = chunks.try_recv();
        // Empty and closed both arrive as an error, and either one ends the drain.
        if (!queued) break;
        co_await send_output_delta(event_tx, tool_id, tool_name, std::move(*queued), redactor);
    }
    if (!redactor) co_return;
    // Both ways out of the first loop lead here, so the held tail is sent after a cancel just as
    // after a closed channel.
    std::string rest = redactor->finish();
    if (rest.empty()) co_return;
    AgentEvent event = ToolOutputDeltaEvent{tool_id, tool_name, std::move(rest)};
    (void)co_await event_tx.send(std::move(event));
}

// Keeps the executor's own result apart from the deadline's time-out error.
struct Executed {
    Result<tools::ToolResult> result;
};

// A tool that reports a time-out of its own comes back as a successful Executed with that error
// inside, so execute_tool_timed passes it on unchanged. The name, arguments and context are
// references and must outlive this task.
rt::Task<Executed> execute_wrapped(std::shared_ptr<tools::ToolExecutor> executor, const std::string& tool_name,
                                   const nlohmann::json& args, const tools::ToolContext& ctx) {
    Result<tools::ToolResult> result = co_await executor->execute_with_context(tool_name, args, ctx);
    co_return Executed{std::move(result)};
}

}  // namespace

// ---- contexts ----------------------------------------------------------------------------------------

tools::ToolContext AgentLoop::gated_tool_context(const std::optional<std::string>& session_id) const {
    // Each call works on its own copy, so the stream, relay and session id set later do not reach
    // the loop's shared context.
    tools::ToolContext ctx = tool_context;
    // A gate that is already set stays. A new one gets the same permissions, skills, confirmation
    // and hooks as this loop, so calls a tool makes from inside are judged by the same settings.
    if (!ctx.call_gate) {
        ctx.call_gate = std::make_shared<PipelineCallGate>(PipelineCallGate::Parts{
            config.permission_checker, config.skill_registry, config.confirmation_manager, config.hook_executor,
            session_id, base::util::decode_utf8_lossy(tool_context.workspace.string())});
    }
    return ctx;
}

tools::ToolContext AgentLoop::streaming_tool_context(const OptionalEventSender& event_tx, const std::string& tool_id,
                                                     const std::string& tool_name,
                                                     const std::optional<std::string>& session_id,
                                                     std::optional<ToolOutputForwarding>& forwarding) const {
    tools::ToolContext ctx = gated_tool_context(session_id);
    // With no run channel nobody would read the chunks: no task is started and forwarding stays
    // empty, which callers must test before finishing it.
    if (!event_tx) return ctx;
    auto [chunks_tx, chunks_rx] = rt::channel<tools::ToolStreamEvent>(tools::kToolStreamCapacity);
    ctx.stream_tx = std::move(chunks_tx);
    // Both copies of the token share one state: the task waits on one, and ToolOutputForwarding
    // cancels through the other.
    rt::CancellationToken done;
    // The task outlives this method, so it takes the sender, the id and the name by value rather
    // than by reference.
    auto forwarding_task = forward_tool_output(std::move(chunks_rx), *event_tx, tool_id, tool_name, done,
                                               config.security_provider);
    forwarding.emplace(rt::spawn(std::move(forwarding_task)), std::move(done));
    return ctx;
}

rt::Task<void> ToolOutputForwarding::finish() {
    // Cancel comes before the join: it ends the wait for further chunks even if some copy of the
    // stream sender is still held, and the join then waits until the queued chunks are delivered.
    // Joining first could wait for a sender that does not go away.
    done_.cancel();
    (void)co_await task_.join();
}

tools::ToolContext AgentLoop::tool_context_for_plan(const std::optional<std::string>& session_id) const {
    tools::ToolContext ctx = gated_tool_context(session_id);
    // A session id already in the context wins. The run's id fills an absent one, and an empty
    // text counts as no id.
    if (!ctx.session_id && session_id && !session_id->empty()) ctx = std::move(ctx).with_session_id(*session_id);
    return ctx;
}

// Changes the context in place and returns the relay, so the caller can close it once the call is
// over. It is null without a run channel. This has to happen before the call starts, since the
// call reports through the context it is given.
std::shared_ptr<tools::RunEventRelay> AgentLoop::relay_run_events(tools::ToolContext& ctx,
                                                                  const OptionalEventSender& event_tx) {
    if (!event_tx) return nullptr;
    auto relay = std::make_shared<tools::RunEventRelay>(*event_tx);
    if (ctx.agent_event_tx) {
        // The existing sender is wrapped, not dropped, so the session's own bus stays within reach
        // behind the relay.
        ctx.agent_event_tx = tools::with_run_relay(ctx.agent_event_tx, relay);
    } else {
        // A loop outside a session: no bus to fall back on, only the run.
        ctx.agent_event_tx = std::make_shared<tools::AgentEventSender>(
            tools::AgentEventSender{rt::Broadcast<AgentEvent>(1), relay});
    }
    return relay;
}

// ---- execution ---------------------------------------------------------------------------------------

rt::Task<Result<tools::ToolResult>> AgentLoop::execute_tool_timed(const std::string& tool_name,
                                                                   const nlohmann::json& args,
                                                                   const tools::ToolContext& ctx) {
    // A missing executor becomes an ordinary error result, which the caller normalises like a
    // failed tool, instead of a null dereference below.
    if (!tool_executor) co_return Error(fmt::format("No tool executor for tool '{}'", tool_name));
    // Without a configured limit the tool is awaited as it is, and its errors pass through
    // untouched.
    if (!config.tool_timeout_ms) co_return co_await tool_executor->execute_with_context(tool_name, args, ctx);
    const std::uint64_t limit_ms = *config.tool_timeout_ms;
    // A limit too large for the clock is cut to a century by with_timeout: no limit in practice.
    auto limit = std::chrono::duration<double, std::milli>(static_cast<double>(limit_ms));
    auto running = execute_wrapped(tool_executor, tool_name, args, ctx);
    auto limited = rt::with_timeout(limit, std::move(running));
    Result<Executed> executed = co_await std::move(limited);
    if (!executed) {
        // An error at this level comes from the deadline wrapper, as the tool's own errors sit
        // inside Executed. A limit of 5000 gives the text "timed out after 5000ms"; other wrapper
        // errors are returned as they are.
        if (executed.error().is_timed_out()) {
            co_return Error(fmt::format("Tool '{}' timed out after {}ms", tool_name, limit_ms));
        }
        co_return std::move(executed).error();
    }
    co_return std::move(executed->result);
}

// The fallback to a direct run is allowed up to the moment the queue accepts the command. After
// that each path returns from inside the branch, so the call cannot run twice.
rt::Task<Result<tools::ToolResult>> AgentLoop::execute_tool_queued_or_direct_inner(const std::string& tool_name,
                                                                                    const nlohmann::json& args,
                                                                                    const tools::ToolContext& ctx) {
    // A tool queue set on the loop is preferred; otherwise one is derived from the command queue.
    // If that gives null too, the call goes straight to the direct run.
    std::shared_ptr<ToolCommandQueue> queue = tool_command_queue ? tool_command_queue : lane_tool_queue(command_queue);
    if (queue) {
        // The context travels with the command, so a queued call streams its output and reports
        // its events through the same channels as a direct one.
        auto command = std::make_unique<ToolCommand>(tool_name, ctx, args, tool_executor, config.skill_registry);
        Result<queue::SessionOutcomeReceiver> submitted = co_await queue->submit_by_tool(tool_name, std::move(command));
        if (!submitted) {
            // Refused at the door: nothing of the call ran, so it runs here instead.
            log::warn(kExecutionTarget, "Queue execution failed for tool '{}', falling back to direct: {}", tool_name,
                      submitted.error().message());
        } else {
            // Accepted: the lane owns the call now. Whatever it reports is the call's outcome; running it
            // again here could repeat its side effects.
            Result<queue::SessionOutcome> answered = co_await submitted->recv();
            // The lane took the call but gave no answer, so it is unknown whether the tool ran.
            // That is reported as an error and not retried.
            if (!answered) {
                log::warn(kExecutionTarget, "Queue channel closed for tool '{}'", tool_name);
                co_return Error(fmt::format("Queue channel closed for tool '{}'", tool_name));
            }
            // The outer result covered the channel; this inner one is the lane's own report of a
            // failed call.
            if (!*answered) {
                log::warn(kExecutionTarget, "Queue execution failed for tool '{}': {}", tool_name,
                          answered->error().message());
                co_return std::move(*answered).error();
            }
            co_return tool_result_from_queue_answer(tool_name, **answered);
        }
    }
    // Reached with no queue or after a refused submission; the configured time limit is applied on
    // this direct run.
    co_return co_await execute_tool_timed(tool_name, args, ctx);
}

// Expects a call the gate has already let through. The order after the run is fixed: drop the
// stream sender, close the relay, finish the forwarder, then normalise the result.
rt::Task<NormalizedToolResult> AgentLoop::execute_approved_tool_call(const OptionalEventSender& event_tx,
                                                                     const std::string& tool_id,
                                                                     const std::string& tool_name,
                                                                     const nlohmann::json& args,
                                                                     const std::optional<std::string>& session_id) {
    std::optional<ToolOutputForwarding> forwarding;
    tools::ToolContext ctx = streaming_tool_context(event_tx, tool_id, tool_name, session_id, forwarding);
    // Set up before execution because the command or the executor works with the context as it
    // stands at that moment.
    std::shared_ptr<tools::RunEventRelay> relay = relay_run_events(ctx, event_tx);
    Result<tools::ToolResult> outcome = co_await execute_tool_queued_or_direct_inner(tool_name, args, ctx);
    ctx.stream_tx.reset();  // the call's own stream sender goes, so its forwarder can finish
    if (relay) relay->close();  // what the call started reports no more into this run
    // Every chunk of the call's live output reaches the run before the call's tool_end.
    if (forwarding) co_await forwarding->finish();
    // Success and failure both become a normalised result, so this method has no error path of its
    // own and a failed tool does not by itself end the run.
    NormalizedToolResult result = NormalizedToolResult::from_execution(std::move(outcome));
    // Tracks calls that got as far as execution; a refused call returns earlier, in
    // resolve_tool_gate_decision.
    track_tool_result(tool_name, args, result.exit_code);
    co_return result;
}

// ---- the gate ----------------------------------------------------------------------------------------

confirmation::ToolSafetyGate AgentLoop::safety_gate() const {
    // Built afresh for each use from plain pointers into config. The gate owns none of them, so it
    // must not outlive the loop or a replacement of those members.
    return confirmation::ToolSafetyGate(config.permission_checker.get(), config.skill_registry.get(),
                                        config.confirmation_manager.get(), tool_context.workspace);
}

// An empty optional means no objection, a text is the reason for a block. A run without a session
// sends the hook an empty session id.
rt::Task<std::optional<std::string>> AgentLoop::fire_pre_tool_use(const llm::ToolCall& call,
                                                                  const std::optional<std::string>& session_id,
                                                                  std::vector<std::string> recent_tools) {
    // The payload copies the call's arguments: built only for a hook that will see it.
    if (!config.hook_executor || !config.hook_executor->handles(hooks::HookEventType::pre_tool_use)) {
        co_return std::nullopt;
    }
    hooks::PreToolUseEvent payload;
    payload.session_id = session_id.value_or("");
    payload.tool = call.name;
    payload.args = call.args;
    payload.working_directory = base::util::decode_utf8_lossy(tool_context.workspace.string());
    payload.recent_tools = std::move(recent_tools);
    hooks::HookEvent event{std::move(payload)};
    hooks::HookResult result = co_await config.hook_executor->fire(event);
    // Only a block counts: modified data, retry, skip and escalation leave the call as it is.
    if (auto* block = std::get_if<hooks::HookResult::Block>(&result.value)) co_return std::move(block->reason);
    co_return std::nullopt;
}

rt::Task<confirmation::ToolGateDecision> AgentLoop::decide_tool_gate(const llm::ToolCall& call,
                                                                     const std::optional<std::string>& session_id,
                                                                     std::vector<std::string> recent_tools) {
    // The hook is asked first and its reason handed to the gate, so both end in one decision and
    // callers have a single verdict to apply.
    std::optional<std::string> block = co_await fire_pre_tool_use(call, session_id, std::move(recent_tools));
    confirmation::ToolSafetyGate gate = safety_gate();
    co_return co_await gate.decide(call.name, call.args, std::move(block));
}

// An empty optional means the call may run; a value is the refusal that takes the place of the
// tool's output. Callers must not execute the tool when they get one.
rt::Task<std::optional<NormalizedToolResult>> AgentLoop::apply_gate_decision(confirmation::ToolGateDecision decision,
                                                                             const std::string& tool_id,
                                                                             const std::string& tool_name,
                                                                             const nlohmann::json& args,
                                                                             const OptionalEventSender& event_tx) {
    if (auto* approved = std::get_if<confirmation::GateApproved>(&decision)) {
        log::info(kGateTarget, "Tool approved by safety gate",
                  {{"tool_name", tool_name}, {"gate_reason", confirmation::gate_reason(approved->approval)}});
        co_return std::nullopt;
    }
    if (auto* denied = std::get_if<confirmation::GateDenied>(&decision)) {
        log::info(kGateTarget, "Tool denied by safety gate",
                  {{"tool_name", tool_name}, {"gate_reason", confirmation::gate_reason(denied->kind)}});
        // The denial carries two texts: the reason goes to the run's listeners in the event, the
        // message becomes the call's result.
        AgentEvent event = PermissionDeniedEvent{tool_id, tool_name, args, denied->reason};
        co_await send_event(event_tx, std::move(event));
        co_return NormalizedToolResult::refusal(std::move(denied->message));
    }
    // The last of the three alternatives. A fourth kind of decision would make this std::get
    // throw, so it needs a branch of its own above.
    auto& required = std::get<confirmation::GateRequiresConfirmation>(decision);
    log::info(kGateTarget, "Tool requires HITL confirmation", {{"tool_name", tool_name}, {"permission", "ask"}});
    if (required.provider == nullptr) {
        // Only a provider's own verdict asks for confirmation; without one nobody could answer.
        co_return NormalizedToolResult::refusal(fmt::format("Tool '{}' confirmation failed: confirmation channel closed",
                                                            tool_name));
    }
    // The provider is borrowed for the length of the wait. The sender goes in as a pointer, null
    // when the run has no channel.
    confirmation::ToolConfirmationRuntime confirming(*required.provider, event_tx ? &*event_tx : nullptr);
    // The turn's token goes along so that the wait for an answer can end with the turn. A returned
    // text explains why the call may not run; an empty optional lets it through.
    std::optional<std::string> refusal = co_await confirming.resolve(tool_id, tool_name, args, required.timeout_ms,
                                                                     required.timeout_action, tool_turn_token);
    if (refusal) co_return NormalizedToolResult::refusal(std::move(*refusal));
    co_return std::nullopt;
}

// Carries one model-issued call from verdict to result. A refusal and a real outcome share a type,
// so the caller treats both alike.
rt::Task<NormalizedToolResult> AgentLoop::resolve_tool_gate_decision(const llm::ToolCall& call,
                                                                     const std::optional<std::string>& session_id,
                                                                     ExecutionLoopState& state,
                                                                     const OptionalEventSender& event_tx) {
    std::vector<std::string> recent;
    // The same test as in fire_pre_tool_use: when no hook would read the signatures, the list
    // stays empty and is not gathered.
    if (config.hook_executor && config.hook_executor->handles(hooks::HookEventType::pre_tool_use)) {
        recent = state.recent_tool_signatures();
    }
    confirmation::ToolGateDecision decision = co_await decide_tool_gate(call, session_id, std::move(recent));
    std::optional<NormalizedToolResult> refused =
        co_await apply_gate_decision(std::move(decision), call.id, call.name, call.args, event_tx);
    if (refused) co_return std::move(*refused);
    co_return co_await execute_approved_tool_call(event_tx, call.id, call.name, call.args, session_id);
}

// ---- delegated plan tools ----------------------------------------------------------------------------

rt::Task<DelegatedToolResult> AgentLoop::execute_delegated_plan_tool(std::optional<std::string> session_id,
                                                                     std::string tool_name, const nlohmann::json& args,
                                                                     const OptionalEventSender& event_tx) {
    // The call is given an id here, and the random part keeps two calls of the same tool apart: a
    // tool named read gets "plan-read-" followed by a fresh UUID.
    const std::string id = fmt::format("plan-{}-{}", tool_name, base::util::new_uuid_v4());
    // Sent before the gate decides, so a refused call also has a start event to match the end
    // event below.
    AgentEvent started = ToolStartEvent{id, tool_name};
    co_await send_event(event_tx, std::move(started));

    confirmation::ToolSafetyGate gate = safety_gate();
    // The empty block argument means no hook objection; on this path the hook is not asked.
    confirmation::ToolGateDecision decision = co_await gate.decide(tool_name, args, std::nullopt);
    std::optional<NormalizedToolResult> result =
        co_await apply_gate_decision(std::move(decision), id, tool_name, args, event_tx);
    // Empty means approved. Running the tool fills the same variable, so the code below finds a
    // result in either case.
    if (!result) {
        tools::ToolContext ctx = tool_context_for_plan(session_id);
        std::shared_ptr<tools::RunEventRelay> relay = relay_run_events(ctx, event_tx);
        Result<tools::ToolResult> outcome = co_await execute_tool_timed(tool_name, args, ctx);
        // Closed before the end event, so work the tool left behind does not report into the run
        // after the call has ended.
        if (relay) relay->close();
        result = NormalizedToolResult::from_execution(std::move(outcome));
    }

    // The event takes copies of the output and metadata, because both are moved into the returned
    // value afterwards; swapping the two steps would send empty fields.
    AgentEvent ended = ToolEndEvent{id, tool_name, result->output, result->exit_code, result->metadata};
    co_await send_event(event_tx, std::move(ended));
    co_return DelegatedToolResult{std::move(result->output), result->exit_code, result->is_error,
                                  std::move(result->metadata)};
}

}  // namespace zelvor::core::agent
