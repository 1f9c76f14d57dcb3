// core/tools — the object through which the rest of the system runs tools.
// Owns: ToolExecutor: a registry filled with the builtin tools, the file history, and the steps around
//       every call (workspace-boundary check, snapshot before a change, "file_path" metadata, logging).
// Uses: registry.h, file_history.h, builtin/ (registration).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/tools/file_history.h"
#include "core/tools/registry.h"
#include "core/tools/tool.h"

namespace zelvor::core::tools {

// Shared by the session, its agent loops and their tool calls; calls may run concurrently. Held only by
// std::shared_ptr (the batch tool keeps a weak handle back to it).
class ToolExecutor : public std::enable_shared_from_this<ToolExecutor> {
    struct Token {};

public:
    // Builds the registry with the artifact limits and registers the builtin tools and batch.
    // `command_env`, when given, is set on every command the tools start.
    static std::shared_ptr<ToolExecutor> new_with_options(std::string workspace,
                                                          std::optional<CommandEnv> command_env,
                                                          std::uint64_t max_artifacts, std::uint64_t max_bytes);
    ToolExecutor(Token, std::string workspace, std::optional<CommandEnv> command_env, std::uint64_t max_artifacts,
                 std::uint64_t max_bytes);

    // Exactly as given at construction.
    const std::string& workspace() const { return workspace_; }
    const std::shared_ptr<ToolRegistry>& registry() const { return registry_; }
    const std::shared_ptr<FileHistory>& file_history() const { return file_history_; }
    const std::shared_ptr<const CommandEnv>& command_env() const { return command_env_; }

    // The agent path: boundary check (a refusal is the call's error and nothing runs), snapshot, the
    // registry's call, "file_path" metadata. Borrowed arguments stay alive until the task completes.
    rt::Task<base::Result<ToolResult>> execute_with_context(const std::string& name, const nlohmann::json& args,
                                                            const ToolContext& context);
    // The direct path: the registry's default context and no boundary check (the file tools still
    // resolve their paths inside the workspace).
    rt::Task<base::Result<ToolResult>> execute(const std::string& name, const nlohmann::json& args);

    void register_dynamic_tool(std::shared_ptr<Tool> tool);
    // All at once (ToolRegistry::register_tools).
    void register_dynamic_tools(std::vector<std::shared_ptr<Tool>> tools);
    void unregister_tools_by_prefix(std::string_view prefix);

    // For read/write/edit/patch ("file_path") and ls/grep/glob ("path") when that argument is a string:
    // the target, with links resolved as far as it exists (a dangling link is followed to where it
    // points) and its missing components appended, must lie inside the canonical workspace. Missing
    // directories below an existing one inside the workspace are allowed (write creates them).
    // Reads the file system only.
    static base::Result<void> check_workspace_boundary(std::string_view tool_name, const nlohmann::json& args,
                                                       const ToolContext& context);
    // Saves the file's current content (empty when it does not exist in the workspace) to the history
    // before write, edit or patch runs. Blocking file I/O; never fails the call.
    void capture_snapshot(std::string_view tool_name, const nlohmann::json& args);
    // Sets "file_path" in the metadata of write, edit and patch results.
    static void attach_diff_metadata(std::string_view tool_name, const nlohmann::json& args, ToolResult& result);

private:
    void capture_snapshot_of(const std::string& file_path, const std::string& tool_name);
    rt::Task<base::Result<ToolResult>> run(const std::string& name, const nlohmann::json& args,
                                           const ToolContext& context);

    std::string workspace_;
    std::shared_ptr<ToolRegistry> registry_;
    std::shared_ptr<FileHistory> file_history_;
    std::shared_ptr<const CommandEnv> command_env_;
};

}  // namespace zelvor::core::tools
