/*
 * Builds the values that travel into and out of a tool call: the context, the nesting check, and
 * outputs and results. The with_ methods change the object they are called on and move it out, so
 * they chain on a temporary. The depth limit works only where inner calls receive the copy made by
 * nested_context, since nesting_refusal just reads that counter.
 */
#include "core/tools/tool.h"

#include <system_error>

#include <fmt/format.h>

#include "common/workspace_path.h"

namespace zelvor::core::tools {

ToolContext::ToolContext(std::filesystem::path path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    // With an error code, a path that cannot be resolved is reported in `ec` instead of thrown,
    // and `path` is still intact to fall back on.
    workspace = ec ? std::move(path) : std::move(canonical);
}

ToolContext ToolContext::with_session_id(std::string id) && {
    session_id = std::move(id);
    return std::move(*this);
}

ToolContext ToolContext::with_search_config(std::shared_ptr<const SearchConfig> config) && {
    search_config = std::move(config);
    return std::move(*this);
}

ToolContext ToolContext::with_agent_event_tx(std::shared_ptr<AgentEventSender> sender) && {
    agent_event_tx = std::move(sender);
    return std::move(*this);
}

ToolContext ToolContext::with_call_gate(std::shared_ptr<const ToolCallGate> gate) && {
    call_gate = std::move(gate);
    return std::move(*this);
}

std::optional<std::string> nesting_refusal(const ToolContext& context, std::string_view tool_name) {
    // With a limit of 3, levels 0, 1 and 2 pass and level 3 is refused. An empty result means go
    // ahead.
    if (context.nesting < kMaxToolNesting) return std::nullopt;
    return fmt::format("Tool '{}' cannot run here: tools that call other tools nest at most {} levels deep.",
                       tool_name, kMaxToolNesting);
}

ToolContext nested_context(const ToolContext& context) {
    // Raising the level on a copy leaves the caller's own level alone, so sibling inner calls all
    // run at the same depth.
    ToolContext inner = context;
    ++inner.nesting;
    return inner;
}

base::Result<std::filesystem::path> ToolContext::resolve_path(std::string_view path) const {
    return common::resolve_path(workspace, path);
}

ToolOutput ToolOutput::success(std::string content) {
    ToolOutput out;
    out.content = std::move(content);
    out.succeeded = true;
    return out;
}

ToolOutput ToolOutput::error(std::string content) {
    ToolOutput out;
    out.content = std::move(content);
    out.succeeded = false;
    return out;
}

ToolOutput ToolOutput::with_metadata(nlohmann::json value) && {
    metadata = std::move(value);
    return std::move(*this);
}

ToolResult ToolResult::error(std::string name, std::string message) {
    ToolResult result;
    result.name = std::move(name);
    result.output = std::move(message);
    // Must be set, as the default of 0 stands for success.
    result.exit_code = 1;
    return result;
}

}  // namespace zelvor::core::tools
