/*
 * Checks how ToolSafetyGate turns skill restrictions, a hook's objection, the permission policy
 * and the confirmation manager into one decision on a tool call. A gate is built from pointers to
 * a policy, a skill registry and a manager, and the tests leave some of them null to see what each
 * one contributes. The decision is a variant; std::get throws when it holds another alternative
 * than the one expected, which fails the test.
 */
#include "core/confirmation/safety_gate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"

namespace zelvor::core::confirmation {
namespace {

using permissions::PermissionDecision;

// Passing nullopt for allowed builds a skill with no tool list, which is how a skill that lifts
// the restriction is made below.
skills::SkillPtr skill(std::string name, std::optional<std::string> allowed,
                       skills::SkillKind kind = skills::SkillKind::Instruction) {
    skills::Skill s;
    s.name = std::move(name);
    s.description = "d";
    s.allowed_tools = std::move(allowed);
    s.kind = kind;
    return std::make_shared<const skills::Skill>(std::move(s));
}

// Each call carries the command "ls", which is what lets the rule "Bash(ls:*)" match bash. A hook
// text stands for a hook that blocked the call; nullopt means none did.
ToolGateDecision decide(const ToolSafetyGate& gate, std::string tool, std::optional<std::string> hook = std::nullopt) {
    auto got = rt::block_on(gate.decide(std::move(tool), nlohmann::json{{"command", "ls"}}, std::move(hook)));
    EXPECT_TRUE(got);
    return std::move(*got);
}

TEST(ToolSafetyGate, PermissionDecisionWithoutCheckerIsAsk) {
    ToolSafetyGate gate(nullptr, nullptr, nullptr);
    // With no policy the answer is ask and not allow, so a missing policy never grants a tool by
    // itself.
    EXPECT_EQ(gate.permission_decision("bash", {}), PermissionDecision::ask);
    permissions::PermissionPolicy policy;
    policy.allow_all({"read"});
    ToolSafetyGate with_policy(&policy, nullptr, nullptr);
    EXPECT_EQ(with_policy.permission_decision("read", {}), PermissionDecision::allow);
}

TEST(ToolSafetyGate, SkillRestrictions) {
    auto builtins = skills::SkillRegistry::with_builtins();
    ToolSafetyGate builtin_gate(nullptr, builtins.get(), nullptr);
    EXPECT_FALSE(builtin_gate.check_skill_restrictions("read"));  // built-ins list no allowed tools

    skills::SkillRegistry registry;
    // The gate points at the registry, so each skill registered below changes what this same gate
    // answers. The steps build on one another and cannot be reordered.
    ToolSafetyGate gate(nullptr, &registry, nullptr);
    EXPECT_FALSE(gate.check_skill_restrictions("read"));  // no active skills
    registry.register_unchecked(skill("persona", "Bash(*)", skills::SkillKind::Persona));
    EXPECT_FALSE(gate.check_skill_restrictions("read"));  // a persona restricts nothing
    registry.register_unchecked(skill("shell", "Bash(*)"));
    EXPECT_FALSE(gate.check_skill_restrictions("bash"));
    EXPECT_EQ(gate.check_skill_restrictions("read"), "Tool 'read' is not allowed by any active skill.");
    registry.register_unchecked(skill("listing", "Bash(ls:*)"));  // only the pattern "*" allows
    EXPECT_EQ(gate.check_skill_restrictions("read"), "Tool 'read' is not allowed by any active skill.");
    // Any active skill without an allowed-tools list lifts the restriction.
    registry.register_unchecked(skill("free", std::nullopt));
    EXPECT_FALSE(gate.check_skill_restrictions("read"));
    ToolSafetyGate without(nullptr, nullptr, nullptr);
    EXPECT_FALSE(without.check_skill_restrictions("read"));
}

TEST(ToolSafetyGate, DecideInOrder) {
    skills::SkillRegistry registry;
    // Listing Write here lets that tool pass the skill check, so its refusal below comes from the
    // deny rule.
    registry.register_unchecked(skill("tools", "Bash(*), Write(*)"));
    permissions::PermissionPolicy policy;
    policy.deny_all({"write"}).allow_all({"Bash(ls:*)"});
    rt::Broadcast<agent::AgentEvent> bus(8);
    ConfirmationManager manager(ConfirmationPolicy::enabled_policy(), bus);

    ToolSafetyGate gate(&policy, &registry, &manager);
    // The skills do not list read and a hook objects too. The skill restriction is what comes
    // back, so it is checked ahead of the hook.
    auto restricted = std::get<GateDenied>(decide(gate, "read", "hooked"));
    EXPECT_EQ(restricted.kind, GateDenyKind::skill_restriction);
    EXPECT_EQ(restricted.reason, restricted.message);
    // The policy allows this call, as the next decision shows, yet the hook still blocks it. The
    // reason keeps the hook's bare text and the message wraps it.
    auto hook = std::get<GateDenied>(decide(gate, "bash", "nope"));
    EXPECT_EQ(hook.message, "Tool 'bash' blocked by hook: nope");
    EXPECT_EQ(hook.reason, "nope");
    EXPECT_EQ(std::get<GateApproved>(decide(gate, "bash")).approval, GateApproval::permission_allow);
    auto denied = std::get<GateDenied>(decide(gate, "write"));
    EXPECT_EQ(denied.message, "Permission denied: Tool 'write' is blocked by permission policy.");
    EXPECT_EQ(denied.reason, "Blocked by deny rule in permission policy");

    // Until now the skills would refuse edit. The unrestricted skill lets it through, no policy
    // rule matches, and the resulting ask becomes a confirmation with the manager's timeout and
    // action.
    registry.register_unchecked(skill("free", std::nullopt));
    auto confirm = std::get<GateRequiresConfirmation>(decide(gate, "edit"));
    EXPECT_EQ(confirm.timeout_ms, 30000u);
    EXPECT_EQ(confirm.timeout_action, TimeoutAction::reject);

    ConfirmationManager disabled(ConfirmationPolicy{}, bus);
    // The same ask is approved when the manager's policy is disabled, and the result records that
    // no confirmation was needed.
    ToolSafetyGate not_required(&policy, nullptr, &disabled);
    EXPECT_EQ(std::get<GateApproved>(decide(not_required, "edit")).approval, GateApproval::confirmation_not_required);

    // An ask with nobody to put it to ends as a denial, so the tool does not run by default.
    ToolSafetyGate no_manager(nullptr, nullptr, nullptr);
    auto missing = std::get<GateDenied>(decide(no_manager, "edit"));
    EXPECT_EQ(missing.kind, GateDenyKind::missing_confirmation_manager);
    EXPECT_EQ(missing.message,
              "Tool 'edit' requires confirmation but no HITL confirmation manager is configured. Configure a "
              "confirmation policy to enable tool execution.");
    EXPECT_EQ(gate_reason(GateDenyKind::missing_confirmation_manager), "missing_confirmation_manager");
}

}  // namespace
}  // namespace zelvor::core::confirmation
