// core/confirmation — ToolSafetyGate: whether one tool call may go ahead. It reads three optional
// shared parts of a run's configuration: the permission checker, the skill registry (whose active
// skills, those of kind Instruction, may restrict the tools) and the confirmation provider. It owns nothing and only reads.
// Given the workspace the call runs in, the checker judges path arguments as the places they name there.
// Uses: core/permissions, core/skills, manager.h.
#pragma once
#include <filesystem>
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
#include "core/skills/registry.h"

namespace zelvor::core::confirmation {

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
    ConfirmationProvider* provider = nullptr;  // who must be asked (borrowed like the gate's parts)
};
struct GateDenied {
    std::string message;  // the call's output as the model sees it
    std::string reason;   // the permission_denied event's reason
    GateDenyKind kind = GateDenyKind::permission_deny;
};
using ToolGateDecision = std::variant<GateApproved, GateRequiresConfirmation, GateDenied>;

// A permission checker that may name who must answer its asks. A child run's checker placed under
// its parent session's is one: an ask that comes from the session's rules goes to the session's
// confirmation provider, whatever provider the child has for its own asks.
class AskRouting {
public:
    virtual ~AskRouting() = default;
    // Nothing: the run's own provider answers. Otherwise the provider that must (null: nobody can).
    // Paths are judged where they lead in `workspace` (as text when it is empty).
    virtual std::optional<ConfirmationProvider*> ask_provider(const std::filesystem::path& workspace,
                                                              std::string_view tool_name,
                                                              const nlohmann::json& args) const = 0;
};

class ToolSafetyGate {
public:
    // Each part may be absent (null); all are borrowed for the gate's short life. An empty
    // `workspace`: paths are judged as text.
    ToolSafetyGate(const permissions::PermissionChecker* checker, const skills::SkillRegistry* skills,
                   ConfirmationProvider* confirmation, std::filesystem::path workspace = {})
        : checker_(checker), skills_(skills), confirmation_(confirmation), workspace_(std::move(workspace)) {}

    // Ask without a checker, else the checker's answer.
    permissions::PermissionDecision permission_decision(std::string_view tool_name, const nlohmann::json& args) const;
    // Nothing when the active skills allow the tool, else the refusal message. A skill without an
    // allowed-tools list lifts every restriction.
    std::optional<std::string> check_skill_restrictions(std::string_view tool_name) const;

    // The whole verdict: skill restrictions, then a hook's block, then the permission decision, then
    // whether a human must confirm (asked of the provider the checker names, else the gate's own).
    rt::Task<ToolGateDecision> decide(std::string tool_name, const nlohmann::json& args,
                                      std::optional<std::string> hook_block_reason) const;
    rt::Task<ToolGateDecision> confirmation_decision(std::string tool_name, ConfirmationProvider* provider) const;

    ConfirmationProvider* confirmation_provider() const { return confirmation_; }

private:
    const permissions::PermissionChecker* checker_;
    const skills::SkillRegistry* skills_;
    ConfirmationProvider* confirmation_;
    std::filesystem::path workspace_;
};

}  // namespace zelvor::core::confirmation
