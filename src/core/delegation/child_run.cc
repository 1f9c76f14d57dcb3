#include "core/delegation/child_run.h"

#include <variant>

#include <fmt/format.h>

#include "base/log/log.h"
#include "core/confirmation/safety_gate.h"
#include "core/confirmation/tool_confirmation.h"

namespace zelvor::core::delegation {

using base::Result;
using permissions::PermissionDecision;

PermissionDecision PermissionCeiling::check(std::string_view tool_name, const nlohmann::json& args) const {
    if (parent_ && parent_->check(tool_name, args) == PermissionDecision::deny) return PermissionDecision::deny;
    return child_ ? child_->check(tool_name, args) : PermissionDecision::ask;
}

PermissionDecision PermissionCeiling::check_in(const std::filesystem::path& workspace, std::string_view tool_name,
                                               const nlohmann::json& args) const {
    if (parent_ && parent_->check_in(workspace, tool_name, args) == PermissionDecision::deny) {
        return PermissionDecision::deny;
    }
    return child_ ? child_->check_in(workspace, tool_name, args) : PermissionDecision::ask;
}

void apply_permission_ceiling(agent::AgentConfig& config, std::shared_ptr<permissions::PermissionChecker> parent) {
    if (!parent) return;
    config.permission_checker = std::make_shared<PermissionCeiling>(std::move(parent), std::move(config.permission_checker));
}

std::shared_ptr<llm::LlmClient> child_model(const ChildRunHost& host, const std::shared_ptr<llm::LlmClient>& registered) {
    if (host.model) {
        if (std::shared_ptr<llm::LlmClient> current = host.model()) return current;
    }
    return registered;
}

namespace {

constexpr std::string_view kGateTarget = "zelvor_code_core::agent::tool_gate_runtime";

// The gate's refusal of one call, or nothing when the call may run.
rt::Task<std::optional<std::string>> gate_call(agent::AgentLoop& loop, const llm::ToolCall& call,
                                               const agent::OptionalEventSender& event_tx) {
    const agent::AgentConfig& config = loop.config;
    confirmation::ToolSafetyGate gate(config.permission_checker.get(), config.skill_registry.get(),
                                      config.confirmation_manager.get(), loop.tool_context.workspace);
    confirmation::ToolGateDecision decision = co_await gate.decide(call.name, call.args, std::nullopt);
    if (auto* approved = std::get_if<confirmation::GateApproved>(&decision)) {
        base::log::info(kGateTarget, "Tool approved by safety gate",
                        {{"tool_name", call.name}, {"gate_reason", confirmation::gate_reason(approved->approval)}});
        co_return std::nullopt;
    }
    if (auto* denied = std::get_if<confirmation::GateDenied>(&decision)) {
        base::log::info(kGateTarget, "Tool denied by safety gate",
                        {{"tool_name", call.name}, {"gate_reason", confirmation::gate_reason(denied->kind)}});
        agent::AgentEvent event = agent::PermissionDeniedEvent{call.id, call.name, call.args, denied->reason};
        co_await agent::send_event(event_tx, std::move(event));
        co_return std::move(denied->message);
    }
    auto& asked = std::get<confirmation::GateRequiresConfirmation>(decision);
    base::log::info(kGateTarget, "Tool requires HITL confirmation", {{"tool_name", call.name}, {"permission", "ask"}});
    confirmation::ToolConfirmationRuntime runtime(*config.confirmation_manager, event_tx ? &*event_tx : nullptr);
    co_return co_await runtime.resolve(call.id, call.name, call.args, asked.timeout_ms, asked.timeout_action);
}

}  // namespace

rt::Task<Result<void>> SafetyCallGate::check(std::string tool_name, nlohmann::json args,
                                             tools::ToolContext context) const {
    confirmation::ToolSafetyGate gate(checker_.get(), skills_.get(), confirmation_.get(), context.workspace);
    confirmation::ToolGateDecision decision = co_await gate.decide(tool_name, args, std::nullopt);
    if (std::holds_alternative<confirmation::GateApproved>(decision)) co_return Result<void>();
    if (auto* denied = std::get_if<confirmation::GateDenied>(&decision)) co_return base::Error(std::move(denied->message));
    co_return base::Error(fmt::format(
        "Tool '{}' requires confirmation, which a call made from inside another tool cannot wait for.", tool_name));
}

rt::Task<Result<void>> GatedToolTurnRunner::execute_tool_turn(agent::AgentLoop& loop,
                                                              const std::vector<llm::ToolCall>& calls,
                                                              agent::ExecutionLoopState& state,
                                                              const agent::OptionalEventSender& event_tx,
                                                              const std::string& prompt,
                                                              const std::optional<std::string>& session_id,
                                                              rt::CancellationToken cancel_token) {
    agent::DirectToolTurnRunner direct;
    for (const auto& call : calls) {
        if (cancel_token.is_cancelled()) co_return base::Error::cancelled(std::string(agent::kCancelledByUser));
        std::optional<std::string> refusal = co_await gate_call(loop, call, event_tx);
        if (!refusal) {
            std::vector<llm::ToolCall> one{call};
            Result<void> ran =
                co_await direct.execute_tool_turn(loop, one, state, event_tx, prompt, session_id, cancel_token);
            if (!ran) co_return ran;
            continue;
        }
        ++state.tool_calls_count;
        loop.track_tool_result(call.name, call.args, 1);
        agent::AgentEvent ended = agent::ToolEndEvent{call.id, call.name, *refusal, 1, std::nullopt};
        co_await agent::send_event(event_tx, std::move(ended));
        state.messages.push_back(llm::Message::tool_result(call.id, *refusal, true));
        state.remember_tool_signature(call.name, call.args, true);
    }
    co_return Result<void>();
}

rt::Task<Result<agent::AgentResult>> run_child(const ChildRunHost& host, agent::AgentLoop& loop, std::string prompt,
                                               agent::OptionalEventSender event_tx) {
    loop.tool_turn_runner = host.tool_turn_runner;
    if (!loop.tool_turn_runner) {
        loop.tool_turn_runner = std::make_shared<GatedToolTurnRunner>();
        loop.tool_context.call_gate = std::make_shared<const SafetyCallGate>(loop.config);
    }
    if (host.entry) co_return co_await host.entry(loop, std::move(prompt), std::move(event_tx));
    static const std::vector<llm::Message> kNoHistory;
    co_return co_await loop.execute_loop(kNoHistory, std::move(prompt), std::nullopt, std::move(event_tx),
                                         rt::CancellationToken(), std::nullopt, true);
}

}  // namespace zelvor::core::delegation
