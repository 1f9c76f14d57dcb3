/*
 * Builds one MCP server entry for the core, either from separate parameters or from a JSON object.
 * The first path fills the config field by field and checks what the chosen transport requires.
 * The second rewrites time-out aliases and transport spellings inside the object, then leaves the
 * remaining checks to the core's own reader. Both return the config or an Error and keep nothing
 * between calls.
 */
#include "python/plan/mcp_config.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace zelvor::python::plan {
namespace {

namespace mcp = core::mcp;

// max(1, ceil(ms / 1000)) without overflowing near the top of the range.
std::uint64_t seconds_rounded_up(std::uint64_t ms) { return std::max<std::uint64_t>(1, ms / 1000 + (ms % 1000 != 0)); }

// The JSON library stores an integer as signed or unsigned depending on where it came from, so a
// signed value can still be 0 or more. Testing unsigned first keeps values above the signed 64-bit
// range from being read as signed. Floats such as 5.0 and booleans are refused.
bool is_non_negative_integer(const nlohmann::json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Changes the value in place. Anything that isn't text passes through untouched for the core's
// reader to judge.
void normalise_transport_name(nlohmann::json& text) {
    if (text.is_string() && (text == "streamableHttp" || text == "streamable_http")) text = "streamable-http";
}

}  // namespace

// The parameters are taken by value so that their texts can be moved out. `transport` refers into
// `params`, and stays valid because that member is the one not moved from.
base::Result<mcp::McpServerConfig> mcp_server_from_params(McpServerParams params) {
    mcp::McpServerConfig config;
    const std::string& transport = params.transport;
    const bool streamable = transport == "streamable-http" || transport == "streamable_http";
    if (transport == "stdio") {
        if (!params.command) return base::Error("'command' is required for stdio transport");
        config.transport.kind = mcp::McpTransportConfig::Stdio{std::move(*params.command),
                                                               params.args.value_or(std::vector<std::string>{})};
    } else if (transport == "http" || streamable) {
        if (!params.url) {
            // The message uses the dashed name even when the caller wrote "streamable_http".
            return base::Error(fmt::format("'url' is required for {} transport", streamable ? "streamable-http" : "http"));
        }
        auto headers = params.headers.value_or(std::map<std::string, std::string>{});
        if (streamable) {
            config.transport.kind = mcp::McpTransportConfig::StreamableHttp{std::move(*params.url), std::move(headers)};
        } else {
            config.transport.kind = mcp::McpTransportConfig::Http{std::move(*params.url), std::move(headers)};
        }
    } else {
        return base::Error(
            fmt::format("Unknown transport '{}'. Use 'stdio', 'http', or 'streamable-http'", transport));
    }
    config.name = std::move(params.name);
    config.enabled = true;
    config.env = params.env.value_or(std::map<std::string, std::string>{});
    // Division drops the fraction and the maximum lifts 0 to 1: 2500 ms gives 2 seconds, 400 ms
    // gives 0 and then 1.
    config.tool_timeout_secs =
        params.timeout_ms ? std::max<std::uint64_t>(1, *params.timeout_ms / 1000) : mcp::kDefaultToolTimeoutSecs;
    return config;
}

base::Result<mcp::McpServerConfig> mcp_server_from_json(nlohmann::json value) {
    if (!value.is_object()) return base::Error("MCP server config must be a dict");
    for (const char* key : {"timeout_ms", "timeoutMs", "tool_timeout_ms", "toolTimeoutMs"}) {
        auto found = value.find(key);
        if (found == value.end()) continue;
        // The value is moved out before the erase, which would otherwise destroy it and invalidate
        // `found`.
        nlohmann::json ms = std::move(*found);
        value.erase(found);
        // Checked before looking for "toolTimeoutSecs", so a bad alias is refused even if the
        // object gives the seconds itself.
        if (!is_non_negative_integer(ms)) return base::Error(fmt::format("{} must be an integer", key));
        // Here 2500 ms becomes 3 seconds, where mcp_server_from_params would give 2; 0 ms becomes
        // 1.
        if (!value.contains("toolTimeoutSecs")) value["toolTimeoutSecs"] = seconds_rounded_up(ms.get<std::uint64_t>());
        break;
    }
    // A transport may be an object with a "type" or bare text. The names must be rewritten in both
    // shapes before the reader below sees them.
    if (auto transport = value.find("transport"); transport != value.end()) {
        if (transport->is_object()) {
            if (auto type = transport->find("type"); type != transport->end()) normalise_transport_name(*type);
        } else {
            normalise_transport_name(*transport);
        }
    }
    base::Result<mcp::McpServerConfig> config = mcp::McpServerConfig::deserialize(std::move(value));
    // `chain()` supplies the reader's message, placed behind a prefix that tells the caller which
    // input was at fault.
    if (!config) return base::Error("Invalid MCP server config: " + config.error().chain());
    return config;
}

}  // namespace zelvor::python::plan
