// The one result shape of a tool call, its retry hints, verification evidence and the tool-result
// message; the lane command of a queued call, the reading of its answer and the inner-call gate.
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/util/unicode.h"
#include "core/agent/loop/execution_state.h"
#include "core/agent/loop/tool_pipeline.h"
#include "core/hooks/dispatch.h"
#include "core/tools/executor.h"

namespace zelvor::core::agent {

using base::Error;
using base::Result;
namespace log = base::log;

namespace {

// Each marker must be in lower case, since is_transient_tool_error lowers the text before
// searching for it. The declared size must equal the number of entries: a spare slot would hold an
// empty view, which is found in every text, so every error would read as transient.
constexpr std::array<std::string_view, 13> kTransientMarkers = {
    "timeout",         "timed out",   "connection refused", "connection reset",  "broken pipe",
    "temporarily unavailable", "resource temporarily unavailable", "os error 11", "os error 35",
    "rate limit",      "too many requests", "service unavailable", "network unreachable"};

// Names are compared whole and with case, unlike the markers above: "edit_file" matches,
// "Edit_File" and "edit_file_v2" do not.
constexpr std::array<std::string_view, 5> kBatchWriteTools = {"edit_file", "write_file", "create_file",
                                                               "append_to_file", "replace_in_file"};

}  // namespace

// A tool that ran and exited with 2 keeps its own output, without a hint, and is marked as an
// error. A call that failed to run, say with "Connection reset by peer", has no exit code of its
// own and gets the "Tool execution error: " prefix and the transient hint.
NormalizedToolResult NormalizedToolResult::from_execution(Result<tools::ToolResult> outcome) {
    NormalizedToolResult out;
    if (outcome) {
        out.output = std::move(outcome->output);
        out.exit_code = outcome->exit_code;
        out.metadata = std::move(outcome->metadata);
        out.images = std::move(outcome->images);
        out.is_error = out.exit_code != 0;
        return out;
    }
    // This refers into outcome, which is a by-value parameter and so lives until the return.
    const std::string& message = outcome.error().message();
    out.output = fmt::format("Tool execution error: {}{}", message,
                             is_transient_tool_error(message) ? kTransientRetryHint : kPermanentRetryHint);
    out.exit_code = 1;
    out.is_error = true;
    return out;
}

// Unlike an execution error, the text gets neither a prefix nor a retry hint, so it must be
// complete as passed in.
NormalizedToolResult NormalizedToolResult::refusal(std::string text) {
    NormalizedToolResult out;
    out.output = std::move(text);
    out.exit_code = 1;
    out.is_error = true;
    return out;
}

// One marker anywhere is enough: "Request Timed Out" becomes "request timed out" and matches
// "timed out". A text without a marker, the empty one included, is permanent.
bool is_transient_tool_error(std::string_view text) {
    std::string lower = base::util::to_lower(text);
    for (std::string_view marker : kTransientMarkers) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

void collect_verification_report(std::vector<verification::VerificationReport>& reports,
                                 const std::optional<nlohmann::json>& metadata) {
    if (!metadata || !metadata->is_object()) return;
    auto it = metadata->find("verification_report");
    if (it == metadata->end()) return;
    // Evidence is optional to the call: a value that fails to parse leaves reports as it was and
    // does not turn the tool's result into an error.
    Result<verification::VerificationReport> report = base::json::from_value<verification::VerificationReport>(*it);
    if (!report) {
        log::warn("zelvor_code_core::agent::tool_result_runtime", "Ignoring malformed verification_report tool metadata",
                  {{"error", report.error().message()}});
        return;
    }
    reports.push_back(std::move(*report));
}

void push_tool_result_message(ExecutionLoopState& state, const std::string& tool_call_id, std::string content,
                              bool is_error, std::vector<llm::Attachment> images) {
    if (images.empty()) {
        state.messages.push_back(llm::Message::tool_result(tool_call_id, std::move(content), is_error));
    } else {
        state.messages.push_back(llm::Message::tool_result_with_images(tool_call_id, std::move(content), images,
                                                                       is_error));
    }
}

std::optional<std::string> active_skill_refusal(const skills::SkillRegistry* registry, std::string_view tool_name) {
    // The temporary gate gets no permission checker and no confirmation provider, because only its
    // skill check is asked. Going through the gate keeps one copy of the rule.
    return confirmation::ToolSafetyGate(nullptr, registry, nullptr).check_skill_restrictions(tool_name);
}

bool is_batch_write_tool(std::string_view tool_name) {
    for (std::string_view name : kBatchWriteTools) {
        if (name == tool_name) return true;
    }
    return false;
}

// ---- queue answers ---------------------------------------------------------------------------------

namespace {

// The two number branches are both needed because nlohmann::json counts unsigned values as
// integers too. An answer built from an int32 holds a signed number, while a non-negative number
// parsed from text is held as unsigned.
std::int32_t exit_code_from_answer(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        auto wide = value.get<std::int64_t>();
        // Going through the unsigned types keeps the low 32 bits: -1 stays -1, and -4294967295
        // becomes 1.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
    }
    if (value.is_number_unsigned()) {
        auto wide = value.get<std::uint64_t>();
        // A value beyond the signed 64-bit range counts as no integer and gives 0, while
        // 4294967298 still fits and is cut to 2.
        if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
    }
    return 0;  // a fraction, a text, a flag, null, a list, an object
}

}  // namespace

Result<tools::ToolResult> tool_result_from_queue_answer(const std::string& tool_name, const nlohmann::json& answer) {
    const nlohmann::json* output = nullptr;
    if (answer.is_object()) {
        if (auto it = answer.find("output"); it != answer.end() && it->is_string()) output = &*it;
    }
    // An answer that is not an object also ends here, so the lookups below work on an object. An
    // empty string is a valid output and passes.
    if (output == nullptr) return Error(fmt::format("Queue result missing 'output' field for tool '{}'", tool_name));
    tools::ToolResult result;
    result.name = tool_name;
    result.output = output->get<std::string>();
    if (auto it = answer.find("exit_code"); it != answer.end()) result.exit_code = exit_code_from_answer(*it);
    // ToolCommand::execute writes null when the tool gave no metadata, so null is read back as
    // none.
    if (auto it = answer.find("metadata"); it != answer.end() && !it->is_null()) result.metadata = *it;
    return result;
}

// ---- the lane command -------------------------------------------------------------------------------

ToolCommand::ToolCommand(std::string tool_name, tools::ToolContext ctx, nlohmann::json args,
                         std::shared_ptr<tools::ToolExecutor> tool_executor,
                         std::shared_ptr<skills::SkillRegistry> skill_registry)
    : tool_name(std::move(tool_name)),
      ctx(std::move(ctx)),
      args(std::move(args)),
      tool_executor(std::move(tool_executor)),
      skill_registry(std::move(skill_registry)) {}

// The registry is shared, so the active skills can change between the approval and the moment the
// lane runs this. The check comes before the executor is touched, so a refused call has no effect.
rt::Task<Result<nlohmann::json>> ToolCommand::execute() {
    if (active_skill_refusal(skill_registry.get(), tool_name)) {
        co_return Error(fmt::format("Tool '{}' is not allowed by any active skill. Active skills restrict tools to "
                                    "their allowed-tools lists.",
                                    tool_name));
    }
    if (!tool_executor) co_return Error(fmt::format("No tool executor for tool '{}'", tool_name));
    Result<tools::ToolResult> result = co_await tool_executor->execute_with_context(tool_name, args, ctx);
    // Only a failure to execute travels as an error. A tool that ran with a non-zero exit code
    // still gives a normal answer carrying that code.
    if (!result) co_return std::move(result).error();
    nlohmann::json answer = nlohmann::json::object();
    // These three keys are the ones tool_result_from_queue_answer reads, so both must change
    // together. Images are not carried over, and the name is supplied again by the reader.
    answer["exit_code"] = result->exit_code;
    answer["metadata"] = result->metadata ? *result->metadata : nlohmann::json(nullptr);
    answer["output"] = std::move(result->output);
    co_return answer;
}

namespace {

class LaneToolQueue final : public ToolCommandQueue {
public:
    explicit LaneToolQueue(std::shared_ptr<queue::SessionLaneQueue> queue) : queue_(std::move(queue)) {}

