/*
 * Builds the default agent configuration, derives a result's verification summary from its reports
 * on each call, and passes a parent run's settings down to a child's configuration.
 */
#include "core/agent/loop/config.h"

#include "core/skills/registry.h"

namespace zelvor::core::agent {

AgentConfig AgentConfig::defaults() {
    AgentConfig config;
    config.skill_registry = std::shared_ptr<skills::SkillRegistry>(skills::SkillRegistry::with_builtins());
    return config;
}

verification::VerificationSummary AgentResult::verification_summary() const {
    return verification::VerificationSummary::from_reports(verification_reports);
}

// Fills gaps: a setting the child already has wins, and one missing on both sides stays unset.
void ChildRunContext::apply_to(AgentConfig& child) const {
    if (!child.security_provider && security_provider) child.security_provider = security_provider;
    if (!child.hook_executor && hook_executor) child.hook_executor = hook_executor;
    if (!child.skill_registry && skill_registry) child.skill_registry = skill_registry;
    if (!child.tool_timeout_ms && tool_timeout_ms) child.tool_timeout_ms = tool_timeout_ms;
    if (!child.max_execution_time_ms && max_execution_time_ms) child.max_execution_time_ms = max_execution_time_ms;
    // Unlike its neighbours, this overwrites the child's value: 5 here and 3 in the child gives 5.
    if (circuit_breaker_threshold) child.circuit_breaker_threshold = *circuit_breaker_threshold;
    if (!child.confirmation_manager && confirmation_manager) child.confirmation_manager = confirmation_manager;
}

}  // namespace zelvor::core::agent
