// The delegated plan tool call as the plain seam makes it: gate, timed execution, normalised result.
// The tool-call pipeline may replace it with its own.
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/util/uuid.h"
#include "core/agent/loop/agent_loop.h"
#include "core/confirmation/safety_gate.h"
#include "core/confirmation/tool_confirmation.h"
#include "core/tools/executor.h"

namespace zelvor::core::agent {

using base::Result;
namespace log = base::log;

namespace {

constexpr std::string_view kDelegatedPlanToolLog = "zelvor_code_core::agent::tool_execution_runtime";

// Without tool_timeout_ms the call runs with no deadline. Under a limit, a timed_out error is
// reworded to name the tool and the limit but keeps its kind, which the caller tests to tell a
// retryable failure from a lasting one.
rt::Task<Result<tools::ToolResult>> execute_timed(AgentLoop& loop, const std::string& tool_name,
                                                  const nlohmann::json& args, const tools::ToolContext& context) {
    auto executing = loop.tool_executor->execute_with_context(tool_name, args, context);
    if (!loop.config.tool_timeout_ms) co_return co_await std::move(executing);
    const std::uint64_t limit = *loop.config.tool_timeout_ms;
    Result<tools::ToolResult> result =
        co_await rt::with_timeout(std::chrono::milliseconds(limit), std::move(executing));
    if (!result && result.error().is_timed_out()) {
        co_return base::Error::timed_out(fmt::format("Tool '{}' timed out after {}ms", tool_name, limit));
    }
    co_return result;
}

}  // namespace

// The start event goes out before the gate decides and the end event after either outcome, so a
// refused call still shows a matching pair under one id. Refusals and execution errors come back
// as an ordinary result with exit code 1 and is_error set.
rt::Task<DelegatedToolResult> ToolTurnRunner::execute_delegated_plan_tool(AgentLoop& loop,
                                                                          const std::optional<std::string>& session_id,
                                                                          const std::string& tool_name,
                                                                          const nlohmann::json& args,
                                                                          const OptionalEventSender& event_tx) {
    // No call id is passed in, so one is made here; the UUID keeps two calls of the same tool
    // apart.
    const std::string id = fmt::format("plan-{}-{}", tool_name, base::util::new_uuid_v4());
    AgentEvent started = ToolStartEvent{id, tool_name};
    co_await send_event(event_tx, std::move(started));

    DelegatedToolResult result;
    confirmation::ToolSafetyGate gate(loop.config.permission_checker.get(), loop.config.skill_registry.get(),
                                      loop.config.confirmation_manager.get(), loop.tool_context.workspace);
    confirmation::ToolGateDecision decision = co_await gate.decide(tool_name, args, std::nullopt);
    // Stays empty when the call may run. A denial by the gate and a confirmation that ends in
    // refusal both leave here the text that becomes the output.
    std::optional<std::string> refusal;
    if (auto* denied = std::get_if<confirmation::GateDenied>(&decision)) {
        log::warn(kDelegatedPlanToolLog, "Tool denied by safety gate", {{"tool", tool_name}, {"reason", gate_reason(denied->kind)}});
        AgentEvent event = PermissionDeniedEvent{id, tool_name, args, denied->reason};
        co_await send_event(event_tx, std::move(event));
        // The event above carries the gate's reason, while the tool output carries its message.
        refusal = denied->message;
    } else if (auto* ask = std::get_if<confirmation::GateRequiresConfirmation>(&decision)) {
        confirmation::ToolConfirmationRuntime confirming(*loop.config.confirmation_manager,
                                                         event_tx ? &*event_tx : nullptr);
        refusal = co_await confirming.resolve(id, tool_name, args, ask->timeout_ms, ask->timeout_action);
    }

    if (refusal) {
        result.output = std::move(*refusal);
        result.exit_code = 1;
        result.is_error = true;
    } else {
        // A copy, so that dropping the stream sender and filling in the session id affect this
        // call only, not the loop's own context.
        tools::ToolContext context = loop.tool_context;
        context.stream_tx.reset();
        // A session id already in the context wins, and an empty one passed in counts as none.
        if (!context.session_id && session_id && !session_id->empty()) context.session_id = *session_id;
        Result<tools::ToolResult> executed = co_await execute_timed(loop, tool_name, args, context);
        if (executed) {
            result.output = std::move(executed->output);
            result.exit_code = executed->exit_code;
            result.is_error = executed->exit_code != 0;
            result.metadata = std::move(executed->metadata);
        } else {
            // Only a time-out is told as retryable: with a limit of 5000 the output reads "Tool
            // execution error: Tool 'x' timed out after 5000ms [transient - you may retry this
            // tool call]".
            const bool transient = executed.error().is_timed_out();
            result.output = fmt::format("Tool execution error: {}{}", executed.error().message(),
                                        transient ? " [transient - you may retry this tool call]"
                                                  : " [permanent - do not retry without changing the arguments]");
            result.exit_code = 1;
            result.is_error = true;
        }
    }

    // The event gets copies of the output and metadata, because result is still returned below.
    AgentEvent ended = ToolEndEvent{id, tool_name, result.output, result.exit_code, result.metadata};
    co_await send_event(event_tx, std::move(ended));
    co_return result;
}

}  // namespace zelvor::core::agent
