/*
 * Disconnects the MCP servers a manager reports, one after another, when a session ends; a null
 * manager means there is nothing to do.
 */
#include "base/log/log.h"
#include "core/mcp/manager.h"
#include "core/session/blocking.h"

namespace zelvor::core::session {

namespace {

rt::Task<void> disconnect_all(std::shared_ptr<mcp::McpManager> manager) {
    auto statuses = co_await manager->get_status();
    for (const auto& [name, status] : statuses) {
        auto closed = co_await manager->disconnect(name);
        // A failed disconnect is only logged, so the servers after it still get their turn.
        if (!closed) {
            base::log::debug("zelvor_code_core::session::shutdown", "MCP server '{}' did not close cleanly: {}", name,
                             closed.error().chain());
        }
    }
}

}  // namespace

void shut_down_mcp_manager(std::shared_ptr<mcp::McpManager> manager) {
    if (!manager) return;
    if (runtime_available()) {
        (void)rt::block_on(disconnect_all(std::move(manager)));
    } else {
        rt::spawn_detached(disconnect_all(std::move(manager)));
    }
}

}  // namespace zelvor::core::session
