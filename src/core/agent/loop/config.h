// core/agent/loop — AgentConfig (the limits and shared services of one agent loop), AgentResult
// (the outcome of a completed run) and ChildRunContext (what a sub-agent run inherits).
// Copies of a config copy values deeply and share the handles (shared_ptr) they hold.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context/prompts.h"
#include "core/llm/tool_list.h"
#include "core/llm/types.h"
#include "core/queue/config.h"
#include "core/verification/verification.h"

namespace zelvor::core {
namespace context {
class ContextProvider;
}
namespace hooks {
class HookExecutor;
}
namespace memory {
class AgentMemory;
}
namespace permissions {
class PermissionChecker;
class PermissionPolicy;
}  // namespace permissions
namespace confirmation {
class ConfirmationProvider;
struct ConfirmationPolicy;
}  // namespace confirmation
namespace security {
class SecurityProvider;
}
namespace skills {
class SkillRegistry;
}
}  // namespace zelvor::core

namespace zelvor::core::agent {

struct AgentConfig {
    context::SystemPromptSlots prompt_slots;
    llm::ToolList tools;  // shared by copies of the config
    std::uint64_t max_tool_rounds = 50;
    std::shared_ptr<security::SecurityProvider> security_provider;
    std::shared_ptr<permissions::PermissionChecker> permission_checker;
    std::shared_ptr<const permissions::PermissionPolicy> permission_policy;  // the rules as a record
    std::shared_ptr<confirmation::ConfirmationProvider> confirmation_manager;
    std::shared_ptr<const confirmation::ConfirmationPolicy> confirmation_policy;
    std::optional<queue::SessionQueueConfig> queue_config;
    std::vector<std::shared_ptr<context::ContextProvider>> context_providers;
    context::PlanningMode planning_mode = context::PlanningMode::auto_;
    bool goal_tracking = false;
    std::shared_ptr<hooks::HookExecutor> hook_executor;
    std::shared_ptr<skills::SkillRegistry> skill_registry;
    std::optional<std::uint64_t> tool_timeout_ms;
    std::optional<std::uint64_t> max_execution_time_ms;
    std::uint32_t max_parse_retries = 2;
    std::uint32_t circuit_breaker_threshold = 3;  // attempts of one model call; 0 counts as 1
    std::uint32_t duplicate_tool_call_threshold = 3;
    bool auto_compact = false;
    float auto_compact_threshold = 0.8f;
    std::uint64_t max_context_tokens = 200000;
    std::shared_ptr<memory::AgentMemory> memory;
    bool continuation_enabled = true;
    std::uint32_t max_continuation_turns = 3;

    // The defaults above, with a new registry of the built-in skills that later copies share.
    static AgentConfig defaults();
};

struct AgentResult {
    std::string text;
    std::vector<llm::Message> messages;
    llm::TokenUsage usage;  // prompt, completion and total summed over the turns; no cache counts
    std::uint64_t tool_calls_count = 0;
    std::vector<verification::VerificationReport> verification_reports;

    verification::VerificationSummary verification_summary() const;
};

// The shared parts a parent session hands to sub-agent runs.
struct ChildRunContext {
    std::optional<std::uint64_t> tool_timeout_ms;
    std::optional<std::uint64_t> max_execution_time_ms;
    std::optional<std::uint32_t> circuit_breaker_threshold;
    std::shared_ptr<security::SecurityProvider> security_provider;
    std::shared_ptr<hooks::HookExecutor> hook_executor;
    std::shared_ptr<skills::SkillRegistry> skill_registry;
    std::shared_ptr<confirmation::ConfirmationProvider> confirmation_manager;
    // The session's own permission checker. Not filled in by apply_to: the delegation tools put it
    // above the child's checker last, so the session's deny rules hold in every child run.
    std::shared_ptr<permissions::PermissionChecker> permission_checker;

    // Fills what the child leaves unset; the circuit-breaker threshold, when held, always replaces.
    void apply_to(AgentConfig& child) const;
};

}  // namespace zelvor::core::agent
