// core/mcp — McpManager: the MCP servers of an agent or a session.
// Owns: registered entries, connected clients, the last connection error per server, the OAuth
// client-credentials exchange, and routing a call of "mcp__{server}__{tool}" to its server.
// Shared by reference counting between its owner and every tool wrapper made from it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/rt/rw_lock.h"
#include "core/mcp/client.h"
#include "core/mcp/config.h"

namespace zelvor::core::mcp {

struct McpServerStatus {
    std::string name;
    bool connected = false;
    bool enabled = true;
    std::size_t tool_count = 0;
    std::optional<std::string> error;
};

// The token endpoint's reply; only `access_token` is used.
struct TokenResponse {
    std::string access_token;  // a secret: never logged or shown
    std::string token_type;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> refresh_token;
};

class McpManager {
public:
    McpManager();

    rt::Task<void> register_server(McpServerConfig config);
    // Connects a registered server and records the outcome (the error's outermost message).
    rt::Task<base::Result<void>> connect(std::string name);
    rt::Task<base::Result<void>> do_connect(std::string name);
    rt::Task<base::Result<void>> disconnect(std::string name);

    rt::Task<std::vector<std::pair<std::string, McpTool>>> get_all_tools() const;
    rt::Task<std::vector<McpTool>> get_server_tools(std::string name) const;
    rt::Task<std::unordered_map<std::string, McpServerStatus>> get_status() const;
    rt::Task<std::vector<McpServerConfig>> all_configs() const;

    // "mcp__{server}__{tool}" split at the first "__" after the prefix.
    static base::Result<std::pair<std::string, std::string>> parse_tool_name(std::string_view full_name);
    // Routes by splitting the full name.
    rt::Task<base::Result<CallToolResult>> call_tool(std::string full_name, std::optional<nlohmann::json> arguments);
    // Routes by the server and tool names as registered, for names that contain "__".
    rt::Task<base::Result<CallToolResult>> call_server_tool(std::string server, std::string tool,
                                                            std::optional<nlohmann::json> arguments);

private:
    mutable rt::RwLock clients_lock_;
    std::unordered_map<std::string, std::shared_ptr<McpClient>> clients_;
    mutable rt::RwLock configs_lock_;
    std::unordered_map<std::string, McpServerConfig> configs_;
    mutable rt::RwLock errors_lock_;
    std::unordered_map<std::string, std::string> last_errors_;
};

// Reads the token endpoint's reply.
base::Result<TokenResponse> read_token_response(std::string_view text);

// Obtains a bearer token with the OAuth client-credentials grant. The exchange is bounded by
// `timeout_secs` (the server's tool time-out). Neither the secret nor the token appear in any error.
rt::Task<base::Result<std::string>> exchange_client_credentials(OAuthConfig oauth, std::uint64_t timeout_secs);

}  // namespace zelvor::core::mcp
