// core/session_runs — a session's verification: its report list, their summary, and verification
// commands run through the bash tool into one recorded, auto-saved report.
// Owns: VerificationRuntime.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/rt/task.h"
#include "core/session_runs/persistence.h"
#include "core/session_runs/session_runtime.h"
#include "core/verification/commands.h"
#include "core/verification/verification.h"

namespace zelvor::core::session_runs {

class VerificationRuntime {
public:
    static VerificationRuntime from_session(const SessionRuntime& session);

    void record(verification::VerificationReport report) const;
    std::vector<verification::VerificationReport> reports() const;
    verification::VerificationSummary summary() const;
    std::vector<verification::VerificationPreset> presets() const;

    // Runs the commands one after another as "bash" calls straight on the tool executor (no pipeline:
    // no permission, confirmation, hook or queue), records the report and auto-saves.
    rt::Task<verification::VerificationReport> verify_commands(std::string subject,
                                                               std::vector<verification::VerificationCommand> commands) const;

private:
    SessionPersistenceContext persistence_;
    std::filesystem::path workspace_;
    tools::ToolContext tool_context_;
    std::shared_ptr<tools::ToolExecutor> tool_executor_;
    std::shared_ptr<SharedReports> reports_;
};

// The exit code a verification command reports: the metadata's "exit_code" when it is a JSON integer
// within the signed 32-bit range, else the result's own.
std::int32_t verification_exit_code(const tools::ToolResult& result);

}  // namespace zelvor::core::session_runs
