// core/mcp — MCP server entries: how to reach one outside tool server.
// Owns: McpServerConfig, McpTransportConfig, OAuthConfig and the one lenient reader of an entry.
// Not here: opening the transport an entry names (manager.h).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"

namespace zelvor::core::mcp {

inline constexpr std::uint64_t kDefaultToolTimeoutSecs = 60;

struct McpTransportConfig {
    struct Stdio {
        std::string command;
        std::vector<std::string> args;
    };
    struct Http {
        std::string url;
        std::map<std::string, std::string> headers;
    };
    struct StreamableHttp {
        std::string url;
        std::map<std::string, std::string> headers;
    };
    std::variant<Stdio, Http, StreamableHttp> kind;
};

struct OAuthConfig {
    std::string auth_url;   // carried, not used by the client-credentials exchange
    std::string token_url;
    std::string client_id;
    std::optional<std::string> client_secret;  // a secret: never logged or shown
    std::vector<std::string> scopes;
    std::string redirect_uri;                  // carried, not used
    std::optional<std::string> access_token;   // a ready token: no exchange when set; a secret
};

struct McpServerConfig {
    std::string name;
    McpTransportConfig transport;
    bool enabled = true;
    std::map<std::string, std::string> env;
    std::optional<OAuthConfig> oauth;
    std::uint64_t tool_timeout_secs = kDefaultToolTimeoutSecs;

    // Reads one entry. Accepts the transport as a text with sibling settings or as an object tagged by
    // "type", and falls back to defaults for badly typed optional values; fails with the JSON reader's
    // texts only for the cases that make an entry unusable.
    static base::Result<McpServerConfig> deserialize(nlohmann::json value);
};

}  // namespace zelvor::core::mcp
