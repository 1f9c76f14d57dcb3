/*
 * Runs verification commands through the session's tool executor and keeps the resulting reports.
 * Each command becomes one check, with its exit code picked by verification_exit_code; the checks
 * form a report that is appended to the shared list and then offered to auto-save. The read
 * methods work on copies of that list, so a report recorded later does not alter what a caller
 * already holds.
 */
#include "core/session_runs/verification_runtime.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/tools/executor.h"

namespace zelvor::core::session_runs {

// The report list and executor are shared with the session, while the workspace path and tool
// context are copied as they stand now.
VerificationRuntime VerificationRuntime::from_session(const SessionRuntime& session) {
    VerificationRuntime runtime;
    runtime.persistence_ = SessionPersistenceContext::from_session(session);
    runtime.workspace_ = session.workspace;
    runtime.tool_context_ = session.tool_context;
    runtime.tool_executor_ = session.tool_executor;
    runtime.reports_ = session.verification_reports;
    return runtime;
}

void VerificationRuntime::record(verification::VerificationReport report) const {
    std::vector<verification::VerificationReport> one;
    one.push_back(std::move(report));
    reports_->append(std::move(one));
}

std::vector<verification::VerificationReport> VerificationRuntime::reports() const { return reports_->copy(); }

verification::VerificationSummary VerificationRuntime::summary() const {
    return verification::VerificationSummary::from_reports(reports_->copy());
}

std::vector<verification::VerificationPreset> VerificationRuntime::presets() const {
    return verification::verification_presets_for_workspace(workspace_);
}

// Missing metadata, a missing key, a float, a string or an out-of-range number all fall through to
// the result's own code. For example, 3000000000 is above 2147483647 and is passed over, while -1
// is accepted by the signed branch.
std::int32_t verification_exit_code(const tools::ToolResult& result) {
    if (result.metadata && result.metadata->is_object()) {
        auto it = result.metadata->find("exit_code");
        if (it != result.metadata->end()) {
            // Must be tested before the signed case, because the JSON library's is_number_integer
            // is also true for unsigned values. Read as signed, 18446744073709551615 would turn
            // into -1 and pass the range check.
            if (it->is_number_unsigned()) {
                auto v = it->get<std::uint64_t>();
                if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                    return static_cast<std::int32_t>(v);
                }
            } else if (it->is_number_integer()) {
                auto v = it->get<std::int64_t>();
                if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
                    return static_cast<std::int32_t>(v);
                }
            }
        }
    }
    return result.exit_code;
}

// A failing command does not stop the ones after it, so the report holds one check per command, in
// the given order. An empty list still gives a recorded report, with no checks.
rt::Task<verification::VerificationReport> VerificationRuntime::verify_commands(
    std::string subject, std::vector<verification::VerificationCommand> commands) const {
    const std::string tool_name = "bash";  // outlives each call: the call task borrows it
    std::vector<verification::VerificationCheck> checks;
    checks.reserve(commands.size());
    for (const auto& command : commands) {
        nlohmann::json args = nlohmann::json::object();
        args["command"] = command.command;
        if (command.timeout_ms) args["timeout"] = *command.timeout_ms;
        if (!tool_executor_) {
            // Without an executor each command gets a check with exit code 1 and this text as its
            // error, so the report stays complete.
            checks.push_back(command.check_from_execution(1, nullptr, std::string("no tool executor")));
            continue;
        }
        auto call = tool_executor_->execute_with_context(tool_name, args, tool_context_);
        base::Result<tools::ToolResult> result = co_await std::move(call);
        if (result) {
            // Points into result, so it may be used only within this iteration.
            const nlohmann::json* metadata = result->metadata ? &*result->metadata : nullptr;
            checks.push_back(command.check_from_execution(verification_exit_code(*result), metadata, std::nullopt));
        } else {
            checks.push_back(command.check_from_execution(1, nullptr, result.error().message()));
        }
    }
    verification::VerificationReport report = verification::VerificationReport::make(std::move(subject), std::move(checks));
    // Passes a copy, since the report is still returned below. It must be in the list before the
    // auto-save starts, or that save could miss it.
    record(report);
    co_await persistence_.auto_save_if_enabled();
    co_return report;
}

}  // namespace zelvor::core::session_runs
