// One LLM turn: guards, turn events, generate hooks, the model call under the circuit breaker
// (streaming with a single non-streaming fallback when the stream could not be set up; a refusal by
// the provider ends the call at once), usage, the assistant message and auto-compaction.
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/rt/time.h"
#include "core/agent/loop/agent_loop.h"
#include "core/context/compaction.h"
#include "core/hooks/dispatch.h"
#include "core/llm/retry.h"
#include "core/security/provider.h"
#include "core/telemetry/telemetry.h"
#include "core/tools/selection.h"

namespace zelvor::core::agent {

using base::Error;
using base::Result;
namespace log = base::log;

namespace {

constexpr std::string_view kLlmTurnLog = "zelvor_code_core::agent::llm_turn";

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The low 32 bits of a count, as the hook payload carries it.
std::int32_t low32(std::uint64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

Error cancelled_by_user() { return Error::cancelled(std::string(kCancelledByUser)); }

// The message with the text of its text blocks redacted. Thinking blocks stay as they are: the
// provider checks them against their signatures when they are sent back.
llm::Message redacted_message(const security::SecurityProvider& provider, llm::Message message) {
    for (llm::ContentBlock& block : message.content) {
        if (auto* text = std::get_if<llm::TextBlock>(&block)) text->text = provider.sanitize_output(text->text);
    }
    return message;
}

// The next stream item, or nullopt inside when the stream ended; nullopt outside when the token fired.
rt::Task<std::optional<std::optional<llm::StreamEvent>>> next_item(llm::StreamReceiver& receiver,
                                                                  const rt::CancellationToken& cancel) {
    if (cancel.is_cancelled()) co_return std::nullopt;
    // An event already queued (or the end) is taken at once, without setting up a race with the token.
    base::Result<llm::StreamEvent> ready = receiver.try_recv();
    if (ready) co_return std::optional<llm::StreamEvent>(std::move(*ready));
    if (ready.error().kind() == base::ErrorKind::closed) co_return std::optional<llm::StreamEvent>();
    auto receiving = receiver.recv();
    co_return co_await rt::unless_cancelled(std::move(receiving), cancel);
}

}  // namespace

rt::Task<void> send_event(const OptionalEventSender& event_tx, AgentEvent event) {
    if (!event_tx) co_return;
    Result<void> sent = co_await event_tx->send(std::move(event));
    (void)sent;  // the receiver is gone: the event is dropped
}

namespace {

// Sends what `redactor` still holds, redacted, as one text delta.
rt::Task<void> send_held_text(security::StreamRedactor& redactor, const OptionalEventSender& event_tx) {
    std::string rest = redactor.finish();
    if (rest.empty()) co_return;
    AgentEvent held = TextDeltaEvent{std::move(rest)};
    co_await send_event(event_tx, std::move(held));
}

}  // namespace

rt::Task<void> AgentLoop::emit_error(const OptionalEventSender& event_tx, std::string message) {
    AgentEvent event = ErrorEvent{std::move(message)};
    co_await send_event(event_tx, std::move(event));
}

void AgentLoop::fire_on_error(std::string session_id, hooks::ErrorType type, std::string message,
                              nlohmann::json context) const {
    hooks::fire_on_error(config.hook_executor, std::move(session_id), type, std::move(message), std::move(context));
}

rt::Task<std::optional<hooks::HookResult>> AgentLoop::fire_hook(hooks::HookEvent event) const {
    if (!config.hook_executor) co_return std::nullopt;
    hooks::HookResult result = co_await config.hook_executor->fire(event);
    co_return result;
}

rt::Task<bool> AgentLoop::fire_hook_unless_cancelled(hooks::HookEvent event,
                                                     const rt::CancellationToken& cancel_token) const {
    auto firing = fire_hook(std::move(event));
    std::optional<std::optional<hooks::HookResult>> fired =
        co_await rt::unless_cancelled(std::move(firing), cancel_token);
    co_return fired.has_value();
}

rt::Task<Result<LlmTurnOutcome>> AgentLoop::execute_llm_turn(ExecutionLoopState& state,
                                                             std::optional<std::string> system_prompt,
                                                             const std::string& prompt,
                                                             const OptionalEventSender& event_tx,
                                                             rt::CancellationToken cancel_token,
                                                             const std::optional<std::string>& session_id) {
    const std::uint64_t turn = ++state.turn;
    const std::string session_text = session_id.value_or(std::string());

    // Guards: the time limit first, then the turn limit.
    if (auto timeout = state.check_execution_timeout(config.max_execution_time_ms)) {
        log::warn(kLlmTurnLog, "Execution timeout exceeded",
                  {{"elapsed_ms", state.elapsed_ms()},
                   {"max_time_ms", config.max_execution_time_ms.value_or(0)},
                   {"turns", turn == 0 ? std::uint64_t{0} : turn - 1}});
        co_await emit_error(event_tx, *timeout);
        co_return Error(*timeout);
    }
    if (auto limit = state.turn_limit_error(config.max_tool_rounds)) {
        co_await emit_error(event_tx, *limit);
        co_return Error(*limit);
    }

    AgentEvent started = TurnStartEvent{turn};
    co_await send_event(event_tx, std::move(started));
    log::info(kLlmTurnLog, "Agent turn started", {{"turn", turn}, {"max_turns", config.max_tool_rounds}});
    const bool streaming = event_tx.has_value();
    log::info(kLlmTurnLog, "LLM completion started", {{"zelvor.llm.streaming", streaming}});

    if (wants_hook(hooks::HookEventType::generate_start)) {
        hooks::GenerateStartEvent payload;
        payload.session_id = session_text;
        payload.prompt = prompt;
        payload.system_prompt = system_prompt;
        payload.available_tools.reserve(config.tools.size());
        for (const auto& tool : config.tools) payload.available_tools.push_back(tool.name);
        hooks::HookEvent event(std::move(payload));
        // No outcome changes the call; a cancel ends the wait for it (a harness's decision).
        if (!co_await fire_hook_unless_cancelled(std::move(event), cancel_token)) co_return cancelled_by_user();
    }

    const auto generation_started = std::chrono::steady_clock::now();
    Result<llm::LlmResponse> called = co_await call_llm_with_circuit_breaker(state.messages, system_prompt, event_tx,
                                                                             cancel_token, turn, session_id);
    if (!called) co_return std::move(called).error();
    llm::LlmResponse response = std::move(called).value();

    state.total_usage.prompt_tokens += response.usage.prompt_tokens;
    state.total_usage.completion_tokens += response.usage.completion_tokens;
    state.total_usage.total_tokens += response.usage.total_tokens;

    const std::uint64_t duration_ms = ms_since(generation_started);
    const std::string stop_reason = response.stop_reason.value_or("unknown");
    log::info(kLlmTurnLog, "LLM completion finished",
              {{"turn", turn},
               {"streaming", streaming},
               {"prompt_tokens", response.usage.prompt_tokens},
               {"completion_tokens", response.usage.completion_tokens},
               {"total_tokens", response.usage.total_tokens},
               {"stop_reason", stop_reason},
               {"duration_ms", duration_ms}});

    std::vector<llm::ToolCall> tool_calls = response.tool_calls();
    if (wants_hook(hooks::HookEventType::generate_end)) {
        hooks::GenerateEndEvent payload;
        payload.session_id = session_text;
        payload.prompt = prompt;
        payload.response_text = response.text();
        payload.tool_calls.reserve(tool_calls.size());
        for (const auto& call : tool_calls) payload.tool_calls.push_back(hooks::ToolCallInfo{call.name, call.args});
        payload.usage.prompt_tokens = low32(response.usage.prompt_tokens);
        payload.usage.completion_tokens = low32(response.usage.completion_tokens);
        payload.usage.total_tokens = low32(response.usage.total_tokens);
        payload.duration_ms = duration_ms;
        hooks::HookEvent event(std::move(payload));
        if (!co_await fire_hook_unless_cancelled(std::move(event), cancel_token)) co_return cancelled_by_user();
    }
    telemetry::record_llm_usage(response.usage.prompt_tokens, response.usage.completion_tokens,
                                response.usage.total_tokens,
                                response.stop_reason ? std::optional<std::string_view>(*response.stop_reason)
                                                     : std::nullopt);
    log::info(kLlmTurnLog, "Turn token usage", {{"turn", turn}, {"zelvor.llm.total_tokens", response.usage.total_tokens}});

    // The history keeps the answer as the events showed it: redacted.
    state.messages.push_back(config.security_provider ? redacted_message(*config.security_provider, response.message)
                                                      : response.message);
    ++state.answered_turns;

    AgentEvent ended = TurnEndEvent{turn, response.usage};
    co_await send_event(event_tx, std::move(ended));

    co_await maybe_auto_compact(response, state, event_tx, session_id);

    LlmTurnOutcome outcome;
    outcome.response = std::move(response);
    outcome.tool_calls = std::move(tool_calls);
    outcome.turn = turn;
    co_return outcome;
}

rt::Task<Result<llm::LlmResponse>> AgentLoop::call_llm_with_circuit_breaker(
    const std::vector<llm::Message>& messages, const std::optional<std::string>& system_prompt,
    const OptionalEventSender& event_tx, rt::CancellationToken cancel_token, std::uint64_t turn,
    const std::optional<std::string>& session_id) {
    const std::uint32_t threshold = std::max<std::uint32_t>(1, config.circuit_breaker_threshold);
    const bool streaming = event_tx.has_value();
    std::uint32_t attempt = 0;
    while (true) {
        ++attempt;
        llm::ToolList tools = tools::select_tool_list_for_messages(config.tools, messages);
        Result<llm::LlmResponse> result = co_await call_llm(messages, system_prompt, tools, event_tx, cancel_token);
        if (result) co_return result;
        Error failure = std::move(result).error();
        if (cancel_token.is_cancelled()) co_return failure;
        // A request the provider refused is refused again: the call ends here, naming the answer.
        const std::optional<std::uint16_t> answered = llm::answered_status(failure);
        const bool refused = answered && llm::is_refusal_status(*answered);
        if (!refused && attempt < threshold && (attempt == 1 || !streaming)) {
            log::warn(kLlmTurnLog, "LLM call failed, will retry",
                      {{"turn", turn}, {"attempt", attempt}, {"threshold", threshold}, {"error", failure.message()}});
            co_await rt::sleep(std::chrono::milliseconds(100) * attempt);
            continue;
        }
        const std::string reason = refused ? llm::answered_message(failure).value_or(failure.message())
                                           : failure.message();
        std::string message =
            attempt == 1 ? fmt::format("LLM call failed: {}", reason)
                         : fmt::format("LLM circuit breaker triggered: failed after {} attempt(s): {}", attempt, reason);
        log::error(kLlmTurnLog, "{}", {{"turn", turn}, {"attempt", attempt}}, message);
        nlohmann::json context = {{"turn", turn}, {"attempt", attempt}};
        fire_on_error(session_id.value_or(std::string()), hooks::ErrorType::llm_failure, message, std::move(context));
        co_await emit_error(event_tx, message);
        co_return Error(std::move(message));
    }
}

rt::Task<Result<llm::LlmResponse>> AgentLoop::call_llm(const std::vector<llm::Message>& messages,
                                                       const std::optional<std::string>& system_prompt,
                                                       const llm::ToolList& tools, const OptionalEventSender& event_tx,
                                                       rt::CancellationToken cancel_token) {
    if (!event_tx) {
        Result<llm::LlmResponse> response = co_await llm_client->complete(messages, system_prompt, tools);
        if (!response) co_return std::move(response).error().context("LLM call failed");
        co_return response;
    }

    Result<llm::StreamReceiver> opened =
        co_await llm_client->complete_streaming(messages, system_prompt, tools, cancel_token);
    if (!opened) {
        if (cancel_token.is_cancelled()) co_return cancelled_by_user();
        // The fallback is for a stream that could not be set up. A server that answered the streamed
        // request with an error status gives a plain request the same answer.
        if (llm::answered_status(opened.error())) co_return std::move(opened).error();
        std::string setup_error = opened.error().message();
        log::warn(kLlmTurnLog, "LLM streaming setup failed; falling back to non-streaming completion",
                  {{"error", setup_error}});
        Result<llm::LlmResponse> fallback = co_await llm_client->complete(messages, system_prompt, tools);
        if (!fallback) {
            co_return std::move(fallback).error().context(fmt::format(
                "LLM streaming call failed ({}); non-streaming fallback also failed", setup_error));
        }
        co_return fallback;
    }

    llm::StreamReceiver receiver = std::move(opened).value();
    std::optional<llm::LlmResponse> final_response;
    std::optional<std::string> broke_off;  // why the stream failed, as the client reported it
    // With a security provider the answer's text goes out redacted, held back only where a value
    // might run on into the next delta; what is held goes out when the text ends (a tool call or
    // the end of the answer), never cut short by reasoning deltas in between.
    std::optional<security::StreamRedactor> redactor;
    if (config.security_provider) redactor.emplace(config.security_provider);
    while (true) {
        std::optional<std::optional<llm::StreamEvent>> item = co_await next_item(receiver, cancel_token);
        if (!item) {
            log::info(kLlmTurnLog, "\U0001F6D1 LLM streaming cancelled by CancellationToken");
            co_return cancelled_by_user();
        }
        if (!*item) break;  // the stream ended
        llm::StreamEvent& event = **item;
        auto* text = std::get_if<llm::StreamTextDelta>(&event);
        if (redactor && !text && !std::holds_alternative<llm::StreamReasoningDelta>(event)) {
            co_await send_held_text(*redactor, event_tx);
        }
        if (auto* done = std::get_if<llm::StreamDone>(&event)) {
            final_response = std::move(done->response);
            break;
        }
        if (auto* failed = std::get_if<llm::StreamFailed>(&event)) {
            broke_off = std::move(failed->message);
            break;
        }
        AgentEvent forwarded = TextDeltaEvent{};
        if (text) {
            if (redactor) {
                std::string shown = redactor->push(text->text);
                if (shown.empty()) continue;
                forwarded = TextDeltaEvent{std::move(shown)};
            } else {
                forwarded = TextDeltaEvent{std::move(text->text)};
            }
        } else if (auto* reasoning = std::get_if<llm::StreamReasoningDelta>(&event)) {
            forwarded = ReasoningDeltaEvent{std::move(reasoning->text)};
        } else if (auto* start = std::get_if<llm::StreamToolUseStart>(&event)) {
            forwarded = ToolStartEvent{std::move(start->id), std::move(start->name)};
        } else if (auto* input = std::get_if<llm::StreamToolUseInputDelta>(&event)) {
            forwarded = ToolInputDeltaEvent{std::move(input->text)};
        }
        co_await send_event(event_tx, std::move(forwarded));
    }
    // A stream that ended without Done: what was held goes out all the same.
    if (redactor) co_await send_held_text(*redactor, event_tx);
    if (!final_response) {
        // The client's reader also watches the token and closes the stream when it fires, so an end
        // without Done can be the cancellation itself: report it as one.
        if (cancel_token.is_cancelled()) {
            log::info(kLlmTurnLog, "\U0001F6D1 LLM streaming cancelled by CancellationToken");
            co_return cancelled_by_user();
        }
        // The provider's own reason goes with the text, so the caller learns why, not only that.
        if (broke_off) co_return Error(fmt::format("Stream ended without final response: {}", *broke_off));
        co_return Error("Stream ended without final response");
    }
    co_return std::move(*final_response);
}

rt::Task<void> AgentLoop::maybe_auto_compact(const llm::LlmResponse& response, ExecutionLoopState& state,
                                             const OptionalEventSender& event_tx,
                                             const std::optional<std::string>& session_id) {
    if (!config.auto_compact || config.max_context_tokens == 0) co_return;
    const float ratio =
        static_cast<float>(response.usage.prompt_tokens) / static_cast<float>(config.max_context_tokens);
    if (!(ratio >= config.auto_compact_threshold)) co_return;  // NaN does not trigger

    const std::uint64_t before = state.messages.size();
    log::info(kLlmTurnLog, "Auto-compact triggered",
              {{"used_tokens", response.usage.prompt_tokens},
               {"max_tokens", config.max_context_tokens},
               {"percent", static_cast<double>(ratio)},
               {"threshold", static_cast<double>(config.auto_compact_threshold)}});
    if (auto pruned = context::prune_tool_outputs(state.messages)) {
        state.messages = std::move(*pruned);
        log::info(kLlmTurnLog, "Tool output pruning applied");
    }
    const std::string session_text = session_id.value_or(std::string());
    // The summary is the model's text: redacted like its answers before it joins the history.
    std::function<std::string(std::string_view)> redact;
    if (config.security_provider) {
        redact = [provider = config.security_provider](std::string_view text) { return provider->sanitize_output(text); };
    }
    Result<std::optional<std::vector<llm::Message>>> compacted =
        co_await context::compact_messages(session_text, state.messages, llm_client, std::move(redact));
    if (compacted && *compacted) {
        state.messages = std::move(**compacted);
        state.relocate_prompt(before);
    }
    // A failed summary leaves the history as pruning left it.

    AgentEvent event = ContextCompactedEvent{session_text, before, state.messages.size(), ratio};
    co_await send_event(event_tx, std::move(event));
}

}  // namespace zelvor::core::agent
