// core/delegation — the "task" and "parallel_task" tools over one shared TaskExecutor, their
// argument readers and schemas, and register_task_with_mcp.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "core/delegation/task_executor.h"
#include "core/tools/tool.h"

namespace zelvor::core::tools {
class ToolRegistry;
}

namespace zelvor::core::delegation {

// Strict readers: unknown keys, missing required fields and wrong types are errors; an array is
// read by position and must hold exactly one element per field.
base::Result<TaskParams> read_task_params(const nlohmann::json& args);
base::Result<std::vector<TaskParams>> read_parallel_task_params(const nlohmann::json& args);

nlohmann::json task_params_schema();
nlohmann::json parallel_task_params_schema();

// The metadata object of one result, as task and each entry of parallel_task carry it.
nlohmann::json task_result_metadata(const TaskResult& result, bool truncated_for_context);

std::shared_ptr<tools::Tool> make_task_tool(std::shared_ptr<const TaskExecutor> executor);
std::shared_ptr<tools::Tool> make_parallel_task_tool(std::shared_ptr<const TaskExecutor> executor);

// Builds one TaskExecutor and registers task, then parallel_task, over it as builtins.
void register_task_with_mcp(tools::ToolRegistry& registry, std::shared_ptr<llm::LlmClient> llm_client,
                            std::shared_ptr<subagent::AgentRegistry> agent_registry, std::string workspace,
                            std::shared_ptr<mcp::McpManager> mcp_manager,
                            std::optional<agent::ChildRunContext> parent_context, ChildRunHost host = {});

}  // namespace zelvor::core::delegation
