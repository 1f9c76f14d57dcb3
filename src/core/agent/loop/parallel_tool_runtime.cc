// Several writes to different files in one answer, run at the same time: the admission test and the
// batch itself (gate per call, one join over the writes, answers in call order).
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/rt/join_set.h"
#include "base/rt/spawn.h"
#include "common/workspace_path.h"
#include "core/agent/loop/agent_loop.h"
#include "core/tools/executor.h"

namespace zelvor::core::agent {

using base::Error;
using base::Result;
namespace log = base::log;

namespace {

// The call's "path" argument when it is a text.
const std::string* write_path(const llm::ToolCall& call) {
    if (!call.args.is_object()) return nullptr;
    auto it = call.args.find("path");
    if (it == call.args.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// Owns everything it touches: it runs as a task of its own.
rt::Task<Result<tools::ToolResult>> run_batch_write(std::shared_ptr<tools::ToolExecutor> executor, std::string name,
                                                    nlohmann::json args, tools::ToolContext ctx) {
    if (!executor) co_return Error(fmt::format("No tool executor for tool '{}'", name));
    co_return co_await executor->execute_with_context(name, args, ctx);
}

}  // namespace

bool AgentLoop::can_run_parallel_write_batch(const std::vector<llm::ToolCall>& calls) const {
    if (config.hook_executor) return false;
    if (calls.size() < 2) return false;
    if (config.confirmation_manager) return false;
    for (const auto& call : calls) {
        if (!is_batch_write_tool(call.name)) return false;
    }
    // Two spellings of one file ("a.txt", "./a.txt", "d/../a.txt", a link to it) must not be written at
    // once: the paths are compared as the workspace resolves them (links in the existing part followed,
    // the rest normalised). One that cannot be resolved sends the answer down the sequential path.
    std::set<std::filesystem::path> resolved_paths;
    for (const auto& call : calls) {
        const std::string* path = write_path(call);
        if (path == nullptr) return false;
        if (!common::check_path_text(*path)) return false;
        std::error_code error;
        std::filesystem::path resolved = std::filesystem::weakly_canonical(tool_context.workspace / *path, error);
        if (error) return false;
        resolved_paths.insert(std::move(resolved));
    }
    return resolved_paths.size() == calls.size();
}

rt::Task<void> AgentLoop::execute_parallel_write_batch(const std::vector<llm::ToolCall>& calls,
                                                       ExecutionLoopState& state,
                                                       const OptionalEventSender& event_tx) {
    const std::size_t count = calls.size();
    log::info("zelvor_code_core::agent::parallel_tool_runtime",
              "Parallel write batch: executing {} independent file writes concurrently", {{"count", count}}, count);

    // The gate per call, in call order: skills, then the permission decision; an ask cannot be
    // answered here (the batch runs only without a confirmation manager) and refuses the call.
    std::vector<std::optional<NormalizedToolResult>> refused(count);
    confirmation::ToolSafetyGate gate = safety_gate();
    for (std::size_t i = 0; i < count; ++i) {
        const llm::ToolCall& call = calls[i];
        confirmation::ToolGateDecision decision = co_await gate.decide(call.name, call.args, std::nullopt);
        if (!std::holds_alternative<confirmation::GateDenied>(decision)) continue;
        refused[i] = co_await apply_gate_decision(std::move(decision), call.id, call.name, call.args, event_tx);
    }

    std::vector<std::optional<rt::JoinHandle<Result<tools::ToolResult>>>> running(count);
    const tools::ToolContext ctx = gated_tool_context(std::nullopt);  // writes make no inner calls
    for (std::size_t i = 0; i < count; ++i) {
        if (refused[i]) continue;
        auto writing = run_batch_write(tool_executor, calls[i].name, calls[i].args, ctx);
        running[i].emplace(rt::spawn(std::move(writing)));
    }
    std::vector<std::optional<Result<tools::ToolResult>>> outcomes(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!running[i]) continue;
        Result<Result<tools::ToolResult>> joined = co_await running[i]->join();
        if (joined) {
            outcomes[i].emplace(std::move(*joined));
        } else {
            outcomes[i].emplace(std::move(joined).error());
        }
    }

    for (std::size_t i = 0; i < count; ++i) {
        const llm::ToolCall& call = calls[i];
        ++state.tool_calls_count;
        NormalizedToolResult result =
            refused[i] ? std::move(*refused[i]) : NormalizedToolResult::from_execution(std::move(*outcomes[i]));
        collect_verification_report(state.verification_reports, result.metadata);
        track_tool_result(call.name, call.args, result.exit_code);
        std::string shown = sanitize_final_text(result.output);
        AgentEvent ended = ToolEndEvent{call.id, call.name, shown, result.exit_code, result.metadata};
        co_await send_event(event_tx, std::move(ended));
        push_tool_result_message(state, call.id, std::move(shown), result.is_error, std::move(result.images));
    }
}

}  // namespace zelvor::core::agent
