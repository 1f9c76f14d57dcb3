/*
 * Forwards a session's synchronous accessors to the shared parts it holds, such as the hook
 * engine, tool registry, trace sink and history, so the session keeps no second copy of their
 * state. The verification calls build on each other: recorded reports are copied out, reduced to a
 * summary, then formatted as text.
 */
#include "core/session/agent_session.h"

#include "base/log/log.h"
#include "core/session/agent.h"
#include "core/session/blocking.h"
#include "core/queue/session_lane_queue.h"
#include "core/mcp/manager.h"
#include "core/session/definitions.h"
#include "core/hooks/engine.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"

namespace zelvor::core::session {

namespace {
constexpr std::string_view kLogTarget = "zelvor_code_core::session::agent_session";
}

// Leaves the shared parts null, apart from command_history_lock, which its initializer creates.
// The code that opens a session must fill them before the accessors below are called, since those
// dereference them directly.
AgentSession::AgentSession() = default;
// The lane scheduler holds the queue weakly and stops once the last holder lets go; an MCP manager
// the session made itself closes its servers' transports (ending stdio children) as it goes.
AgentSession::~AgentSession() = default;

void AgentSession::warn_deferred_init() const {
    if (init_warning) {
        base::log::warn(kLogTarget, "Session init warning: {}", {{"session_id", session_id}}, *init_warning);
    }
}

}  // namespace zelvor::core::session

namespace zelvor::core::session {

std::size_t AgentSession::hook_count() const { return hook_engine->hook_count(); }
void AgentSession::register_hook(hooks::Hook hook) { hook_engine->register_hook(std::move(hook)); }
std::optional<hooks::Hook> AgentSession::unregister_hook(const std::string& id) { return hook_engine->unregister_hook(id); }
void AgentSession::register_hook_handler(const std::string& hook_id, std::shared_ptr<hooks::HookHandler> handler) {
    hook_engine->register_handler(hook_id, std::move(handler));
}
void AgentSession::unregister_hook_handler(const std::string& hook_id) { hook_engine->unregister_handler(hook_id); }

// Read from the registry on each call, so tools registered after the session was opened are
// included.
std::vector<llm::ToolDefinition> AgentSession::tool_definitions() const { return tool_executor->registry()->definitions(); }

std::vector<std::string> AgentSession::tool_names() const {
    std::vector<std::string> names;
    // The definitions are this call's own copy, so their names can be moved out without touching
    // the registry.
    for (auto& definition : tool_definitions()) names.push_back(std::move(definition.name));
    return names;
}

std::vector<trace::TraceEvent> AgentSession::trace_events() const { return trace_sink->events(); }

std::vector<verification::VerificationReport> AgentSession::verification_report_list() const {
    return verification_reports->copy();
}

void AgentSession::record_verification_report(verification::VerificationReport report) {
    // The list takes a batch, so a single report goes in as a batch of one.
    verification_reports->append({std::move(report)});
}

// Worked out afresh from a copy of the reports, so a report recorded after the call is not in the
// result.
verification::VerificationSummary AgentSession::verification_summary() const {
    return verification::VerificationSummary::from_reports(verification_report_list());
}

std::string AgentSession::verification_summary_text() const {
    return verification::format_verification_summary(verification_summary());
}

std::vector<verification::VerificationPreset> AgentSession::verification_presets() const {
    return verification::verification_presets_for_workspace(workspace);
}

std::vector<llm::Message> AgentSession::history_messages() const { return history->copy(); }

base::Result<commands::SessionCommands::Guard> AgentSession::command_registry() { return commands->registry(); }

base::Result<void> AgentSession::register_command(std::shared_ptr<commands::SlashCommand> command) {
    return commands->register_command(std::move(command));
}

// The session:: qualifier is needed here and in register_worker_agent: the bare name would find
// the member itself, not the free function.
std::size_t AgentSession::register_agent_dir(const std::string& dir) { return session::register_agent_dir(*this, dir); }

subagent::AgentDefinition AgentSession::register_worker_agent(subagent::WorkerAgentSpec spec) {
    return session::register_worker_agent(*this, std::move(spec));
}

}  // namespace zelvor::core::session
