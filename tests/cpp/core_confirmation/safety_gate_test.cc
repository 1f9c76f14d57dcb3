#include "core/confirmation/safety_gate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rt/rt.h"

namespace zelvor::core::confirmation {
namespace {

using permissions::PermissionDecision;

class FakeSkill final : public ToolRestrictingSkill {
public:
    FakeSkill(bool restricts, std::vector<std::string> allowed) : restricts_(restricts), allowed_(std::move(allowed)) {}
    bool has_allowed_tools() const override { return restricts_; }
    bool is_tool_allowed(std::string_view tool) const override {
        if (allowed_.empty()) return true;
        for (const auto& a : allowed_) {
            if (a == tool) return true;
        }
        return false;
    }

private:
    bool restricts_;
    std::vector<std::string> allowed_;
};

class FakeSkills final : public ActiveSkillSource {
public:
    std::vector<std::shared_ptr<const ToolRestrictingSkill>> skills;
    std::vector<std::shared_ptr<const ToolRestrictingSkill>> active_skills() const override { return skills; }
};

ToolGateDecision decide(const ToolSafetyGate& gate, std::string tool, std::optional<std::string> hook = std::nullopt) {
    auto got = rt::block_on(gate.decide(std::move(tool), nlohmann::json{{"command", "ls"}}, std::move(hook)));
    EXPECT_TRUE(got);
    return std::move(*got);
}

TEST(ToolSafetyGate, PermissionDecisionWithoutCheckerIsAsk) {
    ToolSafetyGate gate(nullptr, nullptr, nullptr);
    EXPECT_EQ(gate.permission_decision("bash", {}), PermissionDecision::ask);
    permissions::PermissionPolicy policy;
    policy.allow_all({"read"});
    ToolSafetyGate with_policy(&policy, nullptr, nullptr);
    EXPECT_EQ(with_policy.permission_decision("read", {}), PermissionDecision::allow);
}

TEST(ToolSafetyGate, SkillRestrictions) {
    FakeSkills skills;
    ToolSafetyGate gate(nullptr, &skills, nullptr);
    EXPECT_FALSE(gate.check_skill_restrictions("read"));  // no active skills
    skills.skills.push_back(std::make_shared<FakeSkill>(false, std::vector<std::string>{}));
    EXPECT_FALSE(gate.check_skill_restrictions("read"));  // none lists allowed tools
    skills.skills.clear();
    skills.skills.push_back(std::make_shared<FakeSkill>(true, std::vector<std::string>{"bash"}));
    EXPECT_FALSE(gate.check_skill_restrictions("bash"));
    EXPECT_EQ(gate.check_skill_restrictions("read"), "Tool 'read' is not allowed by any active skill.");
    // Any active skill that allows every tool lifts the restriction.
    skills.skills.push_back(std::make_shared<FakeSkill>(false, std::vector<std::string>{}));
    EXPECT_FALSE(gate.check_skill_restrictions("read"));
    ToolSafetyGate without(nullptr, nullptr, nullptr);
    EXPECT_FALSE(without.check_skill_restrictions("read"));
}

TEST(ToolSafetyGate, DecideInOrder) {
    FakeSkills skills;
    skills.skills.push_back(std::make_shared<FakeSkill>(true, std::vector<std::string>{"bash", "write"}));
    permissions::PermissionPolicy policy;
    policy.deny_all({"write"}).allow_all({"Bash(ls:*)"});
    rt::Broadcast<agent::AgentEvent> bus(8);
    ConfirmationManager manager(ConfirmationPolicy::enabled_policy(), bus);

    ToolSafetyGate gate(&policy, &skills, &manager);
    auto skill = std::get<GateDenied>(decide(gate, "read", "hooked"));
    EXPECT_EQ(skill.kind, GateDenyKind::skill_restriction);
    EXPECT_EQ(skill.reason, skill.message);
    auto hook = std::get<GateDenied>(decide(gate, "bash", "nope"));
    EXPECT_EQ(hook.message, "Tool 'bash' blocked by hook: nope");
    EXPECT_EQ(hook.reason, "nope");
    EXPECT_EQ(std::get<GateApproved>(decide(gate, "bash")).approval, GateApproval::permission_allow);
    auto denied = std::get<GateDenied>(decide(gate, "write"));
    EXPECT_EQ(denied.message, "Permission denied: Tool 'write' is blocked by permission policy.");
    EXPECT_EQ(denied.reason, "Blocked by deny rule in permission policy");

    skills.skills.clear();
    auto confirm = std::get<GateRequiresConfirmation>(decide(gate, "edit"));
    EXPECT_EQ(confirm.timeout_ms, 30000u);
    EXPECT_EQ(confirm.timeout_action, TimeoutAction::reject);

    ConfirmationManager disabled(ConfirmationPolicy{}, bus);
    ToolSafetyGate not_required(&policy, nullptr, &disabled);
    EXPECT_EQ(std::get<GateApproved>(decide(not_required, "edit")).approval, GateApproval::confirmation_not_required);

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
