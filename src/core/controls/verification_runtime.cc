/*
 * Runs verification commands through the bash tool, one after another, and gathers the outcomes in
 * a report. Each command yields one check whether the tool call succeeds or fails, so the checks
 * match the commands in number and order. The report is recorded on the session before the
 * auto-save is awaited, and returned after that.
 */
#include <limits>

#include "core/controls/controls.h"
#include "core/tools/executor.h"

namespace zelvor::core::controls {

VerificationRuntime::VerificationRuntime(ControlledSession& session)
    : session_(session), executor_(session.tool_executor()), context_(session.tool_context()) {}

namespace {

// The command's exit code as the bash tool reported it in its metadata, else the result's own.
std::int32_t exit_code_of(const tools::ToolResult& result) {
    // The metadata value counts only as an integer that fits in 32 bits: 2 is returned as 2, while
    // 4294967295 exceeds 2147483647 and falls through to result.exit_code instead of wrapping to
    // -1.
    if (result.metadata && result.metadata->is_object()) {
        auto it = result.metadata->find("exit_code");
        if (it != result.metadata->end() && it->is_number_integer()) {
            // Unsigned values are tested apart, because reading 18446744073709551615 as a signed
            // 64-bit number would give -1 and pass the range test below.
            if (it->is_number_unsigned()) {
                auto value = it->get<std::uint64_t>();
                if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                    return static_cast<std::int32_t>(value);
                }
            } else {
                auto value = it->get<std::int64_t>();
                if (value >= std::numeric_limits<std::int32_t>::min() &&
                    value <= std::numeric_limits<std::int32_t>::max()) {
                    return static_cast<std::int32_t>(value);
                }
            }
        }
    }
    return result.exit_code;
}

}  // namespace

rt::Task<verification::VerificationReport> VerificationRuntime::verify_commands(
    std::string subject, std::vector<verification::VerificationCommand> commands) {
    const std::string name = "bash";
    std::vector<verification::VerificationCheck> checks;
    checks.reserve(commands.size());
    for (const verification::VerificationCommand& command : commands) {
        nlohmann::json args = {{"command", command.command}};
        if (command.timeout_ms) args["timeout"] = *command.timeout_ms;
        base::Result<tools::ToolResult> result = co_await executor_->execute_with_context(name, args, context_);
        if (result) {
            const nlohmann::json* metadata = result->metadata ? &*result->metadata : nullptr;
            checks.push_back(command.check_from_execution(exit_code_of(*result), metadata, std::nullopt));
        } else {
            // The tool call itself failed, so there is no exit code to read; 1 stands for the
            // failure and the error chain says why.
            checks.push_back(command.check_from_execution(1, nullptr, result.error().chain()));
        }
    }
    verification::VerificationReport report = verification::VerificationReport::make(std::move(subject), std::move(checks));
    session_.record_verification_report(report);
    co_await session_.auto_save_if_enabled();
    co_return report;
}

}  // namespace zelvor::core::controls
