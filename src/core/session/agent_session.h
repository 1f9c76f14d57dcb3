// core/session — AgentSession: one session of an Agent, bound to one workspace. See agent.h.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "base/rt/broadcast.h"
#include "core/agent/events.h"
#include "core/agent/loop/config.h"
#include "core/llm/types.h"
#include "core/session/options.h"
#include "core/hooks/engine.h"
#include "core/subagent/definition.h"
#include "core/tools/tool.h"
#include "core/trace/trace.h"
#include "core/verification/commands.h"
#include "core/verification/verification.h"

namespace zelvor::memory {
class MemoryStore;
}
namespace zelvor::core {
namespace agent {
class AgentLoop;
}
namespace commands {
class CommandRegistry;
}
namespace hooks {
class HookEngine;
class HookExecutor;
}  // namespace hooks
namespace llm {
class LlmClient;
}
namespace mcp {
class McpManager;
}
namespace memory {
class AgentMemory;
}
namespace queue {
class SessionLaneQueue;
}
namespace runs {
struct RunSlots;
}
namespace skills {
class SkillRegistry;
}
namespace store {
class SessionStore;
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

class Agent;

// The conversation history, shared with runs and views.
struct SessionHistory {
    mutable std::shared_mutex mutex;
    std::vector<llm::Message> messages;

    std::vector<llm::Message> copy() const {
        std::shared_lock lock(mutex);
        return messages;
    }
    void replace(std::vector<llm::Message> next) {
        std::unique_lock lock(mutex);
        messages = std::move(next);
    }
};

// The session's verification reports, oldest first.
struct VerificationReports {
    mutable std::mutex mutex;
    std::vector<verification::VerificationReport> reports;
};

// One session. Its fields are public so the views and runtimes of the session's operations (runs,
// commands, controls, direct tools) can hold shared references to exactly the parts they use.
// Released when the last reference goes: the lane queue's scheduler stops and MCP servers the
// session alone held are disconnected (their child processes end).
class AgentSession {
public:
    AgentSession();
    ~AgentSession();
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    std::shared_ptr<Agent> agent;  // keeps the agent alive as long as the session
    agent::AgentConfig config;
    tools::ToolContext tool_context;  // carries the session's AgentEvent sender
    std::optional<rt::Broadcast<agent::AgentEvent>> event_bus;  // the same bus, for the loop and its queue
    std::filesystem::path workspace;
    std::string session_id;
    std::string model_name;
    std::optional<std::string> init_warning;
    std::shared_ptr<llm::LlmClient> llm_client;
    std::shared_ptr<tools::ToolExecutor> tool_executor;
    std::shared_ptr<SessionHistory> history;
    std::shared_ptr<hooks::HookEngine> hook_engine;
    std::shared_ptr<mcp::McpManager> mcp_manager;
    std::shared_ptr<subagent::AgentRegistry> agent_registry;
    std::shared_ptr<skills::SkillRegistry> skill_registry;
    // Run store, active tools, current run and cancellation slot.
    std::shared_ptr<runs::RunSlots> run_slots;
    std::shared_ptr<trace::InMemoryTraceSink> trace_sink;
    std::shared_ptr<VerificationReports> verification_reports;
    std::shared_ptr<queue::SessionLaneQueue> lane_queue;
    std::shared_ptr<memory::AgentMemory> memory;
    std::shared_ptr<store::SessionStore> session_store;
    std::shared_ptr<hooks::HookExecutor> hook_executor;
    // Slash commands; lock command_registry_mutex around every use.
    std::shared_ptr<commands::CommandRegistry> command_registry;
    std::shared_ptr<std::mutex> command_registry_mutex = std::make_shared<std::mutex>();
    bool auto_save = false;
    // Whether this session created mcp_manager itself (nobody else holds its servers).
    bool owns_mcp_manager = false;

    // The loop of one run: a copy of `config` with the session's hook executor (else its hook engine)
    // and the tool registry's current definitions.
    std::unique_ptr<agent::AgentLoop> build_agent_loop() const;
    // Logs the start-up warning again, if there is one.
    void warn_deferred_init() const;

    // ---- accessors: synchronous, short locks only, none of them fails ----
    // Hooks of the session's own engine (an outside hook executor's hooks are not counted).
    std::size_t hook_count() const;
    void register_hook(hooks::Hook hook);
    std::optional<hooks::Hook> unregister_hook(const std::string& id);
    void register_hook_handler(const std::string& hook_id, std::shared_ptr<hooks::HookHandler> handler);
    void unregister_hook_handler(const std::string& hook_id);
    // The live tool registry, in its map order.
    std::vector<llm::ToolDefinition> tool_definitions() const;
    std::vector<std::string> tool_names() const;
    std::vector<trace::TraceEvent> trace_events() const;
    std::vector<verification::VerificationReport> verification_report_list() const;
    void record_verification_report(verification::VerificationReport report);
    verification::VerificationSummary verification_summary() const;
    std::string verification_summary_text() const;
    std::vector<verification::VerificationPreset> verification_presets() const;
    std::vector<llm::Message> history_messages() const;
    // Exclusive use of the slash-command registry until the guard goes; dispatch waits meanwhile.
    struct CommandRegistryGuard {
        std::unique_lock<std::mutex> lock;
        commands::CommandRegistry* registry = nullptr;
    };
    CommandRegistryGuard command_registry_guard() const;
    std::size_t register_agent_dir(const std::string& dir);
    subagent::AgentDefinition register_worker_agent(subagent::WorkerAgentSpec spec);
};

}  // namespace zelvor::core::session
