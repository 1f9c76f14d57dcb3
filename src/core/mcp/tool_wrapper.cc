#include "core/mcp/tool_wrapper.h"

#include <utility>

#include "base/log/log.h"
#include "base/util/unicode.h"
#include "core/tools/registry.h"

namespace zelvor::core::mcp {

McpToolWrapper::McpToolWrapper(std::string server_name, McpTool tool, std::shared_ptr<McpManager> manager)
    : full_name_("mcp__" + server_name + "__" + tool.name),
      tool_(std::move(tool)),
      server_name_(std::move(server_name)),
      manager_(std::move(manager)) {}

std::string McpToolWrapper::description() const { return tool_.description.value_or("MCP tool"); }

rt::Task<base::Result<tools::ToolOutput>> McpToolWrapper::execute(const nlohmann::json& args,
                                                                  const tools::ToolContext&) const {
    std::optional<nlohmann::json> arguments = args;
    // The stored names route the call: splitting the full name again would pick the wrong server
    // when the server's name contains "__".
    base::Result<CallToolResult> result = co_await manager_->call_server_tool(server_name_, tool_.name, std::move(arguments));
    // The whole chain: the outer message says what failed, its causes say why.
    if (!result) co_return tools::ToolOutput::error(fmt::format("MCP tool error: {}", result.error().chain()));
    std::string text = tool_result_to_string(*result);
    co_return result->isError ? tools::ToolOutput::error(std::move(text)) : tools::ToolOutput::success(std::move(text));
}

std::vector<std::shared_ptr<tools::Tool>> create_mcp_tools(const std::string& server_name, std::vector<McpTool> tools,
                                                           const std::shared_ptr<McpManager>& manager) {
    std::vector<std::shared_ptr<tools::Tool>> out;
    out.reserve(tools.size());
    for (McpTool& tool : tools) out.push_back(std::make_shared<McpToolWrapper>(server_name, std::move(tool), manager));
    return out;
}

std::string tool_result_to_string(const CallToolResult& result) {
    std::string out;
    for (const ToolContent& item : result.content) {
        if (const auto* text = std::get_if<TextContent>(&item)) {
            out += text->text;
            out += '\n';
        } else if (const auto* image = std::get_if<ImageContent>(&item)) {
            out += fmt::format("[Image: {}]\n", image->mimeType);
        } else if (const auto* other = std::get_if<OtherContent>(&item)) {
            // A kind this client cannot show: what it is, and what names it.
            const std::optional<std::string>& named = other->uri ? other->uri : other->mimeType;
            out += named ? fmt::format("[{}: {}]\n", other->type, *named) : fmt::format("[{}]\n", other->type);
        } else {
            const auto& resource = std::get<EmbeddedResource>(item).resource;
            if (resource.text) {
                out += *resource.text;
                out += '\n';
            } else {
                out += fmt::format("[Resource: {}]\n", resource.uri);
            }
        }
    }
    out.resize(base::util::trim_end(out).size());
    return out;
}

void unregister_server_tools(tools::ToolRegistry& registry, const std::string& server_name) {
    const std::string prefix = "mcp__" + server_name + "__";
    // One pass under the registry's lock, so tools filed or removed meanwhile by other servers are
    // neither lost nor brought back. The prefix alone would also take the tools of a server whose name
    // extends this one ("mcp__a__" covers "mcp__a__b__x"): a wrapper made for another server stays.
    registry.unregister_if([&](const std::string& name, const tools::Tool& tool) {
        if (!name.starts_with(prefix)) return false;
        const auto* wrapper = dynamic_cast<const McpToolWrapper*>(&tool);
        return wrapper == nullptr || wrapper->server_name() == server_name;
    });
    base::log::debug("zelvor_code_core::tools::registry", "Unregistered tools with prefix: {}", prefix);
}

}  // namespace zelvor::core::mcp
