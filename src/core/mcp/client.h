// core/mcp — McpClient: one connected MCP server behind its transport.
// Numbers the requests, performs the handshake, fetches and caches the tool list, calls tools.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/rw_lock.h"
#include "core/mcp/transport.h"

namespace zelvor::core::mcp {

// Pages of a server's tool list followed at most: 256 pages of a hundred tools are far more tools than a
// model can be offered, and a server whose cursors never end stops there.
inline constexpr std::size_t kMaxToolListPages = 256;

class McpClient {
public:
    McpClient(std::string name, std::shared_ptr<McpTransport> transport);

    // "initialize", then "notifications/initialized".
    rt::Task<base::Result<InitializeResult>> initialize();
    // "tools/list", following the server's cursors page by page (at most kMaxToolListPages); replaces
    // the cache on success.
    rt::Task<base::Result<std::vector<McpTool>>> list_tools();
    // "tools/call". A result with isError set is still a result here.
    rt::Task<base::Result<CallToolResult>> call_tool(std::string name, std::optional<nlohmann::json> arguments);
    rt::Task<std::vector<McpTool>> get_cached_tools() const;
    bool is_connected() const { return transport_->is_connected(); }

    const std::string& name() const { return name_; }
    const std::shared_ptr<McpTransport>& transport() const { return transport_; }
    rt::Task<ServerCapabilities> capabilities() const;
    rt::Task<bool> initialized() const;

private:
    // Sends one request and gives its result value.
    rt::Task<base::Result<nlohmann::json>> exchange(std::string method, std::optional<nlohmann::json> params,
                                                    std::string_view error_text, std::string_view no_result_text);

    std::string name_;
    std::shared_ptr<McpTransport> transport_;
    mutable rt::RwLock capabilities_lock_;
    ServerCapabilities capabilities_;
    mutable rt::RwLock tools_lock_;
    std::vector<McpTool> tools_;
    std::atomic<std::uint64_t> request_id_{1};
    mutable rt::RwLock initialized_lock_;
    bool initialized_ = false;
};

}  // namespace zelvor::core::mcp
