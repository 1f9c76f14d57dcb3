/*
 * Asks a human whether a tool call may run and turns the reply into permission or refusal text.
 * resolve() registers the request with the provider, reports it to the run, then waits on the
 * reply receiver under a time limit. Each outcome sends a second event through forward_event()
 * before the verdict is returned. The order matters: the request is registered before it is
 * announced, so an answer prompted by the event has a receiver.
 */
#include "core/confirmation/tool_confirmation.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/rt/time.h"

namespace zelvor::core::confirmation {

rt::Task<void> ToolConfirmationRuntime::forward_event(agent::AgentEvent event) {
    // The send result is discarded below, so a lost event leaves the verdict of resolve()
    // unchanged.
    if (events_ == nullptr) co_return;
    (void)co_await events_->send(std::move(event));
}

rt::Task<void> ToolConfirmationRuntime::forward_timeout(std::string tool_id, std::string action_taken) {
    agent::AgentEvent event = agent::ConfirmationTimeoutEvent{std::move(tool_id), std::move(action_taken)};
    co_await forward_event(std::move(event));
}

rt::Task<std::optional<std::string>> ToolConfirmationRuntime::resolve(std::string tool_id, std::string tool_name,
                                                                      nlohmann::json args, std::uint64_t timeout_ms,
                                                                      TimeoutAction timeout_action,
                                                                      std::optional<rt::CancellationToken> run_token) {
    auto request = provider_.request_confirmation(tool_id, tool_name, args, std::move(run_token));
    rt::OneShotReceiver<ConfirmationResponse> reply = co_await std::move(request);

    agent::AgentEvent required = agent::ConfirmationRequiredEvent{tool_id, tool_name, std::move(args), timeout_ms};
    co_await forward_event(std::move(required));

    // Capped while still unsigned: UINT64_MAX cast straight to int64 would become -1 ms. The cap
    // is 3,153,600,000,000 ms, which fits; the refusal text still quotes the uncapped timeout_ms.
    constexpr std::uint64_t kCenturyMs = 100ull * 365 * 24 * 3600 * 1000;
    auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kCenturyMs)));
    auto wait = rt::with_timeout(limit, reply.recv());
    base::Result<ConfirmationResponse> answer = co_await std::move(wait);

    if (answer) {
        agent::AgentEvent received = agent::ConfirmationReceivedEvent{tool_id, answer->approved, answer->reason};
        co_await forward_event(std::move(received));
        if (answer->approved) co_return std::nullopt;
        co_return fmt::format(
            "Tool '{}' execution was REJECTED by the user. Reason: {}. DO NOT retry this tool call unless the user "
            "explicitly asks you to.",
            tool_name, answer->reason.value_or("No reason provided"));
    }
    if (answer.error().is_timed_out()) {
        auto expire = provider_.check_timeouts();
        (void)co_await std::move(expire);
        co_await forward_timeout(tool_id, std::string(action_text(timeout_action)));
        // The timeout event has gone out by now under either action; auto_approve then ends like a
        // human approval, with no text.
        if (timeout_action == TimeoutAction::auto_approve) co_return std::nullopt;
        co_return fmt::format(
            "Tool '{}' execution was REJECTED: user confirmation timed out after {}ms. DO NOT retry this tool call - "
            "the user did not approve it. Inform the user that the operation requires their approval and ask them to "
            "try again.",
            tool_name, timeout_ms);
    }
    // The provider dropped the request without an answer.
    co_await forward_timeout(tool_id, "rejected");
    // timeout_action is not consulted here, so a closed channel refuses the call even under
    // auto_approve.
    co_return fmt::format("Tool '{}' confirmation failed: confirmation channel closed", tool_name);
}

}  // namespace zelvor::core::confirmation