    // The command's ownership passes to the lane queue. queue_ is not tested here because
    // lane_tool_queue, which makes these objects, returns null for a null queue.
    rt::Task<Result<queue::SessionOutcomeReceiver>> submit_by_tool(
        std::string tool_name, std::unique_ptr<queue::SessionCommand> command) override {
        co_return co_await queue_->try_submit(queue::from_tool_name(tool_name), std::move(command));
    }

private:
    std::shared_ptr<queue::SessionLaneQueue> queue_;
};

}  // namespace

std::shared_ptr<ToolCommandQueue> lane_tool_queue(std::shared_ptr<queue::SessionLaneQueue> queue) {
    if (!queue) return nullptr;
    return std::make_shared<LaneToolQueue>(std::move(queue));
}

// ---- inner calls ------------------------------------------------------------------------------------

std::string inner_call_confirmation_refusal(std::string_view tool_name) {
    return fmt::format("Tool '{}' requires confirmation and cannot run as part of another tool's call.", tool_name);
}

rt::Task<Result<void>> PipelineCallGate::check(std::string tool_name, nlohmann::json args,
                                                tools::ToolContext context) const {
    std::optional<std::string> block;
    // Asking handles first avoids copying the arguments into a payload that no hook would receive.
    if (parts_.hooks && parts_.hooks->handles(hooks::HookEventType::pre_tool_use)) {
        hooks::PreToolUseEvent payload;
        payload.session_id = parts_.session_id.value_or("");
        payload.tool = tool_name;
        payload.args = args;
        payload.working_directory = parts_.working_directory;
        hooks::HookEvent event{std::move(payload)};
        hooks::HookResult result = co_await parts_.hooks->fire(event);
        // Only a Block result matters here; any other outcome leaves block empty and the call goes
        // on to the gate.
        if (auto* blocked = std::get_if<hooks::HookResult::Block>(&result.value)) block = std::move(blocked->reason);
    }
    // The gate borrows raw pointers from parts_, so this object must outlive the awaited decision.
    // The gate itself is a local of the coroutine and stays alive across the await.
    confirmation::ToolSafetyGate gate(parts_.checker.get(), parts_.skills.get(), parts_.confirmation.get(),
                                      context.workspace);
    // A hook's block does not return early: its reason goes into the gate, so one decision covers
    // hooks, skills and permissions.
    auto deciding = gate.decide(tool_name, args, std::move(block));
    confirmation::ToolGateDecision decision = co_await std::move(deciding);
    // Two alternatives are turned into errors, this one and GateRequiresConfirmation. Whatever
    // else the decision holds lets the call run, so a new refusing alternative needs its own
    // branch here.
    if (auto* denied = std::get_if<confirmation::GateDenied>(&decision)) {
        log::info("zelvor_code_core::agent::tool_gate_runtime", "Inner tool call denied by safety gate",
                  {{"tool_name", tool_name}, {"gate_reason", confirmation::gate_reason(denied->kind)}});
        co_return Error(std::move(denied->message));
    }
    if (std::holds_alternative<confirmation::GateRequiresConfirmation>(decision)) {
        log::info("zelvor_code_core::agent::tool_gate_runtime", "Inner tool call denied by safety gate",
                  {{"tool_name", tool_name}, {"gate_reason", "requires_confirmation"}});
        co_return Error(inner_call_confirmation_refusal(tool_name));
    }
    co_return Result<void>();
}

// A failed call is reported with its bare error message and exit code 1, the same code
// from_execution gives, but without the prefix and retry hint meant for the model.
void PipelineCallGate::completed(const std::string& tool_name, const nlohmann::json& args,
                                 const Result<tools::ToolResult>& result, std::chrono::nanoseconds elapsed) const {
    const std::string output = result ? result->output : result.error().message();
    const std::int32_t exit_code = result ? result->exit_code : 1;
    hooks::fire_post_tool_use(parts_.hooks, parts_.session_id, llm::ToolCall{"", tool_name, args}, output, exit_code,
                              elapsed);
}

}  // namespace zelvor::core::agent
