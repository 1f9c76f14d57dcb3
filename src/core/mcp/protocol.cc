#include "core/mcp/protocol.h"

#include <utility>

#include "base/json/json.h"

namespace zelvor::core::mcp {

JsonRpcRequest JsonRpcRequest::make(std::uint64_t id, std::string method, std::optional<nlohmann::json> params) {
    JsonRpcRequest out;
    out.id = id;
    out.method = std::move(method);
    out.params = std::move(params);
    return out;
}

JsonRpcNotification JsonRpcNotification::make(std::string method, std::optional<nlohmann::json> params) {
    JsonRpcNotification out;
    out.method = std::move(method);
    out.params = std::move(params);
    return out;
}

std::string to_text(const JsonRpcRequest& request) { return base::json::write(request); }
std::string to_text(const JsonRpcNotification& notification) { return base::json::write(notification); }

base::Result<JsonRpcResponse> read_response(std::string_view text) { return base::json::read<JsonRpcResponse>(text); }

base::Result<JsonRpcNotification> read_notification(std::string_view text) {
    return base::json::read<JsonRpcNotification>(text);
}

nlohmann::json to_params(const InitializeParams& params) { return nlohmann::json(base::json::to_value(params)); }
nlohmann::json to_params(const CallToolParams& params) { return nlohmann::json(base::json::to_value(params)); }

InitializeParams client_initialize_params() {
    InitializeParams params;
    params.protocolVersion = std::string(kProtocolVersion);
    params.clientInfo.name = std::string(kClientName);
    params.clientInfo.version = std::string(kClientVersion);
    return params;
}

base::Result<InitializeResult> read_initialize_result(const nlohmann::json& value) {
    return base::json::from_value<InitializeResult>(value);
}
base::Result<ListToolsResult> read_list_tools_result(const nlohmann::json& value) {
    return base::json::from_value<ListToolsResult>(value);
}
base::Result<CallToolResult> read_call_tool_result(const nlohmann::json& value) {
    return base::json::from_value<CallToolResult>(value);
}

namespace {

const nlohmann::json* member(const std::optional<nlohmann::json>& params, const char* key) {
    if (!params || !params->is_object()) return nullptr;
    auto it = params->find(key);
    return it == params->end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const std::optional<nlohmann::json>& params, const char* key) {
    const nlohmann::json* v = member(params, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> number_member(const std::optional<nlohmann::json>& params, const char* key) {
    const nlohmann::json* v = member(params, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

}  // namespace

McpNotification McpNotification::from_json_rpc(const JsonRpcNotification& n) {
    const std::string& method = n.method;
    if (method == "notifications/tools/list_changed") return {ToolsListChanged{}};
    if (method == "notifications/resources/list_changed") return {ResourcesListChanged{}};
    if (method == "notifications/prompts/list_changed") return {PromptsListChanged{}};
    if (method == "notifications/message" && n.params) {
        LogMessage log;
        log.level = text_member(n.params, "level").value_or("info");
        log.logger = text_member(n.params, "logger");
        const nlohmann::json* data = member(n.params, "data");
        log.data = data != nullptr ? *data : nlohmann::json(nullptr);
        return {std::move(log)};
    }
    if (method == "notifications/progress" && n.params) {
        Progress p;
        p.progress_token = text_member(n.params, "progressToken").value_or("");
        p.progress = number_member(n.params, "progress").value_or(0.0);
        p.total = number_member(n.params, "total");
        return {std::move(p)};
    }
    return {Unknown{method, n.params}};
}

}  // namespace zelvor::core::mcp
