// core/session — SessionOptions: what one session is opened with, before it exists.
// Per-session overrides of the agent's model and loop limits, the stores, the policies, the prompt
// slots, skills, sub-agents and MCP servers, and the shared extension objects. Read only while the
// session is built; nothing keeps it afterwards.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/confirmation/policy.h"
#include "core/context/prompts.h"
#include "core/permissions/policy.h"
#include "core/queue/config.h"
#include "core/subagent/definition.h"

namespace zelvor::memory {
class MemoryStore;
}
namespace zelvor::core {
namespace context {
class ContextProvider;
}
namespace confirmation {
class ConfirmationProvider;
}
namespace hooks {
class HookExecutor;
}
namespace mcp {
class McpManager;
}
namespace security {
class SecurityProvider;
}
namespace skills {
class SkillRegistry;
}
namespace store {
class SessionStore;
}
namespace tools {
class BashSandbox;
}
}  // namespace zelvor::core

namespace zelvor::core::session {

// Artifact store limits used when the options give none: 256 artifacts, 16 MiB in all.
inline constexpr std::uint64_t kDefaultMaxArtifacts = 256;
inline constexpr std::uint64_t kDefaultMaxArtifactBytes = 16u * 1024u * 1024u;

struct ArtifactLimits {
    std::uint64_t max_artifacts = kDefaultMaxArtifacts;
    std::uint64_t max_total_bytes = kDefaultMaxArtifactBytes;
    friend bool operator==(const ArtifactLimits&, const ArtifactLimits&) = default;
};

// Every field is public and may be assigned; the builders below cover what needs more than an
// assignment. Shared fields are reference-counted handles; assigning one releases the previous one.
struct SessionOptions {
    std::optional<ArtifactLimits> artifact_limits;
    std::optional<std::uint64_t> tool_timeout_ms;
    std::optional<std::uint64_t> max_execution_time_ms;
    std::optional<std::uint32_t> thinking_budget;  // applied only together with `model`
    std::optional<std::uint64_t> max_tool_rounds;
    std::optional<queue::SessionQueueConfig> queue_config;  // present: the session gets a lane queue
    std::vector<std::filesystem::path> agent_dirs;
    std::vector<subagent::WorkerAgentSpec> worker_agents;
    std::vector<std::shared_ptr<context::ContextProvider>> context_providers;
    std::vector<std::filesystem::path> skill_dirs;  // loaded into the session's skills when it opens
    std::optional<std::string> model;               // "provider/model"
    std::optional<permissions::PermissionPolicy> permission_policy;
    std::optional<std::string> memory_dir;
    std::optional<std::string> session_id;  // none: a random UUID when the session opens
    std::optional<context::SystemPromptSlots> prompt_slots;
    std::optional<std::uint32_t> max_parse_retries;
    std::optional<std::uint32_t> circuit_breaker_threshold;
    std::optional<float> auto_compact_threshold;  // none: 0.8 in the session
    std::optional<std::uint32_t> max_continuation_turns;
    std::optional<float> temperature;  // applied only together with `model`
    std::optional<confirmation::ConfirmationPolicy> confirmation_policy;
    std::shared_ptr<security::SecurityProvider> security_provider;
    std::shared_ptr<confirmation::ConfirmationProvider> confirmation_manager;  // wins over the policy
    std::shared_ptr<permissions::PermissionChecker> permission_checker;
    std::shared_ptr<skills::SkillRegistry> skill_registry;  // skills that join the session's registry
    std::shared_ptr<::zelvor::memory::MemoryStore> memory_store;      // wins over memory_dir
    std::shared_ptr<store::SessionStore> session_store;     // wins over the configuration's sessions_dir
    std::shared_ptr<tools::BashSandbox> sandbox;
    std::shared_ptr<mcp::McpManager> mcp_manager;  // session-level servers, merged into the agent's
    std::shared_ptr<hooks::HookExecutor> hook_executor;  // an outside hook executor
    bool goal_tracking = false;
    bool auto_save = false;
    bool auto_compact = false;
    context::PlanningMode planning_mode = context::PlanningMode::auto_;
    std::optional<bool> continuation_enabled;  // none: the agent's setting

    // The defaults above (equal to a value-initialised record).
    static SessionOptions make() { return {}; }

    // Builders: each consumes the record and returns it.

    // Appends the path; a repeated path gives a second entry.
    SessionOptions with_agent_dir(std::filesystem::path dir) &&;
    // Loads the directory's skills at once into `skill_registry` (a new empty registry when there is
    // none; an existing registry is shared, so its other holders see the skills too). A failure is a
    // warning and the registry is still set.
    SessionOptions with_skills_from_dir(std::filesystem::path dir) &&;
    // Opens a file session store on the directory (created with its parents). Without a usable runtime
    // on this thread, or when the directory cannot be made, a warning and the record is unchanged.
    SessionOptions with_file_session_store(std::filesystem::path dir) &&;
    SessionOptions with_session_store(std::shared_ptr<store::SessionStore> store) &&;
    SessionOptions with_queue_config(queue::SessionQueueConfig config) &&;
    SessionOptions with_prompt_slots(context::SystemPromptSlots slots) &&;
    SessionOptions with_worker_agent(subagent::WorkerAgentSpec spec) &&;
    SessionOptions with_hook_executor(std::shared_ptr<hooks::HookExecutor> executor) &&;
    // A new registry of only the built-in skills, replacing any registry set before.
    SessionOptions with_builtin_skills() &&;
    SessionOptions with_skill_registry(std::shared_ptr<skills::SkillRegistry> registry) &&;
    // A default security provider with no custom patterns and every switch on.
    SessionOptions with_default_security() &&;
    // Sets the policy and a checker that is a copy of it (replacing an earlier checker).
    SessionOptions with_permission_policy(permissions::PermissionPolicy policy) &&;
    // Sets only the checker; the policy record keeps its value.
    SessionOptions with_permission_checker(std::shared_ptr<permissions::PermissionChecker> checker) &&;
    SessionOptions with_confirmation_policy(confirmation::ConfirmationPolicy policy) &&;
    // Clamped to 0..1; does not switch auto_compact on.
    SessionOptions with_auto_compact_threshold(float threshold) &&;
};

}  // namespace zelvor::core::session
