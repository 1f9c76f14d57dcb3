// core/subagent — the sub-agents a session can delegate to.
// Owns: AgentDefinition, WorkerAgentSpec and the six worker kinds with their profiles (step limit,
//       permission set, prompt), the agent registry with the five built-in agents, and the agent
//       file formats (Markdown with YAML front matter, YAML) (registry.h).
//       Also: applying a definition to a child run's configuration (apply.cc).
// Not here: running child runs (core/delegation).
// Uses: core/permissions, core/agent/loop (AgentConfig) and core/confirmation in apply.cc, yaml-cpp
//       (in the sources only).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "core/permissions/policy.h"

namespace YAML {
class Node;
}

namespace zelvor::core::agent {
struct AgentConfig;
}

namespace zelvor::core::subagent {

// The model a definition names: "provider/model", or the model alone.
struct ModelConfig {
    std::string model;
    std::optional<std::string> provider;

    // Split at the first "/"; without one the whole text is the model.
    static ModelConfig from_model_ref(std::string_view text);
    std::string model_ref() const;

    friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

enum class ConfirmationInheritance { auto_approve, deny_on_ask, inherit_parent };
std::string_view confirmation_inheritance_name(ConfirmationInheritance value);

struct AgentDefinition {
    std::string name;
    std::string description;
    bool native = false;
    bool hidden = false;
    permissions::PermissionPolicy permissions;  // no rules, enabled, default decision ask
    std::optional<ModelConfig> model;
    std::optional<std::string> prompt;
    std::optional<std::uint32_t> max_steps;
    std::optional<ConfirmationInheritance> confirmation_inheritance;

    static AgentDefinition make(std::string name, std::string description);
    AgentDefinition with_model(ModelConfig model) &&;
    // Whether the policy holds at least one allow or deny rule (ask rules alone do not count).
    bool has_rules() const { return !permissions.allow.empty() || !permissions.deny.empty(); }

    // Fills what a child run's configuration leaves unset, each step on its own: the permission
    // checker (and the policy record) when the policy has a rule or denies by default, the `extra`
    // prompt slot, the step limit when it still holds the default 50, and an auto-approving
    // confirmation provider for "auto_approve", or when the inheritance is unset and the policy has
    // a rule. Never fails.
    void apply_to(agent::AgentConfig& config) const;
};

enum class WorkerAgentKind { ReadOnly, Planner, Implementer, Verifier, Reviewer, Custom };

// "explore", "plan", "general", "verification", "review", "custom".
std::string_view worker_kind_name(WorkerAgentKind kind);
// Trimmed and ASCII-lower-cased, then the names, YAML aliases and further names;
// "unknown worker agent kind '{}'" otherwise.
base::Result<WorkerAgentKind> worker_kind_from_str(std::string_view text);

struct KindProfile {
    std::uint32_t max_steps;
    permissions::PermissionPolicy permissions;
    std::optional<std::string> prompt;
};
KindProfile kind_profile(WorkerAgentKind kind);

struct WorkerAgentSpec {
    std::string name;
    std::string description;
    WorkerAgentKind kind = WorkerAgentKind::Custom;
    bool hidden = false;
    std::optional<permissions::PermissionPolicy> permissions;
    std::optional<ModelConfig> model;
    std::optional<std::string> prompt;
    std::optional<std::uint32_t> max_steps;
    std::optional<ConfirmationInheritance> confirmation_inheritance;

    WorkerAgentSpec with_model(ModelConfig model) &&;
    WorkerAgentSpec with_permissions(permissions::PermissionPolicy policy) &&;
    // The kind's profile fills what the WorkerAgentSpec leaves unset; the result always has a step limit.
    AgentDefinition into_agent_definition() &&;
};

// The record forms of agent files; errors carry the YAML reader's message.
base::Result<AgentDefinition> read_agent_definition(const YAML::Node& node);
base::Result<WorkerAgentSpec> read_worker_spec(const YAML::Node& node);

// The default prompts of the kind profiles, quoted exactly.
extern const std::string_view kExplorePrompt;
extern const std::string_view kPlanPrompt;
extern const std::string_view kReviewPrompt;
extern const std::string_view kVerificationPrompt;

}  // namespace zelvor::core::subagent
