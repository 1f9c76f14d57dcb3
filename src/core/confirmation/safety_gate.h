// core/confirmation — ToolSafetyGate: whether one tool call may go ahead. It reads three optional
// shared parts of a run's configuration: the permission checker, the skills (whose active ones may
// restrict the tools) and the confirmation provider. It owns nothing and only reads.
// Uses: core/permissions, manager.h.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/rt/task.h"
#include "core/confirmation/manager.h"
#include "core/permissions/policy.h"

namespace zelvor::core::confirmation {

// What the gate needs of one skill: whether it lists allowed tools, and whether it allows a tool.
class ToolRestrictingSkill {
public:
    virtual ~ToolRestrictingSkill() = default;
    virtual bool has_allowed_tools() const = 0;
    virtual bool is_tool_allowed(std::string_view tool_name) const = 0;
};

// What the gate needs of a skill registry: the active skills (those of kind Instruction).
class ActiveSkillSource {
public:
    virtual ~ActiveSkillSource() = default;
    virtual std::vector<std::shared_ptr<const ToolRestrictingSkill>> active_skills() const = 0;
};

enum class GateDenyKind { skill_restriction, hook_block, permission_deny, missing_confirmation_manager };
enum class GateApproval { permission_allow, confirmation_not_required };

// "skill_restriction", ... and "permission_allow", ...: the texts logged for a verdict.
std::string_view gate_reason(GateDenyKind kind);
std::string_view gate_reason(GateApproval approval);

struct GateApproved {
    GateApproval approval = GateApproval::permission_allow;
};
struct GateRequiresConfirmation {
    std::uint64_t timeout_ms = 0;
    TimeoutAction timeout_action = TimeoutAction::reject;
};
struct GateDenied {
    std::string message;  // the call's output as the model sees it
    std::string reason;   // the permission_denied event's reason
    GateDenyKind kind = GateDenyKind::permission_deny;
};
using ToolGateDecision = std::variant<GateApproved, GateRequiresConfirmation, GateDenied>;

class ToolSafetyGate {
public:
    // Each part may be absent (null); all are borrowed for the gate's short life.
    ToolSafetyGate(const permissions::PermissionChecker* checker, const ActiveSkillSource* skills,
                   ConfirmationProvider* confirmation)
        : checker_(checker), skills_(skills), confirmation_(confirmation) {}

    // Ask without a checker, else the checker's answer.
    permissions::PermissionDecision permission_decision(std::string_view tool_name, const nlohmann::json& args) const;
    // Nothing when the active skills allow the tool, else the refusal message.
    std::optional<std::string> check_skill_restrictions(std::string_view tool_name) const;

    // The whole verdict: skill restrictions, then a hook's block, then the permission decision, then
    // whether a human must confirm.
    rt::Task<ToolGateDecision> decide(std::string tool_name, const nlohmann::json& args,
                                      std::optional<std::string> hook_block_reason) const;
    rt::Task<ToolGateDecision> confirmation_decision(std::string tool_name) const;

    ConfirmationProvider* confirmation_provider() const { return confirmation_; }

private:
    const permissions::PermissionChecker* checker_;
    const ActiveSkillSource* skills_;
    ConfirmationProvider* confirmation_;
};

}  // namespace zelvor::core::confirmation
