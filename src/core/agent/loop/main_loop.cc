// The main loop of a run: style and system prompt, start events, the turn context once, then LLM
// turns and tool turns until an answer without tool calls completes the run.
#include <variant>

#include <fmt/format.h>

#include "base/log/log.h"
#include "core/agent/loop/agent_loop.h"
#include "core/agent/loop/call_here.h"
#include "core/agent/loop/queue_forwarder.h"
#include "core/context/context_provider.h"
#include "core/tools/executor.h"
#include "base/rt/join_set.h"
#include "base/rt/spawn.h"

namespace zelvor::core::agent {

using base::Error;
using base::Result;
namespace log = base::log;

// Two entry points feed one inner loop: execute_loop brings a prompt apart from the history, while
// execute_from_messages brings a list that already holds the user's message. The inner loop passes
// one ExecutionLoopState from turn to turn, so a tool turn's results are there for the next model
// turn. An error in a turn hands the state to RunTranscript through TranscriptKeeper. A completed
// run dismisses the keeper, tells the context providers and turns the state into the result.
// RunTranscript guards its fields with a mutex and gives its messages out once.
rt::Task<Result<AgentResult>> AgentLoop::execute_loop(std::vector<llm::Message> history, std::string prompt,
                                                      std::optional<std::string> session_id,
                                                      OptionalEventSender event_tx,
                                                      rt::CancellationToken cancel_token,
                                                      std::optional<context::AgentStyle> style, bool emit_end) {
    // Copied before prompt is moved away below. Both texts are equal on this route, so the inner
    // loop appends the prompt as one plain user message.
    std::string effective_prompt = prompt;
    co_return co_await execute_loop_inner(std::move(session_id), std::move(history), std::move(prompt),
                                          std::move(effective_prompt), std::move(event_tx), std::move(cancel_token),
                                          style, emit_end);
}

rt::Task<Result<AgentResult>> AgentLoop::execute_from_messages(std::vector<llm::Message> messages,
                                                               std::optional<std::string> session_id,
                                                               OptionalEventSender event_tx,
                                                               std::optional<rt::CancellationToken> cancel_token) {
    constexpr std::string_view kTarget = "zelvor_code_core::agent::loop_runtime";
    const std::string session_field = session_id.value_or("none");
    log::info(kTarget, "zelvor.agent.execute_from_messages started",
              {{"zelvor.session.id", session_field}, {"zelvor.agent.max_turns", config.max_tool_rounds}});
    rt::CancellationToken token = cancel_token ? *cancel_token : rt::CancellationToken();
    std::string effective_prompt;
    // Walks back to the newest user message: for user A, assistant B, user C the result is C. The
    // text feeds the start event and the turn context, and stays empty when the list has no user
    // message.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role == "user") {
            effective_prompt = it->text();
            break;
        }
    }
    // The empty prompt tells the inner loop that the user's message is already in the list, so it
    // is not appended a second time.
    Result<AgentResult> result = co_await execute_loop_inner(std::move(session_id), std::move(messages), std::string(),
                                                             std::move(effective_prompt), std::move(event_tx),
                                                             std::move(token), std::nullopt, true);
    if (result) {
        log::info(kTarget, "zelvor.agent.execute_from_messages completed",
                  {{"zelvor.agent.tool_calls_count", result->tool_calls_count},
                   {"zelvor.llm.total_tokens", result->usage.total_tokens}});
    } else {
        log::warn(kTarget, "zelvor.agent.execute_from_messages failed", {{"error", result.error().message()}});
    }
    co_return result;
}

