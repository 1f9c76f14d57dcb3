// core/subagent — the agent registry, the built-in agents and agent files. See definition.h.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "core/subagent/definition.h"

namespace zelvor::core::subagent {

// Definitions by exact name; starts with the five built-in agents. Thread-safe.
class AgentRegistry {
public:
    AgentRegistry();
    // Adds or replaces the definition under its name.
    void register_agent(AgentDefinition definition);
    // A copy of the definition, or nothing.
    std::optional<AgentDefinition> get(std::string_view name) const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, AgentDefinition, std::less<>> agents_;
};

// explore, general, plan, verification, review.
std::vector<AgentDefinition> builtin_agents();

// The definitions of the .md, .yaml and .yml files directly inside `dir`, in listing order. Never
// fails: unreadable or invalid files are logged and skipped.
std::vector<AgentDefinition> load_agents_from_dir(const std::filesystem::path& dir);

base::Result<AgentDefinition> parse_agent_md(std::string_view text);
base::Result<AgentDefinition> parse_agent_yaml(std::string_view text);

}  // namespace zelvor::core::subagent
