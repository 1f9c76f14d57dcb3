// core/tools/builtin — the program tool: a sandboxed JavaScript program that calls the session's tools.
// Owns: the program tool (request checks, entry point, outcome rendering), the script runner around
// the engine adapter (base/script) with its host-call side, and the call records of one run.
// Not here: the engine itself (base/script), program templates (program_catalog.h).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/rt/task.h"
#include "core/tools/builtin/program_catalog.h"
#include "core/tools/tool.h"

namespace zelvor::core::tools {
class ToolExecutor;
class ToolRegistry;
}  // namespace zelvor::core::tools

namespace zelvor::core::tools::builtin {

inline constexpr std::size_t kMaxScriptSourceBytes = 65536;

struct ScriptLimits {
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> max_tool_calls;
    std::optional<std::uint64_t> max_output_bytes;
};

struct ScriptCallRecord {
    std::string tool_name;
    bool success = false;
    std::int32_t exit_code = 0;
    std::uint64_t output_bytes = 0;
    std::optional<nlohmann::json> metadata;
};

// One run's state, shared between the tool and the host calls of its script.
struct ScriptVmState {
    ToolContext tool_context;
    std::weak_ptr<ToolExecutor> executor;
    std::set<std::string> allowed_names;
    std::uint64_t max_tool_calls = 20;
    std::uint64_t max_output_bytes = 65536;

    std::mutex mutex;  // guards the two below; never held across a wait
    std::uint64_t calls_made = 0;
    std::vector<ScriptCallRecord> call_records;
};

// Runs the wrapped script on a thread of the blocking pool and yields the parsed JSON of its result.
// Abandoning the wait (the caller's time-out) stops the script thread and drops its host calls.
rt::Task<base::Result<nlohmann::json>> run_script(std::string source, nlohmann::json inputs,
                                                  std::shared_ptr<ScriptVmState> state, std::uint64_t timeout_ms);

// The host side of one `__zelvorHostTool` call: the response text, or the rejection message.
rt::Task<base::Result<std::string>> execute_host_tool_json(std::shared_ptr<ScriptVmState> state, std::string name,
                                                           std::string args_text);

ScriptLimits script_limits(const nlohmann::json& args);
std::set<std::string> script_allowed_tools(const nlohmann::json& args, const ToolRegistry& registry);
std::optional<std::string> validate_script_source(const std::string& source);
base::Result<std::string> script_source_with_host_entrypoint(std::string source);
std::string render_script_output(const nlohmann::json& result, const std::vector<ScriptCallRecord>& records);
nlohmann::json script_record_to_value(const ScriptCallRecord& record);
bool is_script_timeout(const std::string& error_message);

// The tool. Its scripts' calls run through `executor` (workspace boundary) after the context's call gate.
std::shared_ptr<Tool> make_program_tool(std::weak_ptr<ToolExecutor> executor, ProgramCatalog catalog);
void register_program(ToolRegistry& registry, const std::shared_ptr<ToolExecutor>& executor);

}  // namespace zelvor::core::tools::builtin