// Exits differ in what they leave behind: a cancel during preparation returns before a keeper
// exists, a failed turn keeps the transcript, and a completed run dismisses the keeper.
rt::Task<Result<AgentResult>> AgentLoop::execute_loop_inner(std::optional<std::string> session_id,
                                                            std::vector<llm::Message> history,
                                                            std::string prompt, std::string effective_prompt,
                                                            OptionalEventSender event_tx,
                                                            rt::CancellationToken cancel_token,
                                                            std::optional<context::AgentStyle> style,
                                                            bool emit_end) {
    ExecutionLoopState state(std::move(history));
    // Signature texts hold whole arguments; only a pre_tool_use hook reads them.
    state.keeps_signature_texts =
        config.hook_executor && config.hook_executor->handles(hooks::HookEventType::pre_tool_use);

    // The effective style: the caller's, else the configured one, else detected from the prompt.
    context::AgentStyle effective_style = context::AgentStyle::general_purpose;
    if (style) {
        effective_style = *style;
    } else if (config.prompt_slots.style) {
        effective_style = *config.prompt_slots.style;
    } else {
        context::StyleDetection detection =
            context::detect_with_confidence(effective_prompt.empty() ? prompt : effective_prompt);
        effective_style = detection.style;
        log::debug("zelvor_code_core::agent::prompt_runtime", "Intent classified locally",
                   {{"intent.classification", context::style_name(detection.style)},
                    {"intent.confidence", context::confidence_name(detection.confidence)},
                    {"intent.source", "local"}});
    }
    const std::string base_system_prompt = system_prompt_for_style(effective_style);

    AgentEvent mode_changed = mode_changed_event(effective_style);
    co_await send_event(event_tx, std::move(mode_changed));
    AgentEvent started = StartEvent{effective_prompt};
    co_await send_event(event_tx, std::move(started));

    // Stopped (aborted) when this frame goes, however the run ends.
    QueueEventForwarder forwarder = QueueEventForwarder::start(event_bus, event_tx, cancel_token);

    // The turn context may wait for a harness's decisions: a cancel ends those waits too.
    auto preparing =
        prepare_turn_context(session_id, base_system_prompt, effective_prompt, state.messages.size(), event_tx);
    // An empty optional means the token fired before the context was ready; otherwise the pair
    // holds the turn prompt and the system prompt, in that order.
    std::optional<std::pair<std::string, std::string>> prepared =
        co_await rt::unless_cancelled(std::move(preparing), cancel_token);
    if (!prepared) co_return Error::cancelled(std::string(kCancelledByUser));
    auto [turn_prompt, system_prompt] = std::move(*prepared);

    // The model is sent the text the run works on (the pre-analysis's optimised input on the direct
    // route); what the run leaves behind keeps the user's own words.
    if (!prompt.empty()) {
        // The user's message is appended after the context was prepared, so the message count
        // passed there covers the history without this prompt.
        if (effective_prompt.empty() || effective_prompt == prompt) {
            state.messages.push_back(llm::Message::user(prompt));
        } else {
            // With prompt "a" and effective prompt "b", the state receives the message "a"
            // together with "b"; had the second been empty or also "a", the branch above would add
            // a single message.
            state.send_prompt_as(llm::Message::user(prompt), effective_prompt);
        }
    }
    // From here a run that does not complete leaves what it did for its session.
    TranscriptKeeper keeper(emit_end ? transcript.get() : nullptr, state);

    // The local shared pointer keeps the runner alive across all tool turns of this run, even if
    // the member is replaced meanwhile.
    std::shared_ptr<ToolTurnRunner> runner = tool_turn_runner;
    if (!runner) runner = std::make_shared<PipelineToolTurnRunner>();

    // No exit condition of its own: the loop ends on an error from either kind of turn, or on an
    // answer without tool calls that draws no continuation.
    while (true) {
        Result<LlmTurnOutcome> turned =
            co_await execute_llm_turn(state, system_prompt, turn_prompt, event_tx, cancel_token, session_id);
        if (!turned) {
            // Earlier rounds may already have added messages, so they are kept before the error
            // goes out. With emit_end false the keeper holds no transcript and this does nothing.
            keeper.keep();
            co_return std::move(turned).error();
        }
        LlmTurnOutcome outcome = std::move(turned).value();

        if (!outcome.tool_calls.empty()) {
            Result<void> tools_done =
                co_await runner->execute_tool_turn(*this, outcome.tool_calls, state, event_tx, turn_prompt, session_id,
                                                   cancel_token);
            if (!tools_done) {
                keeper.keep();
                co_return std::move(tools_done).error();
            }
            // Text that came along with tool calls is not taken as the final answer; the model is
            // asked again first.
            continue;
        }

        std::string text = outcome.response.text();
        // Judged on the raw text, before sanitizing. True means another model turn is due, so no
        // end event or provider call may happen yet.
        if (inject_continuation_if_needed(state, outcome.turn, text)) continue;

        std::string final_text = sanitize_final_text(text);
        log_execution_completed(state, outcome.turn);
        if (emit_end && event_tx) {
            EndEvent end;
            end.text = final_text;
            // finish consumes the state at the end of this branch, so the totals and reports are
            // read into the event first.
            end.usage = state.total_usage;
            end.verification_summary = verification::VerificationSummary::from_reports(state.verification_reports);
            end.meta = outcome.response.meta;
            AgentEvent ended = std::move(end);
            co_await send_event(event_tx, std::move(ended));
        }
        // Dismissed ahead of the provider calls, so a run that has its answer no longer counts as
        // unfinished while they are awaited.
        keeper.dismiss();
        if (session_id) co_await notify_turn_complete(*session_id, turn_prompt, final_text);
        co_return std::move(state).finish(std::move(final_text));
    }
}

