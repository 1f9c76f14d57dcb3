// core/mcp — the MCP client: JSON-RPC messages, server entries, transports, per-server clients, the
// server manager and the wrapper that offers server tools to the agent.
// This header: the JSON-RPC 2.0 envelope and the payload records of the "initialize", "tools/list" and
// "tools/call" exchanges, and the typed form of server notifications.
// Not here: how messages travel (transport.h and the three transports), who sends them (client.h).
// Uses: base/json (field tables with the system's reading errors), nlohmann::json.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/json/codec.h"
#include "base/json/fields.h"

namespace zelvor::core::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kClientName = "zelvor-code";
inline constexpr std::string_view kClientVersion = "2.5.0";

// ---- envelope -----------------------------------------------------------------------------------

// Written only: members in this order, `params` left out when absent.
struct JsonRpcRequest {
    std::string jsonrpc = "2.0";
    std::uint64_t id = 0;
    std::string method;
    std::optional<nlohmann::json> params;

    static JsonRpcRequest make(std::uint64_t id, std::string method, std::optional<nlohmann::json> params);

    static constexpr auto fields = base::json::fields(
        base::json::required("jsonrpc", &JsonRpcRequest::jsonrpc), base::json::required("id", &JsonRpcRequest::id),
        base::json::required("method", &JsonRpcRequest::method), base::json::optional("params", &JsonRpcRequest::params));
};

// Written and read; the version is not checked when read.
struct JsonRpcNotification {
    std::string jsonrpc = "2.0";
    std::string method;
    std::optional<nlohmann::json> params;

    static JsonRpcNotification make(std::string method, std::optional<nlohmann::json> params);

    static constexpr auto fields = base::json::fields(base::json::required("jsonrpc", &JsonRpcNotification::jsonrpc),
                                                      base::json::required("method", &JsonRpcNotification::method),
                                                      base::json::optional("params", &JsonRpcNotification::params));
};

struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;
    std::optional<nlohmann::json> data;

    static constexpr auto fields = base::json::fields(base::json::required("code", &JsonRpcError::code),
                                                      base::json::required("message", &JsonRpcError::message),
                                                      base::json::optional("data", &JsonRpcError::data));
};

// Read only. Only `jsonrpc` is required; null members count as absent.
struct JsonRpcResponse {
    std::string jsonrpc;
    std::optional<std::uint64_t> id;
    std::optional<nlohmann::json> result;
    std::optional<JsonRpcError> error;

    static constexpr auto fields = base::json::fields(
        base::json::required("jsonrpc", &JsonRpcResponse::jsonrpc), base::json::optional("id", &JsonRpcResponse::id),
        base::json::optional("result", &JsonRpcResponse::result), base::json::optional("error", &JsonRpcResponse::error));
};

// A request the server makes of the client: it names a method and carries an id (a text or a number,
// echoed as given in the answer).
struct JsonRpcServerRequest {
    std::string jsonrpc;
    nlohmann::json id;
    std::string method;
    std::optional<nlohmann::json> params;

    static constexpr auto fields = base::json::fields(base::json::required("jsonrpc", &JsonRpcServerRequest::jsonrpc),
                                                      base::json::required("id", &JsonRpcServerRequest::id),
                                                      base::json::required("method", &JsonRpcServerRequest::method),
                                                      base::json::optional("params", &JsonRpcServerRequest::params));
};

// Written only: the client's answer to a server's request, a result or an error.
struct JsonRpcReply {
    std::string jsonrpc = "2.0";
    nlohmann::json id;
    std::optional<nlohmann::json> result;
    std::optional<JsonRpcError> error;

    static constexpr auto fields = base::json::fields(
        base::json::required("jsonrpc", &JsonRpcReply::jsonrpc), base::json::required("id", &JsonRpcReply::id),
        base::json::optional("result", &JsonRpcReply::result), base::json::optional("error", &JsonRpcReply::error));
};

inline constexpr std::int32_t kMethodNotFound = -32601;

// The answer to a server's request: "ping" gets an empty result, every other method "Method not
// found" (-32601), since the client declares no capability a server could ask it to serve.
JsonRpcReply answer_server_request(const JsonRpcServerRequest& request);

// Compact JSON text of an outgoing message (members in declared order, params with sorted keys).
std::string to_text(const JsonRpcRequest& request);
std::string to_text(const JsonRpcNotification& notification);
std::string to_text(const JsonRpcReply& reply);

// Readers of one line or one HTTP body; errors carry " at line {} column {}".
base::Result<JsonRpcResponse> read_response(std::string_view text);
base::Result<JsonRpcNotification> read_notification(std::string_view text);

