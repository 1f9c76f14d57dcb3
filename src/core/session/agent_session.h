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
#include "base/rt/rw_lock.h"
#include "base/rt/task.h"
#include "core/commands/runtime.h"
#include "core/controls/controls.h"
#include "core/queue/session_lane_queue.h"
#include "core/session_runs/conversation.h"
#include "core/session_runs/session_runtime.h"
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

// One session. Its fields are public so the views and runtimes of the session's operations (runs,
// commands, controls, direct tools) can hold shared references to exactly the parts they use.
// Released when the last reference goes: the lane queue's scheduler stops and MCP servers the
// session alone held are disconnected (their child processes end).
class AgentSession : public std::enable_shared_from_this<AgentSession> {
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
    std::optional<std::string> init_warning;
    std::shared_ptr<tools::ToolExecutor> tool_executor;
    std::shared_ptr<session_runs::SharedHistory> history;
    std::shared_ptr<hooks::HookEngine> hook_engine;
    std::shared_ptr<mcp::McpManager> mcp_manager;
    std::shared_ptr<subagent::AgentRegistry> agent_registry;
    std::shared_ptr<skills::SkillRegistry> skill_registry;
    // Run store, active tools, current run and cancellation slot.
    std::shared_ptr<runs::RunSlots> run_slots;
    std::shared_ptr<trace::InMemoryTraceSink> trace_sink;
    std::shared_ptr<session_runs::SharedReports> verification_reports;
    std::shared_ptr<queue::SessionLaneQueue> lane_queue;
    std::shared_ptr<memory::AgentMemory> memory;
    std::shared_ptr<store::SessionStore> session_store;
    std::shared_ptr<hooks::HookExecutor> hook_executor;
    // Slash commands behind their lock.
    std::shared_ptr<commands::SessionCommands> commands;
    bool auto_save = false;
    // Whether this session created mcp_manager itself (nobody else holds its servers).
    bool owns_mcp_manager = false;
    // What the session's runs, saves and verification work on (the shared parts above, and the
    // builders of each run's loop); the conversation operations are views over it.
    std::shared_ptr<session_runs::SessionRuntime> run_runtime;
    // While held, every log event passes the session's security provider (null without one).
    std::shared_ptr<void> log_redaction;
    // Serialises slash commands' use of the history with each other (see command_session()).
    std::shared_ptr<rt::RwLock> command_history_lock = std::make_shared<rt::RwLock>();

    // ---- conversation: a slash command is answered without a run; anything else starts one ----
    rt::Task<base::Result<agent::AgentResult>> send(
        std::string prompt, std::optional<std::vector<llm::Message>> history = std::nullopt,
        session_runs::ResultMessages messages = session_runs::ResultMessages::returned);
    rt::Task<base::Result<session_runs::EventStream>> stream(
        std::string prompt, std::optional<std::vector<llm::Message>> history = std::nullopt);
    rt::Task<base::Result<agent::AgentResult>> send_with_attachments(
        std::string prompt, std::vector<llm::Attachment> attachments,
        std::optional<std::vector<llm::Message>> history = std::nullopt,
        session_runs::ResultMessages messages = session_runs::ResultMessages::returned);
    rt::Task<session_runs::EventStream> stream_with_attachments(
        std::string prompt, std::vector<llm::Attachment> attachments,
        std::optional<std::vector<llm::Message>> history = std::nullopt);
    bool cancel();
    void close();
    bool cancel_run(const std::string& run_id);
    std::vector<runs::RunSnapshot> runs() const;
    std::vector<runs::RunEventRecord> run_events(const std::string& run_id) const;
    std::optional<runs::RunSnapshot> run_snapshot(const std::string& run_id) const;
    std::optional<runs::RunSnapshot> current_run() const;
    std::vector<runs::ActiveToolSnapshot> active_tools() const;
    rt::Task<base::Result<void>> save();
    session_runs::SessionConversation conversation() const;

    // The "provider/model" and the client later runs use; /model switches both (runs in progress keep
    // theirs).
    std::string model_name() const;
    std::shared_ptr<llm::LlmClient> llm_client() const;
    void switch_model(std::string reference, std::shared_ptr<llm::LlmClient> client);
    // What the client of `reference` would be, built as the `model` option is resolved; changes nothing.
    base::Result<std::shared_ptr<llm::LlmClient>> resolve_model(const std::string& reference) const;

    // The session as the slash-command runtime and the host controls see it.
    std::shared_ptr<commands::CommandSession> command_session();
    std::shared_ptr<controls::ControlledSession> controlled_session();
    queue::QueueControl queue_control() const;
    controls::HitlControl hitl_control() const;
    controls::SessionExtensionRuntime extension_runtime() const;
    controls::DirectToolRuntime direct_tools() const;
    rt::Task<verification::VerificationReport> verify_commands(std::string subject,
                                                               std::vector<verification::VerificationCommand> commands);
    // Saves the session when its options asked for auto-save; a failure is logged only.
    rt::Task<void> auto_save_if_enabled();

    // The loop of one run: a copy of `config` with the session's hook executor (else its hook engine)
    // and the tool registry's current definitions.
    std::unique_ptr<agent::AgentLoop> build_agent_loop() const;
    // The hooks a run fires: the outside executor when one is given, else the session's hook engine.
    std::shared_ptr<hooks::HookExecutor> run_hook_executor() const;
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
    // Fails with "command_registry lock poisoned" after a command failed while holding it.
    base::Result<commands::SessionCommands::Guard> command_registry();
    base::Result<void> register_command(std::shared_ptr<commands::SlashCommand> command);
    std::size_t register_agent_dir(const std::string& dir);
    subagent::AgentDefinition register_worker_agent(subagent::WorkerAgentSpec spec);

private:
    mutable std::mutex model_mutex_;
    std::string model_name_;
    std::shared_ptr<llm::LlmClient> llm_client_;
};

}  // namespace zelvor::core::session