void RunTranscript::keep(std::vector<llm::Message> messages) {
    std::lock_guard lock(mutex_);
    messages_ = std::move(messages);
}

// Hands the messages over once: a second take with no keep in between returns an empty optional.
std::optional<std::vector<llm::Message>> RunTranscript::take() {
    std::lock_guard lock(mutex_);
    std::optional<std::vector<llm::Message>> out = std::move(messages_);
    // A moved-from optional still counts as filled. Without the reset the next take would return a
    // leftover list instead of none.
    messages_.reset();
    return out;
}

// The count is stored apart from the messages, and take does not clear it.
void RunTranscript::keep_completed_turns(std::uint64_t turns) {
    std::lock_guard lock(mutex_);
    completed_turns_ = turns;
}

std::uint64_t RunTranscript::completed_turns() {
    std::lock_guard lock(mutex_);
    return completed_turns_;
}

void TranscriptKeeper::keep() {
    if (transcript_ == nullptr) return;
    // The two stores lock separately. With the count written first, a reader that finds the
    // messages also finds the count that belongs to them.
    transcript_->keep_completed_turns(state_.answered_turns);
    transcript_->keep(state_.recorded_messages());
    // Clearing the pointer turns a second keep into a no-op, so later calls cannot overwrite what
    // was stored.
    transcript_ = nullptr;
}

// Provider failures are logged and go no further: the run's result does not depend on them.
rt::Task<void> AgentLoop::notify_turn_complete(const std::string& session_id, const std::string& prompt,
                                               const std::string& final_text) {
    // Needed for the reserve below as well: with no providers, size() - 1 would wrap to a huge
    // unsigned number.
    if (config.context_providers.empty()) co_return;
    // All at once (the first here, the others spawned); the outcomes are read in provider order.
    std::vector<rt::JoinHandle<Result<void>>> others;
    others.reserve(config.context_providers.size() - 1);
    // Provider i lands at others[i - 1]: with three providers, 1 and 2 sit at indices 0 and 1.
    for (std::size_t i = 1; i < config.context_providers.size(); ++i) {
        auto call = config.context_providers[i]->on_turn_complete(session_id, prompt, final_text);
        others.push_back(rt::spawn(std::move(call)));
    }
    for (std::size_t i = 0; i < config.context_providers.size(); ++i) {
        // The outer result tells whether the call ran to its end, the inner one what the provider
        // answered. Both branches overwrite this starting error.
        Result<Result<void>> joined = base::Error("unreachable");
        if (i == 0) {
            auto first = call_here(config.context_providers[0]->on_turn_complete(session_id, prompt, final_text));
            joined = co_await std::move(first);
        } else {
            // Joining each spawned call here also keeps the caller's strings alive for as long as
            // a provider may still refer to them.
            joined = co_await others[i - 1].join();
        }
        std::string error;
        if (!joined) {
            error = joined.error().message();
        } else if (!*joined) {
            error = joined->error().message();
        } else {
            continue;
        }
        log::warn("zelvor_code_core::agent::completion_runtime", "Context provider '{}' on_turn_complete failed: {}",
                  config.context_providers[i]->name(), error);
    }
}

}  // namespace zelvor::core::agent
