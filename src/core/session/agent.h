// core/session — the agent and its sessions: the public entry of the core.
// Owns: Agent (configuration source -> CodeConfig, base AgentConfig, agent-wide skills, global MCP
//       servers), SessionOptions (options.h), AgentSession and how a session is opened, resumed or
//       specialised for an agent definition or a worker (agent_session.h).
// Not here: the ACL language (acl/), CodeConfig (core/config), the run lifecycle and conversation
//       (core/runs, core/session_runs), slash commands and session controls (core/commands,
//       core/controls), the Python layer (python/).
// Uses: nearly every core room.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/agent/loop/config.h"
#include "core/config/loader.h"
#include "core/mcp/protocol.h"
#include "core/session/options.h"

namespace zelvor::core::mcp {
class McpManager;
}
namespace zelvor::core::llm {
class LlmClient;
}

namespace zelvor::core::session {

class AgentSession;

// The configuration a source names: a path ending in .acl is read as a file ("~/" expanded through
// HOME, then USERPROFILE); .hcl, .json and JSON text are refused; anything else is inline ACL text.
base::Result<config::CodeConfig> load_code_config(std::string_view source);

// AgentConfig::defaults with the configuration's turn limit when it sets one.
agent::AgentConfig base_agent_config(const config::CodeConfig& code_config);
// The built-in skills plus every configured skill directory, as the config's shared registry.
// A directory that fails to load is a warning and skipped.
void install_global_skill_registry(agent::AgentConfig& config, const config::CodeConfig& code_config);

using GlobalMcpTools = std::vector<std::pair<std::string, mcp::McpTool>>;

// Created once from a configuration source; shared by the host and every session opened from it
// (it keeps no list of them). Immutable after creation except for the cached global MCP tools.
class Agent : public std::enable_shared_from_this<Agent> {
    struct Token {};

public:
    // Loads the configuration, checks the default model and builds the agent. Blocks on the runtime
    // while global MCP servers connect, so it must be called from a thread that may wait on it.
    static base::Result<std::shared_ptr<Agent>> create(std::string_view source);
    // The steps after loading: the default-model check, the base loop configuration, the skills and
    // the global MCP servers (connected one after another; a failure is a warning).
    static base::Result<std::shared_ptr<Agent>> from_config(config::CodeConfig code_config);
    // As create and from_config, as tasks their caller may give up on (a host waiting for Ctrl-C):
    // the configuration and skill directories are read on the blocking pool and the global MCP
    // servers connect on the runtime. An aborted creation builds no agent and ends the servers it
    // started; a read that cannot be interrupted finishes on its pool thread and is dropped.
    static rt::Task<base::Result<std::shared_ptr<Agent>>> create_async(std::string source);
    static rt::Task<base::Result<std::shared_ptr<Agent>>> from_config_async(config::CodeConfig code_config);

    Agent(Token, config::CodeConfig code_config, agent::AgentConfig config, std::shared_ptr<mcp::McpManager> global_mcp,
          GlobalMcpTools global_mcp_tools);
    ~Agent();

    const config::CodeConfig& code_config() const { return code_config_; }
    const agent::AgentConfig& config() const { return config_; }
    const std::shared_ptr<mcp::McpManager>& global_mcp() const { return global_mcp_; }

    // A copy of the cached tools of the connected global servers.
    GlobalMcpTools global_mcp_tools() const;
    // Re-reads the tools of the connected global servers; sessions opened later see the new list.
    // Does nothing without a global manager. Blocks on the runtime.
    base::Result<void> refresh_mcp_tools();

    // Opening sessions (agent_session.cc).
    base::Result<std::shared_ptr<AgentSession>> session(std::string workspace, std::optional<SessionOptions> options = {});
    base::Result<std::shared_ptr<AgentSession>> session_for_agent(std::string workspace,
                                                                  subagent::AgentDefinition definition,
                                                                  std::optional<SessionOptions> options = {});
    base::Result<std::shared_ptr<AgentSession>> session_for_worker(std::string workspace, subagent::WorkerAgentSpec spec,
                                                                   std::optional<SessionOptions> options = {});
    base::Result<std::shared_ptr<AgentSession>> resume_session(const std::string& session_id, SessionOptions options);

private:
    friend std::shared_ptr<AgentSession> build_agent_session(const std::shared_ptr<Agent>&, std::string,
                                                             std::shared_ptr<llm::LlmClient>, SessionOptions,
                                                             GlobalMcpTools);
    config::CodeConfig code_config_;
    agent::AgentConfig config_;
    std::shared_ptr<mcp::McpManager> global_mcp_;
    // Held by session construction for the whole capability build, so a refresh waits for it.
    mutable std::mutex global_mcp_tools_mutex_;
    GlobalMcpTools global_mcp_tools_;
};

}  // namespace zelvor::core::session
