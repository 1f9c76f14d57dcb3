#include <memory>

#include "core/agent/loop/config.h"
#include "core/confirmation/manager.h"
#include "core/subagent/definition.h"

namespace zelvor::core::subagent {

void AgentDefinition::apply_to(agent::AgentConfig& config) const {
    // A policy that denies whatever it does not list is installed even without rules: dropping it
    // would let the child run everything its parent's rules do not refuse.
    const bool installs_policy = has_rules() || permissions.default_decision == permissions::PermissionDecision::deny;
    if (!config.permission_checker && installs_policy) {
        config.permission_checker = std::make_shared<permissions::PermissionPolicy>(permissions);
        config.permission_policy = std::make_shared<const permissions::PermissionPolicy>(permissions);
    }
    if (prompt && !config.prompt_slots.extra) config.prompt_slots.extra = *prompt;
    if (max_steps && config.max_tool_rounds == 50) config.max_tool_rounds = *max_steps;
    if (!config.confirmation_manager) {
        const bool auto_approve = confirmation_inheritance ? *confirmation_inheritance == ConfirmationInheritance::auto_approve
                                                           : has_rules();
        if (auto_approve) config.confirmation_manager = std::make_shared<confirmation::AutoApproveConfirmation>();
    }
}

}  // namespace zelvor::core::subagent
