// core/tools — the tool interface and what every tool call carries in and out.
// Owns: Tool, ToolContext, ToolOutput, ToolResult, ToolStreamEvent, BashSandbox/SandboxOutput,
//       ToolCallGate (how a tool that calls other tools asks whether each inner call may run).
// Not here: the registry and executor (registry.h, executor.h), artifacts (artifact_store.h).
// Uses: base/, common/, core/llm (Attachment).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/rt/channel.h"
#include "base/rt/task.h"
#include "core/llm/types.h"

namespace zelvor::search {
struct SearchConfig;
}

namespace zelvor::core::tools {

// Placeholders for types of later rooms; the context only carries them along until then.
// The sending end of the session's AgentEvent broadcast: defined where AgentEvent is (the agent room).
struct AgentEventSender;
// The session's web-search settings read by the web_search tool (search/types.h).
using SearchConfig = search::SearchConfig;

// Live-output channel of one tool call holds at most this many chunks.
inline constexpr std::size_t kToolStreamCapacity = 64;

// One item of a tool call's live output.
struct ToolStreamEvent {
    struct OutputDelta {
        std::string text;  // one chunk, e.g. one line of command output with its "\n"
        bool operator==(const OutputDelta&) const = default;
    };
    std::variant<OutputDelta> event;

    static ToolStreamEvent output_delta(std::string text) { return {OutputDelta{std::move(text)}}; }
    bool operator==(const ToolStreamEvent&) const = default;
};

using ToolStreamSender = rt::Sender<ToolStreamEvent>;

// What a command sandbox gives back. (Not `stdout`: that name is a macro of <cstdio>.)
struct SandboxOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t exit_code = 0;
};

// An optional command sandbox an embedding application may install; nothing in the system implements it.
// Implementations are shared between concurrent calls and must be thread-safe.
class BashSandbox {
public:
    virtual ~BashSandbox() = default;
    virtual rt::Task<base::Result<SandboxOutput>> exec(std::string command, std::string working_dir) = 0;
};

// Extra environment variables set on every command a tool starts (name -> value).
using CommandEnv = std::map<std::string, std::string>;

class ToolCallGate;

// The per-call context handed to Tool::execute. A value: copying it copies the workspace and the session
// id and shares everything else (the copy is one more sender on the same channels).
struct ToolContext {
    // Canonical when it could be resolved at construction, else exactly as given.
    std::filesystem::path workspace;
    std::optional<std::string> session_id;
    // Present only in the per-call context of a streamed call. Tools may copy it and use try_send
    // (fails when full or closed) or send (waits for room).
    std::optional<ToolStreamSender> stream_tx;
    std::shared_ptr<AgentEventSender> agent_event_tx;
    std::shared_ptr<const SearchConfig> search_config;
    std::shared_ptr<BashSandbox> sandbox;
    std::shared_ptr<const CommandEnv> command_env;
    // Asked before each inner call of a tool that runs other tools (batch). Absent: every inner call
    // may run. The tool-call pipeline installs one so inner calls meet the same rules as outer ones.
    std::shared_ptr<const ToolCallGate> call_gate;
    // How many tools that call tools (batch, program, task, parallel_task, Skill) this call runs inside,
    // and whether one of them is a program.
    std::uint32_t nesting = 0;
    bool inside_program = false;

    ToolContext() = default;
    // The workspace is canonicalised when possible; a failure keeps the path as given. Never fails.
    explicit ToolContext(std::filesystem::path workspace);

    ToolContext with_session_id(std::string id) &&;
    ToolContext with_search_config(std::shared_ptr<const SearchConfig> config) &&;
    ToolContext with_agent_event_tx(std::shared_ptr<AgentEventSender> sender) &&;
    ToolContext with_call_gate(std::shared_ptr<const ToolCallGate> gate) &&;

    // A tool's path argument resolved inside the workspace (common::resolve_path). Error texts are the
    // resolver's: "Failed to canonicalize workspace: {}", "Failed to resolve path: {}",
    // "Path escapes workspace: {}".
    base::Result<std::filesystem::path> resolve_path(std::string_view path) const;
};

// What a tool hands back. `succeeded` false: an expected failure whose text the model reads.
struct ToolOutput {
    std::string content;
    std::vector<llm::Attachment> images;
    std::optional<nlohmann::json> metadata;
    bool succeeded = true;
    // Set when `content` is itself cut from a longer output (a tool keeps only so much of what a
    // program wrote): how many bytes that output had. A stored artifact then says it holds less.
    std::optional<std::uint64_t> source_bytes;

    static ToolOutput success(std::string content);
    static ToolOutput error(std::string content);
    ToolOutput with_metadata(nlohmann::json value) &&;
};

// The registry's result of one call: exit code 0 when the tool succeeded, 1 otherwise.
struct ToolResult {
    std::string name;
    std::string output;
    std::vector<llm::Attachment> images;
    std::optional<nlohmann::json> metadata;
    std::int32_t exit_code = 0;

    static ToolResult error(std::string name, std::string message);
};

// Every tool implements this. Held as std::shared_ptr<Tool> and called from many threads at once, so
// implementations must be thread-safe.
class Tool {
public:
    virtual ~Tool() = default;
    // Name, description and parameters are fixed for the tool's lifetime: the registry reads them
    // once, when the tool is registered. The name is the registry key and the name the model uses.
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    // JSON Schema of the arguments, sent to the model as is.
    virtual nlohmann::json parameters() const = 0;
    // `args` and `context` are borrowed: the caller awaits the task before they go away.
    // A failure the model should read is a ToolOutput with succeeded == false; an Error is kept for a
    // tool that could not run at all, and travels to the caller unchanged.
    virtual rt::Task<base::Result<ToolOutput>> execute(const nlohmann::json& args, const ToolContext& context) const = 0;
};

// Decides whether one inner call (made by a tool on the model's behalf) may run, and hears how each
// call that ran ended. Thread-safe.
class ToolCallGate {
public:
    virtual ~ToolCallGate() = default;
    // Success: the call may run. An error: refused; its message is shown to the model as the reason.
    virtual rt::Task<base::Result<void>> check(std::string tool_name, nlohmann::json args,
                                               ToolContext context) const = 0;
    // After a call `check` let through has run; must not block.
    virtual void completed(const std::string& tool_name, const nlohmann::json& args,
                           const base::Result<ToolResult>& result, std::chrono::nanoseconds elapsed) const {}
};

// Tools that call tools may nest this deep at most: the model's own call is level 0, and a tool that
// calls tools refuses to start at this level or deeper. Bounds the work one call can fan out to.
inline constexpr std::uint32_t kMaxToolNesting = 3;

// The refusal of a tool that calls tools when `context` is already as deep as calls may nest.
std::optional<std::string> nesting_refusal(const ToolContext& context, std::string_view tool_name);

// The context for the calls a tool makes on the model's behalf: one level deeper.
ToolContext nested_context(const ToolContext& context);

}  // namespace zelvor::core::tools
