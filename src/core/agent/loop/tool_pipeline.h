// core/agent/loop — the parts of the tool-call pipeline that stand on their own: the one result shape
// of an executed or refused call, its retry hints, verification-report collection, the tool-result
// message, the lane command of a queued call and the reading of its answer, the queue seam, and the
// gate that tools running other tools (batch, program) ask for each inner call.
// The stages themselves are members of AgentLoop (agent_loop.h), in tool_*.cc and parallel_tool_runtime.cc.
// Uses: core/tools, core/queue, core/skills, core/confirmation, core/verification.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/confirmation/safety_gate.h"
#include "core/llm/types.h"
#include "core/queue/session_command.h"
#include "core/queue/session_lane_queue.h"
#include "core/tools/tool.h"
#include "core/verification/verification.h"

namespace zelvor::core::tools {
class ToolExecutor;
}
namespace zelvor::core::hooks {
class HookExecutor;
}

namespace zelvor::core::agent {

class ExecutionLoopState;

inline constexpr std::string_view kTransientRetryHint = " [transient - you may retry this tool call]";
inline constexpr std::string_view kPermanentRetryHint = " [permanent - do not retry without changing the arguments]";

// What every executed or refused tool call comes to.
struct NormalizedToolResult {
    std::string output;
    std::int32_t exit_code = 0;
    std::optional<nlohmann::json> metadata;
    std::vector<llm::Attachment> images;
    bool is_error = false;

    // A result keeps its parts (is_error when the exit code is not 0); an error becomes
    // "Tool execution error: {}{}" with its retry hint, exit code 1.
    static NormalizedToolResult from_execution(base::Result<tools::ToolResult> outcome);
    // A call the gate refused: the text, exit code 1, nothing else.
    static NormalizedToolResult refusal(std::string text);
};

// Whether an execution error's text reads as worth retrying (time-outs, refused or reset
// connections, rate limits and the like), by plain substrings of the lower-cased text.
bool is_transient_tool_error(std::string_view text);

// Appends the report under "verification_report" of the metadata, if any; a value that does not
// read as a report is logged and dropped.
void collect_verification_report(std::vector<verification::VerificationReport>& reports,
                                  const std::optional<nlohmann::json>& metadata);

// One tool-result message at the end of the conversation (with the images after the text, if any).
void push_tool_result_message(ExecutionLoopState& state, const std::string& tool_call_id, std::string content,
                              bool is_error, std::vector<llm::Attachment> images);

// "Tool '{}' is not allowed by any active skill." or nothing: the same rule the gate applies.
std::optional<std::string> active_skill_refusal(const skills::SkillRegistry* registry, std::string_view tool_name);

// A queued call's answer {"exit_code", "metadata", "output"} read back into a ToolResult: "output"
// must be a string; "exit_code" counts only as an integer (its low 32 bits); "metadata" is kept
// unless null or absent. No images.
base::Result<tools::ToolResult> tool_result_from_queue_answer(const std::string& tool_name,
                                                              const nlohmann::json& answer);

// One approved call as a lane command. Running it checks the active skills again, then runs the tool;
// it reads its fields only, so the lane may run it more than once.
class ToolCommand final : public queue::SessionCommand {
public:
    ToolCommand(std::string tool_name, tools::ToolContext ctx, nlohmann::json args,
                std::shared_ptr<tools::ToolExecutor> tool_executor,
                std::shared_ptr<skills::SkillRegistry> skill_registry);

    rt::Task<base::Result<nlohmann::json>> execute() override;
    std::string command_type() const override { return tool_name; }
    nlohmann::json payload() const override { return args; }

    const std::string tool_name;
    const tools::ToolContext ctx;
    const nlohmann::json args;
    const std::shared_ptr<tools::ToolExecutor> tool_executor;
    const std::shared_ptr<skills::SkillRegistry> skill_registry;
};

// Where approved calls are queued when the session has a lane queue.
class ToolCommandQueue {
public:
    virtual ~ToolCommandQueue() = default;
    // An error: the queue refused the command and nothing of it ran. Otherwise where its one outcome
    // arrives.
    virtual rt::Task<base::Result<queue::SessionOutcomeReceiver>> submit_by_tool(
        std::string tool_name, std::unique_ptr<queue::SessionCommand> command) = 0;
};

// The session's lane queue as a ToolCommandQueue (on the lane the tool name selects).
std::shared_ptr<ToolCommandQueue> lane_tool_queue(std::shared_ptr<queue::SessionLaneQueue> queue);

// The gate for calls a tool makes on the model's behalf (batch invocations, program calls): the
// run's pre_tool_use hooks, the active skills, then the permission checker; a call that would need a
// human's confirmation is refused, since nobody can be asked in the middle of another tool's run.
// A call that ran is told to the run's post_tool_use hooks.
class PipelineCallGate final : public tools::ToolCallGate {
public:
    struct Parts {
        std::shared_ptr<permissions::PermissionChecker> checker;
        std::shared_ptr<skills::SkillRegistry> skills;
        std::shared_ptr<confirmation::ConfirmationProvider> confirmation;
        std::shared_ptr<hooks::HookExecutor> hooks;
        std::optional<std::string> session_id;  // as the run's hook payloads give it
        std::string working_directory;
    };
    explicit PipelineCallGate(Parts parts) : parts_(std::move(parts)) {}

    rt::Task<base::Result<void>> check(std::string tool_name, nlohmann::json args,
                                       tools::ToolContext context) const override;
    void completed(const std::string& tool_name, const nlohmann::json& args,
                   const base::Result<tools::ToolResult>& result, std::chrono::nanoseconds elapsed) const override;

private:
    Parts parts_;
};

// "Tool '{}' requires confirmation and cannot run as part of another tool's call."
std::string inner_call_confirmation_refusal(std::string_view tool_name);

// The first stage's verdict on one call.
struct PreflightOutcome {
    enum class Kind { go_on, handled, failed };
    Kind kind = Kind::go_on;
    std::string error;  // failed: the give-up text that ends the run
};

// The five tool names a parallel write batch may hold.
bool is_batch_write_tool(std::string_view tool_name);

}  // namespace zelvor::core::agent
