// core/mcp — server tools as agent tools: "mcp__{server}__{tool}" wrappers whose calls go back to the
// server through the manager, with the server's result rendered as text.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/mcp/manager.h"
#include "core/tools/tool.h"

namespace zelvor::core::tools {
class ToolRegistry;
}

namespace zelvor::core::mcp {

class McpToolWrapper final : public tools::Tool {
public:
    McpToolWrapper(std::string server_name, McpTool tool, std::shared_ptr<McpManager> manager);

    std::string name() const override { return full_name_; }
    // The server's description, an empty one included; "MCP tool" when it gave none.
    std::string description() const override;
    nlohmann::json parameters() const override { return tool_.inputSchema; }
    // Never an error: failures become a failed output "MCP tool error: {}".
    rt::Task<base::Result<tools::ToolOutput>> execute(const nlohmann::json& args,
                                                      const tools::ToolContext& context) const override;

    const std::string& server_name() const { return server_name_; }
    const McpTool& tool() const { return tool_; }

private:
    std::string full_name_;
    McpTool tool_;
    std::string server_name_;
    std::shared_ptr<McpManager> manager_;
};

// One wrapper per tool, in the order given.
std::vector<std::shared_ptr<tools::Tool>> create_mcp_tools(const std::string& server_name, std::vector<McpTool> tools,
                                                           const std::shared_ptr<McpManager>& manager);

// The result's contents as text, trailing white space removed.
std::string tool_result_to_string(const CallToolResult& result);

// Removes from `registry`, under one lock, every tool named "mcp__{server_name}__..." except the
// wrappers made for another server whose name merely begins the same way ("a" and "a__b").
void unregister_server_tools(tools::ToolRegistry& registry, const std::string& server_name);

}  // namespace zelvor::core::mcp