// One message from the server, told apart by the members JSON-RPC gives each kind: a request names a
// method and a non-null id, a notification a method alone, a response no method and a result or an
// error (null included). Anything else fails: only a response can answer a request.
using IncomingMessage = std::variant<JsonRpcResponse, JsonRpcNotification, JsonRpcServerRequest>;
base::Result<IncomingMessage> read_incoming(std::string_view text);

// ---- payloads the client writes -----------------------------------------------------------------

struct RootsCapability {
    bool listChanged = false;
    static constexpr auto fields = base::json::fields(base::json::required("listChanged", &RootsCapability::listChanged));
};

struct SamplingCapability {
    static constexpr auto fields = base::json::fields();
};

struct ClientCapabilities {
    std::optional<RootsCapability> roots;
    std::optional<SamplingCapability> sampling;
    static constexpr auto fields = base::json::fields(base::json::optional("roots", &ClientCapabilities::roots),
                                                      base::json::optional("sampling", &ClientCapabilities::sampling));
};

struct ClientInfo {
    std::string name;
    std::string version;
    static constexpr auto fields = base::json::fields(base::json::required("name", &ClientInfo::name),
                                                      base::json::required("version", &ClientInfo::version));
};

struct InitializeParams {
    std::string protocolVersion;
    ClientCapabilities capabilities;
    ClientInfo clientInfo;
    static constexpr auto fields = base::json::fields(base::json::required("protocolVersion", &InitializeParams::protocolVersion),
                                                      base::json::required("capabilities", &InitializeParams::capabilities),
                                                      base::json::required("clientInfo", &InitializeParams::clientInfo));
};

struct CallToolParams {
    std::string name;
    std::optional<nlohmann::json> arguments;
    static constexpr auto fields = base::json::fields(base::json::required("name", &CallToolParams::name),
                                                      base::json::optional("arguments", &CallToolParams::arguments));
};

// The params value of a request: a free-form value, so its keys go out in ascending order.
nlohmann::json to_params(const InitializeParams& params);
nlohmann::json to_params(const CallToolParams& params);

// The fixed "initialize" params of this client.
InitializeParams client_initialize_params();

// ---- payloads the client reads ------------------------------------------------------------------

struct ToolsCapability {
    bool listChanged = false;
    static constexpr auto fields = base::json::fields(base::json::with_default("listChanged", &ToolsCapability::listChanged));
};

struct ResourcesCapability {
    bool subscribe = false;
    bool listChanged = false;
    static constexpr auto fields = base::json::fields(base::json::with_default("subscribe", &ResourcesCapability::subscribe),
                                                      base::json::with_default("listChanged", &ResourcesCapability::listChanged));
};

struct PromptsCapability {
    bool listChanged = false;
    static constexpr auto fields = base::json::fields(base::json::with_default("listChanged", &PromptsCapability::listChanged));
};

struct LoggingCapability {
    static constexpr auto fields = base::json::fields();
};

struct ServerCapabilities {
    std::optional<ToolsCapability> tools;
    std::optional<ResourcesCapability> resources;
    std::optional<PromptsCapability> prompts;
    std::optional<LoggingCapability> logging;
    static constexpr auto fields = base::json::fields(base::json::optional("tools", &ServerCapabilities::tools),
                                                      base::json::optional("resources", &ServerCapabilities::resources),
                                                      base::json::optional("prompts", &ServerCapabilities::prompts),
                                                      base::json::optional("logging", &ServerCapabilities::logging));
};

struct ServerInfo {
    std::string name;
    std::string version;
    static constexpr auto fields = base::json::fields(base::json::required("name", &ServerInfo::name),
                                                      base::json::required("version", &ServerInfo::version));
};

struct InitializeResult {
    std::string protocolVersion;
    ServerCapabilities capabilities;
    ServerInfo serverInfo;
    static constexpr auto fields = base::json::fields(base::json::required("protocolVersion", &InitializeResult::protocolVersion),
                                                      base::json::required("capabilities", &InitializeResult::capabilities),
                                                      base::json::required("serverInfo", &InitializeResult::serverInfo));
};

struct McpTool {
    std::string name;
    std::optional<std::string> description;
    nlohmann::json inputSchema;  // any value, null included, kept as given
    static constexpr auto fields = base::json::fields(base::json::required("name", &McpTool::name),
                                                      base::json::optional("description", &McpTool::description),
                                                      base::json::required("inputSchema", &McpTool::inputSchema));
};

