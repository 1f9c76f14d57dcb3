// core/session — the steps of opening a session, in the order create_session runs them:
// prepare_session_options -> resolve_session_llm_client -> build_agent_session (capabilities, runtime,
// memory, configuration, skill tools, store, commands, history, hooks, MCP, runs).
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "core/agent/loop/config.h"
#include "core/session/agent.h"
#include "core/session/options.h"
#include "base/rt/broadcast.h"
#include "core/agent/events.h"
#include "core/tools/tool.h"

namespace zelvor::core {
namespace context {
class ContextProvider;
}
namespace llm {
class LlmClient;
}
namespace memory {
class AgentMemory;
}
namespace queue {
class SessionLaneQueue;
}
namespace skills {
class SkillRegistry;
}
namespace subagent {
class AgentRegistry;
}
namespace tools {
class ToolExecutor;
}
namespace trace {
class InMemoryTraceSink;
}
}  // namespace zelvor::core

namespace zelvor::core::session {

class AgentSession;

// Capacity of a session's AgentEvent bus.
inline constexpr std::size_t kSessionEventCapacity = 2048;

base::Result<std::shared_ptr<AgentSession>> create_session(const std::shared_ptr<Agent>& agent, std::string workspace,
                                                           std::optional<SessionOptions> options);

// Points session-level MCP servers at the agent's global manager (merging them in) and gives the
// options a session id. Never fails. `merged_tools`, when given, receives the tools of the session
// servers the merge connected: the agent's cached list predates them, and the session offers them.
SessionOptions prepare_session_options(const Agent& agent, SessionOptions options,
                                       GlobalMcpTools* merged_tools = nullptr);

// The model client of the options' model, else of the configuration's default model.
base::Result<std::shared_ptr<llm::LlmClient>> resolve_session_llm_client(const Agent& agent,
                                                                        const SessionOptions& options,
                                                                        const std::optional<std::string>& session_id);

// Every sub-step either succeeds or is switched off with a warning.
std::shared_ptr<AgentSession> build_agent_session(const std::shared_ptr<Agent>& agent, std::string workspace,
                                                  std::shared_ptr<llm::LlmClient> client, SessionOptions options,
                                                  GlobalMcpTools merged_tools = {});

struct SessionCapabilities {
    std::vector<llm::ToolDefinition> tools;
    std::vector<std::shared_ptr<context::ContextProvider>> context_providers;
    std::shared_ptr<tools::ToolExecutor> tool_executor;
    std::shared_ptr<trace::InMemoryTraceSink> trace_sink;
    std::shared_ptr<skills::SkillRegistry> skill_registry;
    std::shared_ptr<subagent::AgentRegistry> agent_registry;
};

// The tool executor with its builtin, structured-output and MCP tools, the trace sink, the sub-agent
// and skill registries and the context providers (AGENTS.md and the skills catalogue among them).
// Delegation and skill tools are filed later, once the session runtime exists.
SessionCapabilities build_session_capabilities(const GlobalMcpTools& global_tools, const Agent& agent,
                                               const std::filesystem::path& workspace,
                                               const std::shared_ptr<llm::LlmClient>& client,
                                               const SessionOptions& options);

// Appends the "agents_md" provider when the workspace root holds a non-empty, readable AGENTS.md.
void push_agents_md_context(const std::filesystem::path& workspace,
                            std::vector<std::shared_ptr<context::ContextProvider>>& providers);

struct SessionRuntime {
    tools::ToolContext tool_context;  // carries the bus sender
    rt::Broadcast<agent::AgentEvent> event_bus{kSessionEventCapacity};
    std::shared_ptr<confirmation::ConfirmationProvider> confirmation_provider;
    std::shared_ptr<queue::SessionLaneQueue> lane_queue;
};

SessionRuntime build_session_runtime(const Agent& agent, const std::filesystem::path& workspace,
                                     const std::string& session_id, const SessionOptions& options,
                                     const tools::ToolExecutor& executor);

struct SessionMemory {
    std::optional<std::string> init_warning;
    std::shared_ptr<memory::AgentMemory> memory;
};
SessionMemory resolve_session_memory(const SessionOptions& options);

std::shared_ptr<store::SessionStore> resolve_session_store(const Agent& agent, const SessionOptions& options);

// The parent context of delegated child runs: the session's limits and security provider, its
// confirmation provider (built from a policy when the options give one), its skill registry and its
// permission checker (whose denials hold in every child). No hook executor: child runs do not fire
// the parent's hooks.
agent::ChildRunContext make_child_run_context(const SessionOptions& options, const agent::AgentConfig& session_config);

}  // namespace zelvor::core::session
