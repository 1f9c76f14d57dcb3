// core/delegation — the "Skill" tool: runs one skill's instructions as a child run whose tools are
// limited to the skill's allowed-tools list (under the session's own deny rules), and
// register_skill, which files search_skills and Skill for a session.
#pragma once
#include <memory>

#include "core/agent/loop/config.h"
#include "core/delegation/child_run.h"
#include "core/llm/client.h"
#include "core/skills/registry.h"
#include "core/tools/tool.h"

namespace zelvor::core::tools {
class ToolExecutor;
class ToolRegistry;
}  // namespace zelvor::core::tools

namespace zelvor::core::delegation {

// `config` is the session's configuration as it stands now; later changes do not reach skill runs.
// The executor is held weakly: it owns the registry that owns the tool.
std::shared_ptr<tools::Tool> make_skill_tool(agent::AgentConfig config, std::shared_ptr<skills::SkillRegistry> registry,
                                             std::shared_ptr<llm::LlmClient> llm_client,
                                             const std::shared_ptr<tools::ToolExecutor>& executor,
                                             ChildRunHost host = {});

// Registers search_skills, then Skill, as builtins.
void register_skill(tools::ToolRegistry& registry, std::shared_ptr<llm::LlmClient> llm_client,
                    std::shared_ptr<skills::SkillRegistry> skill_registry,
                    const std::shared_ptr<tools::ToolExecutor>& executor, agent::AgentConfig config,
                    ChildRunHost host = {});

}  // namespace zelvor::core::delegation