struct ListToolsResult {
    std::vector<McpTool> tools;
    // The cursor of the next page; only a text continues the list.
    std::optional<nlohmann::json> nextCursor;
    static constexpr auto fields = base::json::fields(base::json::required("tools", &ListToolsResult::tools),
                                                      base::json::optional("nextCursor", &ListToolsResult::nextCursor));

    std::optional<std::string> next_cursor() const {
        if (!nextCursor || !nextCursor->is_string()) return std::nullopt;
        return nextCursor->get<std::string>();
    }
};

struct ResourceContent {
    std::string uri;
    std::optional<std::string> mimeType;
    std::optional<std::string> text;
    std::optional<std::string> blob;
    static constexpr auto fields = base::json::fields(
        base::json::required("uri", &ResourceContent::uri), base::json::optional("mimeType", &ResourceContent::mimeType),
        base::json::optional("text", &ResourceContent::text), base::json::optional("blob", &ResourceContent::blob));
};

struct TextContent {
    std::string text;
    static constexpr auto fields = base::json::fields(base::json::required("text", &TextContent::text));
};

struct ImageContent {
    std::string data;
    std::string mimeType;
    static constexpr auto fields = base::json::fields(base::json::required("data", &ImageContent::data),
                                                      base::json::required("mimeType", &ImageContent::mimeType));
};

struct EmbeddedResource {
    ResourceContent resource;
    static constexpr auto fields = base::json::fields(base::json::required("resource", &EmbeddedResource::resource));
};

// An item of a kind the client does not show (audio, a resource link, kinds yet to come): kept as its
// kind and what names it, so a result holding one still reads.
struct OtherContent {
    std::string type;
    std::optional<std::string> mimeType;
    std::optional<std::string> uri;
    static constexpr auto fields = base::json::fields(base::json::required("type", &OtherContent::type),
                                                      base::json::optional("mimeType", &OtherContent::mimeType),
                                                      base::json::optional("uri", &OtherContent::uri));
};

// The kinds the client reads field by field, tagged by their "type" member.
struct KnownToolContent : std::variant<TextContent, ImageContent, EmbeddedResource> {
    using variant::variant;
    static constexpr std::string_view json_name = "ToolContent";
    static constexpr auto variants = base::json::tagged("type", "text", "image", "resource");
};

// One item of a tool result. A known kind is read by its rules (a broken one fails the result); any
// other kind becomes OtherContent.
struct ToolContent : std::variant<TextContent, ImageContent, EmbeddedResource, OtherContent> {
    using variant::variant;
};

struct CallToolResult {
    std::vector<ToolContent> content;
    bool isError = false;
    static constexpr auto fields = base::json::fields(base::json::required("content", &CallToolResult::content),
                                                      base::json::with_default("isError", &CallToolResult::isError));
};

// Readers of a response's result value (no positions in their errors).
base::Result<InitializeResult> read_initialize_result(const nlohmann::json& value);
base::Result<ListToolsResult> read_list_tools_result(const nlohmann::json& value);
base::Result<CallToolResult> read_call_tool_result(const nlohmann::json& value);

// ---- server notifications -----------------------------------------------------------------------

struct McpNotification {
    struct ToolsListChanged {
        bool operator==(const ToolsListChanged&) const = default;
    };
    struct ResourcesListChanged {
        bool operator==(const ResourcesListChanged&) const = default;
    };
    struct PromptsListChanged {
        bool operator==(const PromptsListChanged&) const = default;
    };
    struct Progress {
        std::string progress_token;
        double progress = 0;
        std::optional<double> total;
        bool operator==(const Progress&) const = default;
    };
    struct LogMessage {
        std::string level;
        std::optional<std::string> logger;
        nlohmann::json data;
        bool operator==(const LogMessage&) const = default;
    };
    struct Unknown {
        std::string method;
        std::optional<nlohmann::json> params;
        bool operator==(const Unknown&) const = default;
    };

    std::variant<ToolsListChanged, ResourcesListChanged, PromptsListChanged, Progress, LogMessage, Unknown> kind;

    // Never fails: what it cannot use becomes Unknown or a default.
    static McpNotification from_json_rpc(const JsonRpcNotification& notification);
    bool operator==(const McpNotification&) const = default;
};

}  // namespace zelvor::core::mcp

namespace zelvor::base::json {

// Items of known kinds by the tagged reading rules, any other kind as OtherContent.
template <>
struct Codec<core::mcp::ToolContent> {
    static bool read(ValueRef v, core::mcp::ToolContent& out, ReadContext& c);
    static void write(Writer& w, const core::mcp::ToolContent& v);
};

}  // namespace zelvor::base::json
