/*
 * Turns facts about a run into hook events and fires them without making the caller wait. Each
 * fire_ function first asks the executor whether it handles the kind, then builds the event with
 * the matching make_ function and hands it to start. From there a detached task owns the event and
 * a share of the executor, and drops the HookResult it gets back.
 */
#include "core/hooks/dispatch.h"

#include "base/rt/spawn.h"

namespace zelvor::core::hooks {

namespace {

// Takes both by value: the task may outlive the caller's frame, and fire receives only a reference
// to the event, which has to stay alive until it finishes.
rt::Task<void> fire_and_drop(std::shared_ptr<HookExecutor> executor, HookEvent event) {
    (void)co_await executor->fire(event);
}

void start(const std::shared_ptr<HookExecutor>& executor, HookEvent event) {
    rt::spawn_detached(fire_and_drop(executor, std::move(event)));
}

}  // namespace

OnErrorEvent make_on_error_event(std::string session_id, ErrorType type, std::string message, nlohmann::json context) {
    return {std::move(session_id), type, std::move(message), std::move(context)};
}

// A missing session id becomes an empty string. A token count of 2147483648 would arrive as
// -2147483648.
PostResponseEvent make_post_response_event(const std::optional<std::string>& session_id, std::string response_text,
                                           std::uint64_t tool_calls_count, const llm::TokenUsage& usage,
                                           std::uint64_t duration_ms) {
    // The payload's counts are 32-bit; wider values wrap as a plain narrowing does.
    TokenUsageInfo info{static_cast<std::int32_t>(usage.prompt_tokens),
                        static_cast<std::int32_t>(usage.completion_tokens),
                        static_cast<std::int32_t>(usage.total_tokens)};
    return {session_id.value_or(""), std::move(response_text), tool_calls_count, info, duration_ms};
}

PostToolUseEvent make_post_tool_use_event(const std::optional<std::string>& session_id, const llm::ToolCall& call,
                                          std::string output, std::int32_t exit_code,
                                          std::chrono::nanoseconds elapsed) {
    PostToolUseEvent event;
    event.session_id = session_id.value_or("");
    event.tool = call.name;
    event.args = call.args.is_null() ? nlohmann::json::object() : call.args;
    // Only zero counts as success: exit code 137 gives success false and exit_code 1.
    event.result.success = exit_code == 0;
    event.result.output = std::move(output);
    event.result.exit_code = exit_code == 0 ? 0 : 1;
    // Truncates to whole milliseconds, so 1999999 ns is reported as 1. elapsed must not be
    // negative, since the result is cast to an unsigned type.
    event.result.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return event;
}

void fire_on_error(const std::shared_ptr<HookExecutor>& executor, std::string session_id, ErrorType type,
                   std::string message, nlohmann::json context) {
    if (!executor || !executor->handles(HookEventType::on_error)) return;
    start(executor, make_on_error_event(std::move(session_id), type, std::move(message), std::move(context)));
}

void fire_post_response(const std::shared_ptr<HookExecutor>& executor, const std::optional<std::string>& session_id,
                        std::string response_text, std::uint64_t tool_calls_count, const llm::TokenUsage& usage,
                        std::uint64_t duration_ms) {
    if (!executor || !executor->handles(HookEventType::post_response)) return;
    start(executor, make_post_response_event(session_id, std::move(response_text), tool_calls_count, usage, duration_ms));
}

void fire_post_tool_use(const std::shared_ptr<HookExecutor>& executor, const std::optional<std::string>& session_id,
                        const llm::ToolCall& call, std::string output, std::int32_t exit_code,
                        std::chrono::nanoseconds elapsed) {
    if (!executor || !executor->handles(HookEventType::post_tool_use)) return;
    // call and session_id are copied into the event before this returns, so the caller need not
    // keep them alive for the detached task.
    start(executor, make_post_tool_use_event(session_id, call, std::move(output), exit_code, elapsed));
}

}  // namespace zelvor::core::hooks
