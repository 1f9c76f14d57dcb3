/*
 * Decides whether a tool call is approved, denied or must be put to a human, and stops at the
 * first check that settles it. A permission allow therefore skips confirmation, but cannot
 * override a skill restriction or a hook's block. Only an ask goes on to a confirmation provider.
 * The gate registers no request itself: its verdict names the provider and the caller does the
 * asking.
 */
#include "core/confirmation/safety_gate.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zelvor::core::confirmation {

std::string_view gate_reason(GateDenyKind kind) {
    switch (kind) {
        case GateDenyKind::skill_restriction: return "skill_restriction";
        case GateDenyKind::hook_block: return "hook_block";
        case GateDenyKind::permission_deny: return "permission_deny";
        case GateDenyKind::missing_confirmation_manager: return "missing_confirmation_manager";
    }
    // Reached only by a value outside the enum; without a default case, compilers can warn when a
    // new kind is not handled.
    return "";
}

std::string_view gate_reason(GateApproval approval) {
    return approval == GateApproval::permission_allow ? "permission_allow" : "confirmation_not_required";
}

permissions::PermissionDecision ToolSafetyGate::permission_decision(std::string_view tool_name,
                                                                    const nlohmann::json& args) const {
    if (checker_ == nullptr) return permissions::PermissionDecision::ask;
    if (workspace_.empty()) return checker_->check(tool_name, args);
    return checker_->check_in(workspace_, tool_name, args);
}

std::optional<std::string> ToolSafetyGate::check_skill_restrictions(std::string_view tool_name) const {
    if (skills_ == nullptr) return std::nullopt;
    std::vector<skills::SkillPtr> active = skills_->by_kind(skills::SkillKind::Instruction);
    bool restricted = false;
    for (const auto& skill : active) {
        if (skill && skill->allowed_tools) restricted = true;
    }
    // With no skill registry, no active skills or none that carries a list, every tool passes.
    if (!restricted) return std::nullopt;
    for (const auto& skill : active) {
        // One permitting skill is enough: if two are active and only one allows the tool, the call
        // goes on to the later checks.
        if (skill && skill->is_tool_allowed(tool_name)) return std::nullopt;
    }
    return fmt::format("Tool '{}' is not allowed by any active skill.", tool_name);
}

rt::Task<ToolGateDecision> ToolSafetyGate::decide(std::string tool_name, const nlohmann::json& args,
                                                  std::optional<std::string> hook_block_reason) const {
    if (std::optional<std::string> refusal = check_skill_restrictions(tool_name)) {
        // Copied first, because the message is moved out of `refusal` below.
        std::string reason = *refusal;
        co_return GateDenied{std::move(*refusal), std::move(reason), GateDenyKind::skill_restriction};
    }
    if (hook_block_reason) {
        // The message must be formatted before the hook's reason is moved into the verdict.
        std::string message = fmt::format("Tool '{}' blocked by hook: {}", tool_name, *hook_block_reason);
        co_return GateDenied{std::move(message), std::move(*hook_block_reason), GateDenyKind::hook_block};
    }
    switch (permission_decision(tool_name, args)) {
        case permissions::PermissionDecision::allow:
            co_return GateApproved{GateApproval::permission_allow};
        case permissions::PermissionDecision::deny:
            co_return GateDenied{fmt::format("Permission denied: Tool '{}' is blocked by permission policy.", tool_name),
                                 "Blocked by deny rule in permission policy", GateDenyKind::permission_deny};
        case permissions::PermissionDecision::ask:
            break;
    }
    ConfirmationProvider* provider = confirmation_;
    // The cast gives null for a missing checker as well as for one without routing, and the gate's
    // own provider then stays in place.
    if (const auto* routing = dynamic_cast<const AskRouting*>(checker_)) {
        // The outer optional says whether to reroute, the inner pointer to whom. A present but
        // null pointer replaces even a working provider and so ends in a denial.
        if (std::optional<ConfirmationProvider*> routed = routing->ask_provider(workspace_, tool_name, args)) provider = *routed;
    }
    auto confirm = confirmation_decision(std::move(tool_name), provider);
    co_return co_await std::move(confirm);
}

rt::Task<ToolGateDecision> ToolSafetyGate::confirmation_decision(std::string tool_name,
                                                                ConfirmationProvider* provider) const {
    // An ask that nobody can answer is denied, not let through. The same text serves as message
    // and reason.
    if (provider == nullptr) {
        std::string message = fmt::format(
            "Tool '{}' requires confirmation but no HITL confirmation manager is configured. Configure a "
            "confirmation policy to enable tool execution.",
            tool_name);
        std::string reason = message;
        co_return GateDenied{std::move(message), std::move(reason), GateDenyKind::missing_confirmation_manager};
    }
    auto needed = provider->requires_confirmation(tool_name);
    if (!co_await std::move(needed)) co_return GateApproved{GateApproval::confirmation_not_required};
    auto read_policy = provider->policy();
    ConfirmationPolicy policy = co_await std::move(read_policy);
    // Timeout and action come from the provider that will be asked, so a rerouted ask follows that
    // provider's policy and not the one of the gate's own.
    co_return GateRequiresConfirmation{policy.default_timeout_ms, policy.timeout_action, provider};
}

}  // namespace zelvor::core::confirmation
