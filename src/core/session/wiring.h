// core/session — the points where pieces of neighbouring rooms plug into a new session: the
// delegation tools (task, parallel_task), the Skill tool, the slash-command registry and the loop's
// tool-call pipeline, and saving the session record. Each is one function so the session builder calls the same thing whether or
// not the piece exists yet; until it does, the function files nothing (or answers none) and the
// session works without it.
#pragma once
#include <memory>
#include <string>

#include "base/rt/task.h"
#include "core/agent/loop/config.h"

namespace zelvor::core {
namespace agent {
class ToolTurnRunner;
}
namespace llm {
class LlmClient;
}
namespace mcp {
class McpManager;
}
namespace skills {
class SkillRegistry;
}
namespace subagent {
class AgentRegistry;
}
namespace tools {
class ToolExecutor;
class ToolRegistry;
}  // namespace tools
}  // namespace zelvor::core

namespace zelvor::core::session {

class AgentSession;

struct DelegationToolsArgs {
    tools::ToolRegistry& registry;
    std::shared_ptr<llm::LlmClient> client;
    std::shared_ptr<subagent::AgentRegistry> agents;
    std::string workspace;
    std::shared_ptr<mcp::McpManager> mcp_manager;  // may be null
    agent::ChildRunContext parent;
};

struct SkillToolArgs {
    tools::ToolRegistry& registry;
    std::shared_ptr<llm::LlmClient> client;
    std::shared_ptr<skills::SkillRegistry> skills;
    std::shared_ptr<tools::ToolExecutor> executor;
    agent::AgentConfig config;  // the session configuration of this moment
};

struct SessionToolSeams {
    // task and parallel_task (the sub-agent room's delegation tools).
    static void install_delegation_tools(DelegationToolsArgs args);
    // The Skill tool, which runs one skill as a child run.
    static void install_skill_tool(SkillToolArgs args);
    // Writes the session record and its side files to the session's store; a failure is logged
    // ("Auto-save failed for session {}: {}") and never returned.
    static rt::Task<void> save_session(std::shared_ptr<AgentSession> session);
    // The tool-call pipeline a run's loop uses; null means the loop's direct runner.
    static std::shared_ptr<agent::ToolTurnRunner> make_tool_turn_runner();
};

}  // namespace zelvor::core::session
