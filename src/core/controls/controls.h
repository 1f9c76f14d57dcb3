// core/controls — what a host does to a live session besides prompting it: its lane queue and
// external tasks, tool confirmations, MCP servers added on the fly, direct tool calls and verification
// commands. Each concern is a short-lived view over the session built for one call.
// Owns: ControlledSession (what the views need of a session), HitlControl, SessionExtensionRuntime,
// DirectToolRuntime, VerificationRuntime, parse_glob_output.
// Not here: the queue itself and its neutral answers (core/queue QueueControl), the session.
// Uses: core/queue, core/confirmation, core/mcp, core/tools, core/verification.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/confirmation/manager.h"
#include "core/mcp/config.h"
#include "core/mcp/manager.h"
#include "core/queue/session_lane_queue.h"
#include "core/tools/tool.h"
#include "core/verification/commands.h"
#include "core/verification/verification.h"

namespace zelvor::core::tools {
class ToolExecutor;
}

namespace zelvor::core::controls {

// What the controls need of a session; the session implements it. Every getter hands out a shared
// reference or a copy, so a view stays valid while the session changes.
class ControlledSession {
public:
    virtual ~ControlledSession() = default;

    virtual std::string session_id() const = 0;
    virtual std::filesystem::path workspace() const = 0;
    // Absent when the session was built without a queue configuration.
    virtual std::shared_ptr<queue::SessionLaneQueue> lane_queue() const = 0;
    // Absent when the session has no confirmation provider.
    virtual std::shared_ptr<confirmation::ConfirmationProvider> confirmation_provider() const = 0;
    virtual std::shared_ptr<mcp::McpManager> mcp_manager() const = 0;
    virtual std::shared_ptr<tools::ToolExecutor> tool_executor() const = 0;
    // A copy of the session's tool context (workspace, event sender, search settings, sandbox).
    virtual tools::ToolContext tool_context() const = 0;
    // Appends to the session's verification reports.
    virtual void record_verification_report(verification::VerificationReport report) = 0;
    // Saves the session when its options ask for auto-save; a failed save is logged, never returned.
    virtual rt::Task<void> auto_save_if_enabled() = 0;
};

// The session's lane queue, or the answers of a session without one.
queue::QueueControl queue_control(const ControlledSession& session);

// Tool confirmations; a session without a provider answers false, 0 and nothing.
class HitlControl {
public:
    explicit HitlControl(std::shared_ptr<confirmation::ConfirmationProvider> provider)
        : provider_(std::move(provider)) {}
    static HitlControl from_session(const ControlledSession& session);

    // True when a confirmation for `tool_id` was waiting and has been answered. A provider that reports
    // failure: the session error kind ("Session error: {}").
    rt::Task<base::Result<bool>> confirm_tool_use(std::string tool_id, bool approved,
                                                  std::optional<std::string> reason) const;
    rt::Task<std::size_t> cancel_confirmations() const;
    rt::Task<std::vector<confirmation::PendingConfirmationInfo>> pending_confirmations() const;

private:
    std::shared_ptr<confirmation::ConfirmationProvider> provider_;
};

// MCP servers of a live session.
class SessionExtensionRuntime {
public:
    SessionExtensionRuntime(std::string session_id, std::shared_ptr<mcp::McpManager> manager,
                            std::shared_ptr<tools::ToolExecutor> executor)
        : session_id_(std::move(session_id)), manager_(std::move(manager)), executor_(std::move(executor)) {}
    static SessionExtensionRuntime from_session(const ControlledSession& session);

    // Registers and connects the server, then offers its tools as "mcp__{server}__{tool}" to this
    // session's later runs; the number of tools the server listed. A failed connection is the tool
    // error "Failed to connect MCP server: {}" and adds nothing; the entry and its error stay in the
    // manager for mcp_status.
    rt::Task<base::Result<std::size_t>> add_mcp_server(mcp::McpServerConfig config) const;
    // Withdraws the server's tools from this session, then disconnects it; its entry and last error
    // stay in the manager, so mcp_status lists it as not connected. Tools of another server whose name
    // merely begins the same way ("a" and "a__b") stay. A name never added is no error. A failed close
    // is the tool error "Failed to disconnect MCP server: {}" (the tools are withdrawn by then).
    rt::Task<base::Result<void>> remove_mcp_server(std::string name) const;
    // Every server the manager knows, by name.
    rt::Task<std::unordered_map<std::string, mcp::McpServerStatus>> mcp_status() const;

private:
    std::string session_id_;
    std::shared_ptr<mcp::McpManager> manager_;
    std::shared_ptr<tools::ToolExecutor> executor_;
};

// The result of a direct call of a tool by name; images are dropped.
struct ToolCallResult {
    std::string name;
    std::string output;
    std::int32_t exit_code = 0;
    std::optional<nlohmann::json> metadata;
    friend bool operator==(const ToolCallResult&, const ToolCallResult&) = default;
};

// The glob tool's output as paths: one per non-empty line ("\r\n" accepted), without the closing
// "{} file(s) found" line; no paths for "No files found matching pattern: {}".
std::vector<std::string> parse_glob_output(std::string_view output);

// The session's tools called by the host, outside any run: no permission policy, safety gate, hook,
// confirmation, lane queue, session tool time-out, run record or event. A tool's failure is its
// result; only a failure of the executor itself is an error (the internal kind).
class DirectToolRuntime {
public:
    DirectToolRuntime(std::shared_ptr<tools::ToolExecutor> executor, tools::ToolContext context)
        : executor_(std::move(executor)), context_(std::move(context)) {}
    static DirectToolRuntime from_session(const ControlledSession& session);

    // With the session's tool context (and its workspace-boundary check).
    rt::Task<base::Result<std::string>> bash(std::string command) const;
    // A failed glob (an invalid pattern, say) is an error holding the tool's failure text.
    rt::Task<base::Result<std::vector<std::string>>> glob(std::string pattern) const;
    rt::Task<base::Result<std::string>> grep(std::string pattern) const;
    // The read tool's numbered listing, or its failure text.
    rt::Task<base::Result<std::string>> read_file(std::string path) const;
    rt::Task<base::Result<ToolCallResult>> tool(std::string name, nlohmann::json args) const;

private:
    std::shared_ptr<tools::ToolExecutor> executor_;
    tools::ToolContext context_;
};

// Verification commands run through the bash tool, one after another, recorded as a session report.
class VerificationRuntime {
public:
    explicit VerificationRuntime(ControlledSession& session);
    static VerificationRuntime from_session(ControlledSession& session) { return VerificationRuntime(session); }

    // Never fails: a command that cannot run is a failed check. The report is recorded in the session
    // and the session auto-saved when it asks for it.
    rt::Task<verification::VerificationReport> verify_commands(std::string subject,
                                                               std::vector<verification::VerificationCommand> commands);

private:
    ControlledSession& session_;
    std::shared_ptr<tools::ToolExecutor> executor_;
    tools::ToolContext context_;
};

}  // namespace zelvor::core::controls
