/*
 * Talks JSON-RPC to one MCP server over a shared transport and keeps what later callers ask for.
 * The initialize, list_tools and call_tool coroutines build their params, pass them through
 * exchange, which numbers and sends the request, and parse the returned JSON into a typed result.
 * Capabilities, the tool list and the initialized flag each sit behind their own read-write lock,
 * so the getters can run beside a refresh. The protocol wants initialize first, an order left to
 * the caller.
 */
#include "core/mcp/client.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/log/log.h"

namespace zelvor::core::mcp {

namespace {
constexpr std::string_view kClientLog = "zelvor_code_core::mcp::client";
}

McpClient::McpClient(std::string name, std::shared_ptr<McpTransport> transport)
    : name_(std::move(name)), transport_(std::move(transport)) {}

rt::Task<base::Result<nlohmann::json>> McpClient::exchange(std::string method, std::optional<nlohmann::json> params,
                                                           std::string_view error_text, std::string_view no_result_text) {
    // fetch_add returns the old value, so the first request gets id 1 and the next 2. Being
    // atomic, it gives concurrent calls different ids without a lock.
    const std::uint64_t id = request_id_.fetch_add(1);
    JsonRpcRequest request = JsonRpcRequest::make(id, std::move(method), std::move(params));
    base::Result<JsonRpcResponse> response = co_await transport_->request(std::move(request));
    if (!response) co_return std::move(response).error();
    // The error is tested before the result, so an answer holding both counts as failed. The
    // caller's format takes message, then code: "boom" and 7 give "MCP call_tool error: boom (7)".
    if (response->error) {
        co_return base::Error(fmt::format(fmt::runtime(error_text), response->error->message, response->error->code));
    }
    if (!response->result) co_return base::Error(std::string(no_result_text));
    co_return std::move(*response->result);
}

rt::Task<base::Result<InitializeResult>> McpClient::initialize() {
    nlohmann::json params = to_params(client_initialize_params());
    base::Result<nlohmann::json> value =
        co_await exchange("initialize", std::move(params), "MCP initialize error: {} ({})", "No result in response");
    if (!value) co_return std::move(value).error();
    base::Result<InitializeResult> result = read_initialize_result(*value);
    if (!result) co_return result;
    {
        // The inner scope releases the lock before the notification is awaited. If that
        // notification fails, the capabilities stay stored while initialized_ remains false.
        rt::RwLockWriteGuard guard = co_await capabilities_lock_.write();
        capabilities_ = result->capabilities;
    }
    base::Result<void> sent = co_await transport_->notify(JsonRpcNotification::make("notifications/initialized", std::nullopt));
    if (!sent) co_return std::move(sent).error();
    {
        rt::RwLockWriteGuard guard = co_await initialized_lock_.write();
        initialized_ = true;
    }
    base::log::info(kClientLog, "MCP client '{}' initialized with server '{}' v{}", name_, result->serverInfo.name,
                    result->serverInfo.version);
    co_return result;
}

rt::Task<base::Result<std::vector<McpTool>>> McpClient::list_tools() {
    std::vector<McpTool> tools;
    std::optional<std::string> cursor;
    for (std::size_t page = 0;; ++page) {
        // Tested before the request goes out: pages 0 to 255 are fetched, and a cursor still left
        // after them ends the loop here.
        if (page == kMaxToolListPages) {
            // A server whose cursors never end must not hold the connection: what was read is kept.
            base::log::warn(kClientLog, "MCP server '{}' listed more than {} pages of tools; keeping the first {} tools",
                            name_, kMaxToolListPages, tools.size());
            break;
        }
        std::optional<nlohmann::json> params;
        if (cursor) params = nlohmann::json{{"cursor", *cursor}};
        base::Result<nlohmann::json> value =
            co_await exchange("tools/list", std::move(params), "MCP list_tools error: {} ({})", "No result");
        // A failure on a later page drops the pages already gathered and leaves the old cache in
        // place.
        if (!value) co_return std::move(value).error();
        base::Result<ListToolsResult> result = read_list_tools_result(*value);
        if (!result) co_return std::move(result).error();
        std::move(result->tools.begin(), result->tools.end(), std::back_inserter(tools));
        cursor = result->next_cursor();
        if (!cursor) break;
    }
    {
        // The list is stored in one step after the last page, so get_cached_tools sees the old
        // list or the new one, not a half-read one.
        rt::RwLockWriteGuard guard = co_await tools_lock_.write();
        tools_ = tools;
    }
    co_return tools;
}

rt::Task<base::Result<CallToolResult>> McpClient::call_tool(std::string name, std::optional<nlohmann::json> arguments) {
    CallToolParams params{std::move(name), std::move(arguments)};
    nlohmann::json value_params = to_params(params);
    base::Result<nlohmann::json> value =
        co_await exchange("tools/call", std::move(value_params), "MCP call_tool error: {} ({})", "No result");
    if (!value) co_return std::move(value).error();
    co_return read_call_tool_result(*value);
}

rt::Task<std::vector<McpTool>> McpClient::get_cached_tools() const {
    rt::RwLockReadGuard guard = co_await tools_lock_.read();
    co_return tools_;
}

rt::Task<ServerCapabilities> McpClient::capabilities() const {
    rt::RwLockReadGuard guard = co_await capabilities_lock_.read();
    co_return capabilities_;
}

rt::Task<bool> McpClient::initialized() const {
    rt::RwLockReadGuard guard = co_await initialized_lock_.read();
    co_return initialized_;
}

}  // namespace zelvor::core::mcp
