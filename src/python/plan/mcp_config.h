// python/plan — MCP server entries as Session's add methods take them: as separate parameters, or as
// a dict in the entry's JSON form with time-out aliases in milliseconds and more transport spellings.
// A refusal is an Error whose message is the text the Python method raises.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "core/mcp/config.h"

namespace zelvor::python::plan {

struct McpServerParams {
    std::string name;
    std::string transport = "stdio";
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> url;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::uint64_t> timeout_ms;
};

// The transport is decided first ("Unknown transport '{}'. Use 'stdio', 'http', or 'streamable-http'"),
// then its required setting ("'command' is required for stdio transport", "'url' is required for
// http transport", "'url' is required for streamable-http transport"); settings the transport does not
// use are ignored. The time-out is whole seconds rounded down, at least 1; 60 when not given.
base::Result<core::mcp::McpServerConfig> mcp_server_from_params(McpServerParams params);

// The first of "timeout_ms", "timeoutMs", "tool_timeout_ms", "toolTimeoutMs" present is taken out and
// must be a JSON integer of 0 or more ("{key} must be an integer"); it becomes "toolTimeoutSecs" in
// whole seconds rounded up, at least 1, unless the object names "toolTimeoutSecs" itself. The
// transport spellings "streamableHttp" and "streamable_http" (as text or as an object's "type") read
// as "streamable-http". Refusals of the entry itself: "MCP server config must be a dict", "Invalid MCP
// server config: {reader's message}".
base::Result<core::mcp::McpServerConfig> mcp_server_from_json(nlohmann::json value);

}  // namespace zelvor::python::plan
