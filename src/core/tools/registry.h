// core/tools — the tools of one executor by name, and running one call by name.
// Owns: ToolRegistry (builtin and dynamic tools, default context, artifact store, trace sink).
// Not here: the workspace check, snapshots and file_path metadata (executor.h).
// Uses: base/, core/llm (ToolDefinition), core/trace, core/telemetry.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/llm/tool_list.h"
#include "core/llm/types.h"
#include "core/tools/artifact_store.h"
#include "core/tools/tool.h"
#include "core/trace/trace.h"

namespace zelvor::core::tools {

// Thread-safe. No lock is held while a tool runs or a trace sink records, so tools may call back into
// the registry (batch does) and registration may happen during a call. Lock order where two are held:
// tools, then builtin names.
class ToolRegistry {
public:
    // No tools, the default context built from `workspace`, an artifact store with the two limits and a
    // fresh in-memory trace sink.
    ToolRegistry(const std::filesystem::path& workspace, std::uint64_t max_artifacts, std::uint64_t max_bytes);
    static std::shared_ptr<ToolRegistry> with_artifact_limits(const std::filesystem::path& workspace,
                                                              std::uint64_t max_artifacts, std::uint64_t max_bytes);

    ToolRegistry(const ToolRegistry&) = delete;
    ToolRegistry& operator=(const ToolRegistry&) = delete;

    // Files the tool under its name (replacing any tool of that name) and reserves the name for good.
    void register_builtin(std::shared_ptr<Tool> tool);
    // Files a dynamic tool; a builtin name is refused with a warning and the tool dropped.
    void register_tool(std::shared_ptr<Tool> tool);
    // Files several dynamic tools as register_tool does, all under one lock: a reader or a removal
    // sees either none of them or all of them.
    void register_tools(std::vector<std::shared_ptr<Tool>> tools);
    std::shared_ptr<Tool> get(std::string_view name) const;
    // In the map's order, which nothing relies on.
    std::vector<std::string> list() const;
    // Whether any registered tool's name begins with `prefix`, without copying the names.
    bool has_name_starting_with(std::string_view prefix) const;
    std::vector<llm::ToolDefinition> definitions() const;
    // The same definitions as one shared list, made again only after the tools changed.
    llm::ToolList shared_definitions() const;
    // Removes every tool whose name starts with `prefix`, builtins included; builtin names stay reserved.
    void unregister_by_prefix(std::string_view prefix);
    // Removes, under one lock, every tool for which `remove(name, tool)` is true, builtins included
    // (their names stay reserved), and returns how many went. `remove` runs under the registry's lock
    // and must not call back into the registry.
    std::size_t unregister_if(const std::function<bool(const std::string& name, const Tool& tool)>& remove);
    bool is_builtin(std::string_view name) const;

    // A copy of the default context.
    ToolContext context() const;
    void set_sandbox(std::shared_ptr<BashSandbox> sandbox);
    void set_search_config(std::shared_ptr<const SearchConfig> config);
    void set_command_env(std::shared_ptr<const CommandEnv> env);
    void set_trace_sink(std::shared_ptr<trace::TraceSink> sink);
    std::shared_ptr<trace::TraceSink> trace_sink() const;
    // A handle sharing the registry's artifacts.
    ArtifactStore artifact_store() const { return artifact_store_; }
    // Applied to every full output before it is kept as an artifact (a session's redaction of
    // sensitive values, since artifacts are saved with the session); none by default.
    using OutputRedaction = std::function<std::string(std::string_view)>;
    void set_artifact_redaction(OutputRedaction redact);

    void store_tool_artifact(std::string_view tool_name, std::string full_output, const ToolOutputArtifact& artifact);
    void record_trace_event(std::string_view tool_name, const ToolResult& result, std::chrono::nanoseconds elapsed);

    // Runs the named tool. An unknown name is a result ("Unknown tool: {}", exit code 1); a tool's own
    // error is returned unchanged and leaves no trace event. Long output is cut into an artifact.
    // `name`, `args` and `context` are borrowed until the task completes.
    rt::Task<base::Result<ToolResult>> execute_with_context(const std::string& name, const nlohmann::json& args,
                                                            const ToolContext& context);

private:
    // Files `tool` under `name` unless a builtin holds the name; the caller holds tools_mutex_.
    void file_dynamic_locked(std::string name, llm::ToolDefinition definition, std::shared_ptr<Tool> tool,
                             std::vector<std::shared_ptr<Tool>>& dropped);

    ArtifactStore artifact_store_;
    mutable std::shared_mutex tools_mutex_;
    std::unordered_map<std::string, std::shared_ptr<Tool>> tools_;
    std::unordered_map<std::string, llm::ToolDefinition> definitions_;  // by name, taken at registration
    // definitions() as a shared list; empty after any change. Read under either lock, set under the
    // exclusive one.
    mutable std::optional<llm::ToolList> shared_definitions_;
    mutable std::shared_mutex builtin_mutex_;
    std::unordered_set<std::string> builtin_names_;
    mutable std::shared_mutex context_mutex_;
    ToolContext default_context_;
    mutable std::shared_mutex sink_mutex_;
    std::shared_ptr<trace::TraceSink> sink_;
    std::shared_ptr<const OutputRedaction> artifact_redaction_;  // under sink_mutex_
};

}  // namespace zelvor::core::tools
