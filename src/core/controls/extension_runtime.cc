/*
 * Adds and removes MCP servers while a session is live, and reports their status. The runtime
 * takes the session's id, manager and executor; either of the last two may be null, and each
 * method tests the ones it uses. Adding goes from the manager (register, connect, list the tools)
 * to the executor, which gets the wrapped tools. Removing goes the other way, tools first and then
 * the connection.
 */
#include <fmt/format.h>

#include "base/log/log.h"
#include "core/controls/controls.h"
#include "core/error/code_error.h"
#include "core/mcp/tool_wrapper.h"
#include "core/tools/executor.h"

namespace zelvor::core::controls {

namespace {
constexpr std::string_view kTarget = "zelvor_code_core::agent_api::session_extensions";
}

SessionExtensionRuntime SessionExtensionRuntime::from_session(const ControlledSession& session) {
    return SessionExtensionRuntime(session.session_id(), session.mcp_manager(), session.tool_executor());
}

rt::Task<base::Result<std::size_t>> SessionExtensionRuntime::add_mcp_server(mcp::McpServerConfig config) const {
    // Copied before config is moved away, since connecting, listing and the error texts still need
    // the name.
    std::string name = config.name;
    if (!manager_) {
        co_return CodeError::tool(name, "Failed to connect MCP server: the session has no MCP manager").into_error();
    }
    co_await manager_->register_server(std::move(config));
    base::Result<void> connected = co_await manager_->connect(name);
    if (!connected) {
        co_return CodeError::tool(name, fmt::format("Failed to connect MCP server: {}", connected.error().chain()))
            .into_error();
    }
    std::vector<mcp::McpTool> listed = co_await manager_->get_server_tools(name);
    // Counted before listed is moved into the wrappers, which would leave nothing to count.
    const std::size_t count = listed.size();
    // Filed at once, so a removal of the server running meanwhile takes all of them or none.
    if (executor_) executor_->register_dynamic_tools(mcp::create_mcp_tools(name, std::move(listed), manager_));
    base::log::info(kTarget, "MCP server added to live session",
                    {{"session_id", session_id_}, {"server", name}, {"tools", count}});
    co_return count;
}

rt::Task<base::Result<void>> SessionExtensionRuntime::remove_mcp_server(std::string name) const {
    // The tools go before the disconnect is awaited, so they are already out of the registry while
    // the connection closes and stay out if closing fails.
    if (executor_) mcp::unregister_server_tools(*executor_->registry(), name);
    if (manager_) {
        base::Result<void> closed = co_await manager_->disconnect(name);
        if (!closed) {
            co_return CodeError::tool(name, fmt::format("Failed to disconnect MCP server: {}", closed.error().message()))
                .into_error();
        }
    }
    base::log::info(kTarget, "MCP server removed from live session", {{"session_id", session_id_}, {"server", name}});
    co_return base::ok();
}

rt::Task<std::unordered_map<std::string, mcp::McpServerStatus>> SessionExtensionRuntime::mcp_status() const {
    if (!manager_) co_return std::unordered_map<std::string, mcp::McpServerStatus>{};
    co_return co_await manager_->get_status();
}

}  // namespace zelvor::core::controls
