// One answer's tool calls: the turn (batch or one by one), the sequential call with its preflight
// guards, and the completion of each call (telemetry, evidence, signature, post_tool_use, memory,
// tool_end and the tool-result message).
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/util/uuid.h"
#include "core/agent/loop/agent_loop.h"
#include "core/hooks/dispatch.h"
#include "core/memory/agent_memory.h"
#include "core/security/provider.h"
#include "core/telemetry/telemetry.h"

namespace zelvor::core::agent {

using base::Error;
using base::Result;
namespace log = base::log;

namespace {

constexpr std::string_view kTurnTarget = "zelvor_code_core::agent::tool_turn";
constexpr std::string_view kGuardTarget = "zelvor_code_core::agent::tool_guard_runtime";
constexpr std::string_view kMemoryTarget = "zelvor_code_core::agent::tool_memory_runtime";

// The arguments carry the client's marker of arguments it could not parse.
const std::string* parse_error_marker(const nlohmann::json& args) {
    // The marker can only sit in a JSON object, so any other kind of value has none.
    if (!args.is_object()) return nullptr;
    auto it = args.find("__parse_error");
    if (it == args.end() || !it->is_string()) return nullptr;
    // The pointer refers to the string inside args, so it may be used only while args is alive and
    // unchanged.
    return it->get_ptr<const std::string*>();
}

}  // namespace

// Wraps AgentLoop::execute_tool_turn with cancellation. Both ways out for a cancelled run, the
// check up front and the lost race, give the same kCancelledByUser error, so the caller need not
// tell them apart.
rt::Task<Result<void>> PipelineToolTurnRunner::execute_tool_turn(AgentLoop& loop,
                                                                 const std::vector<llm::ToolCall>& calls,
                                                                 ExecutionLoopState& state,
                                                                 const OptionalEventSender& event_tx,
                                                                 const std::string& prompt,
                                                                 const std::optional<std::string>& session_id,
                                                                 rt::CancellationToken cancel_token) {
    // A run cancelled before the turn starts must not start a tool, so the token is looked at
    // before the turn is created.
    if (cancel_token.is_cancelled()) co_return Error::cancelled(std::string(kCancelledByUser));
    // The loop gets its own copy here because the parameter is moved into the race below.
    loop.tool_turn_token = cancel_token;
    // The turn races the run's token: a cancelled run ends like a cancelled model call, also while a
    // call waits for its tool or for a human's answer.
    auto turn = loop.execute_tool_turn(calls, state, event_tx, prompt, session_id);
    // An empty optional means that the token won the race. A filled one holds the turn's own
    // result, which may itself be an error and is handed on as it is.
    std::optional<Result<void>> raced = co_await rt::unless_cancelled(std::move(turn), std::move(cancel_token));
    if (!raced) co_return Error::cancelled(std::string(kCancelledByUser));
    co_return std::move(*raced);
}

// Chooses between the two ways to run the calls. The batch path reports no error of its own, while
// the sequential path stops at the first call whose result is an error.
rt::Task<Result<void>> AgentLoop::execute_tool_turn(const std::vector<llm::ToolCall>& calls, ExecutionLoopState& state,
                                                    const OptionalEventSender& event_tx, const std::string& prompt,
                                                    const std::optional<std::string>& session_id) {
    if (can_run_parallel_write_batch(calls)) {
        co_await execute_parallel_write_batch(calls, state, event_tx);
        co_return Result<void>();
    }
    for (const auto& call : calls) {
        // Calls run strictly in the order of the list. A call refused by the preflight guard but
        // marked handled comes back as success, so the loop goes on; an error comes back only when
        // the guard reports failed.
        Result<void> done = co_await execute_sequential_tool_call(call, state, event_tx, prompt, session_id);
        if (!done) co_return done;  // the calls after it are dropped
    }
    co_return Result<void>();
}

// Takes one call through guard, gate and completion. The call is taken by value, so the coroutine
// owns it across its suspensions. A tool that fails is not an error here: its failure travels in
// the NormalizedToolResult to complete_tool_call.
rt::Task<Result<void>> AgentLoop::execute_sequential_tool_call(llm::ToolCall call, ExecutionLoopState& state,
                                                               const OptionalEventSender& event_tx,
                                                               const std::string& prompt,
                                                               const std::optional<std::string>& session_id) {
    // Counted before the guard runs, so a duplicate or malformed call that never reaches its tool
    // counts as well.
    ++state.tool_calls_count;
    // The clock starts ahead of the guard and the gate, so the duration reported later includes
    // all the time spent in resolve_tool_gate_decision.
    const auto started = std::chrono::steady_clock::now();
    log::info(kTurnTarget, "Tool execution started", {{"tool_name", call.name}, {"tool_id", call.id}});

    PreflightOutcome preflight = co_await handle_tool_preflight_guard(call, state, event_tx);
    // The guard has already put a tool result for this call into the messages; going on to
    // completion would add a second one.
    if (preflight.kind == PreflightOutcome::Kind::handled) co_return Result<void>();
    if (preflight.kind == PreflightOutcome::Kind::failed) co_return Error(std::move(preflight.error));

    NormalizedToolResult result = co_await resolve_tool_gate_decision(call, session_id, state, event_tx);
    co_await complete_tool_call(call, std::move(result), started, state, event_tx, prompt, session_id);
    co_return Result<void>();
}

// Checks for a repeated call first, then for unreadable arguments. Either one ends the call here,
// so complete_tool_call is skipped, and with it telemetry, the post_tool_use hook and memory.
rt::Task<PreflightOutcome> AgentLoop::handle_tool_preflight_guard(const llm::ToolCall& call, ExecutionLoopState& state,
                                                                  const OptionalEventSender& event_tx) {
    const std::uint32_t threshold = config.duplicate_tool_call_threshold;
    if (std::optional<DuplicateCall> duplicate = state.duplicate_tool_call(call.name, call.args, threshold)) {
        log::warn(kGuardTarget, "Duplicate tool call threshold exceeded",
                  {{"tool_name", call.name}, {"duplicate_count", duplicate->count}, {"threshold", threshold}});
        // The event takes a copy of the message, because the text is moved into the tool result
        // two lines down.
        AgentEvent event = ErrorEvent{duplicate->message};
        co_await send_event(event_tx, std::move(event));
        // The model's call must be answered under its own id even though no tool ran; the last
        // argument marks the answer as an error.
        state.messages.push_back(llm::Message::tool_result(call.id, std::move(duplicate->message), true));
        co_return PreflightOutcome{PreflightOutcome::Kind::handled, {}};
    }
    if (const std::string* parse_error = parse_error_marker(call.args)) {
        ParseErrorOutcome recorded = state.record_parse_error(*parse_error, config.max_parse_retries);
        log::warn(kGuardTarget, "Malformed tool arguments from LLM",
                  {{"tool", call.name},
                   {"parse_error_count", recorded.count},
                   {"max_parse_retries", config.max_parse_retries}});
        AgentEvent ended = ToolEndEvent{call.id, call.name, recorded.message, 1, std::nullopt};
        co_await send_event(event_tx, std::move(ended));
        // Pushed before the decision to give up, so the call has its answer in the history on both
        // paths. On the first path the model sees the message and can send the call again.
        state.messages.push_back(llm::Message::tool_result(call.id, recorded.message, true));
        if (!recorded.give_up) co_return PreflightOutcome{PreflightOutcome::Kind::handled, {}};
        log::error(kGuardTarget, "{}", *recorded.give_up);
        // The text is still needed after this event, so it is moved only in the return below, from
        // where it becomes the error that ends the turn.
        co_await emit_error(event_tx, *recorded.give_up);
        co_return PreflightOutcome{PreflightOutcome::Kind::failed, std::move(*recorded.give_up)};
    }
    // Only a call that passes both checks gets here and ends the run of parse errors, so malformed
    // calls add up towards the limit only while no good call comes between them. A duplicate
    // returns earlier, before this reset.
    state.consecutive_parse_errors = 0;
    co_return PreflightOutcome{};
}

// Publishes one finished call. The sanitized text is made once and shared by the hook, memory, the
// event and the message, so all four see the same output. The tool result message comes last and
// takes over the text and the images.
rt::Task<void> AgentLoop::complete_tool_call(const llm::ToolCall& call, NormalizedToolResult result,
                                             std::chrono::steady_clock::time_point started, ExecutionLoopState& state,
                                             const OptionalEventSender& event_tx, const std::string& prompt,
                                             const std::optional<std::string>& session_id) {
    // Measured before anything else, so the time spent on the hook, memory and events below is not
    // charged to the tool.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    telemetry::record_tool_result(result.exit_code, elapsed);
    collect_verification_report(state.verification_reports, result.metadata);
    std::string shown = sanitize_final_text(result.output);
    state.remember_tool_signature(call.name, call.args, result.is_error);
    hooks::fire_post_tool_use(config.hook_executor, session_id, call, shown, result.exit_code, elapsed);
    // Success for memory is decided by exit code 0, whereas the signature and the message use
    // is_error. The wait here also means that a MemoryStoredEvent goes out before this call's
    // ToolEndEvent.
    if (config.memory) co_await remember_tool_result(call.name, prompt, shown, result.exit_code == 0, event_tx);
    // The output and the metadata are copied into the event, since shown is used once more below.
    AgentEvent ended = ToolEndEvent{call.id, call.name, shown, result.exit_code, result.metadata};
    co_await send_event(event_tx, std::move(ended));
    push_tool_result_message(state, call.id, std::move(shown), result.is_error, std::move(result.images));
}

// Stores the outcome of one call under the run's prompt. The caller must have checked
// config.memory, which is dereferenced here without a test.
rt::Task<void> AgentLoop::remember_tool_result(const std::string& tool_name, const std::string& prompt,
                                               const std::string& shown_output, bool success,
                                               const OptionalEventSender& event_tx) {
    std::vector<std::string> tools{tool_name};
    Result<void> stored;
    if (success) {
        stored = co_await config.memory->remember_success(prompt, tools, shown_output);
    } else {
        stored = co_await config.memory->remember_failure(prompt, shown_output, tools);
    }
    if (!stored) {
        // A failed store is only logged: the tool has already run, and its result must still reach
        // the model.
        log::warn(kMemoryTarget, "Failed to store memory after tool execution: {}", stored.error().message());
        co_return;
    }
    // With nobody listening the memory is stored all the same; only the announcement is left out.
    if (!event_tx) co_return;
    MemoryStoredEvent stored_event;
    stored_event.memory_id = base::util::new_uuid_v4();
    stored_event.memory_type = success ? "success" : "failure";
    stored_event.importance = success ? 0.8f : 0.9f;
    stored_event.tags = {success ? "success" : "failure", tool_name};
    AgentEvent event = std::move(stored_event);
    co_await send_event(event_tx, std::move(event));
}

}  // namespace zelvor::core::agent
