/*
 * Takes a server from stored configuration to a live client and then routes tool calls to it.
 * Registering only stores a config under its name; connecting copies that config, settles the
 * authorization, opens the transport its kind asks for, runs the handshake and tool listing, and
 * only then puts the client into the shared map where calls and status look it up. Configs,
 * clients and last errors are separate maps, each behind its own lock, and network work is done
 * with none of those locks held. A server has to be registered before it can be connected, and
 * connected before its tools can be called.
 */
#include "core/mcp/manager.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <curl/curl.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "core/llm/http.h"
#include "core/mcp/http_sse_transport.h"
#include "core/mcp/http_exchange.h"
#include "core/mcp/stdio_transport.h"
#include "core/mcp/streamable_http_transport.h"

namespace zelvor::core::mcp {

namespace {

constexpr std::string_view kManagerLog = "zelvor_code_core::mcp::manager";

// Read from JSON by read_token_response, which moves every field into the public TokenResponse; a
// field added here has to be carried over there as well.
struct TokenResponseRecord {
    std::string access_token;
    std::string token_type;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> refresh_token;
    static constexpr std::string_view json_name = "TokenResponse";
    static constexpr auto fields = base::json::fields(
        base::json::required("access_token", &TokenResponseRecord::access_token),
        base::json::required("token_type", &TokenResponseRecord::token_type),
        base::json::optional("expires_in", &TokenResponseRecord::expires_in),
        base::json::optional("refresh_token", &TokenResponseRecord::refresh_token));
};

// Encodes one value for an application/x-www-form-urlencoded body, byte by byte, so a multi-byte
// UTF-8 character becomes several escapes. For example "a b&c" gives "a+b%26c".
std::string form_encode(std::string_view text) {
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        // Plain char may be signed. Without the cast a byte such as 0xC3 would be negative and its
        // shift would index before kHex; as unsigned it gives 12 and 3, hence "%C3".
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '*') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Only the outermost message of a transport error is kept in errors that may be shown; causes from
// the HTTP layer never carry request bodies, so the form (and its secret) cannot leak through them.
rt::Task<base::Result<std::shared_ptr<McpTransport>>> open_transport(const McpServerConfig& config,
                                                                     std::optional<std::string> authorization) {
    // `config` is a reference used across the awaits below, so the caller has to keep it alive
    // until this task ends; do_connect does so with its local copy.
    const std::uint64_t timeout = config.tool_timeout_secs;
    // A child process takes its settings from `config.env`; `authorization` plays no part in this
    // branch, only in the two HTTP ones.
    if (const auto* stdio = std::get_if<McpTransportConfig::Stdio>(&config.transport.kind)) {
        auto spawned = StdioTransport::spawn_with_timeout(stdio->command, stdio->args, config.env, timeout);
        if (!spawned) co_return std::move(spawned).error();
        co_return std::shared_ptr<McpTransport>(std::move(*spawned));
    }
    // Works on its own copy of the headers, so the stored config never receives the token. Without
    // an authorization the configured headers pass through unchanged, a configured "authorization"
    // among them.
    auto with_auth = [&](std::map<std::string, std::string> headers) {
        if (!authorization) return headers;
        // Header names ignore case: a configured "authorization" must not outrank the bearer token.
        std::erase_if(headers, [](const auto& pair) {
            const std::string& name = pair.first;
            // The length test has to come first: this form of std::equal compares only as many
            // characters as the name has, so "auth" would otherwise match as a prefix and a longer
            // name would read past the literal.
            return name.size() == 13 && std::equal(name.begin(), name.end(), "authorization", [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == b;
                   });
        });
        headers["Authorization"] = *authorization;
        return headers;
    };
    if (const auto* http = std::get_if<McpTransportConfig::Http>(&config.transport.kind)) {
        auto headers = with_auth(http->headers);
        auto connecting = HttpSseTransport::connect_with_timeout(http->url, std::move(headers), timeout);
        auto transport = co_await std::move(connecting);
        if (!transport) co_return std::move(transport).error();
        co_return std::shared_ptr<McpTransport>(std::move(*transport));
    }
    // The two kinds tested above have returned by now, so this must be the remaining one. A kind
    // added to the variant needs its own branch before this line, or std::get throws.
    const auto& streamable = std::get<McpTransportConfig::StreamableHttp>(config.transport.kind);
    auto headers = with_auth(streamable.headers);
    auto connecting = StreamableHttpTransport::connect_with_timeout(streamable.url, std::move(headers), timeout);
    auto transport = co_await std::move(connecting);
    if (!transport) co_return std::move(transport).error();
    co_return std::shared_ptr<McpTransport>(std::move(*transport));
}

}  // namespace

base::Result<TokenResponse> read_token_response(std::string_view text) {
    base::Result<TokenResponseRecord> record = base::json::read<TokenResponseRecord>(text);
    if (!record) return std::move(record).error();
    return TokenResponse{std::move(record->access_token), std::move(record->token_type), record->expires_in,
                         std::move(record->refresh_token)};
}

// Takes the OAuth settings by value, so the coroutine owns them across its suspensions.
rt::Task<base::Result<std::string>> exchange_client_credentials(OAuthConfig oauth, std::uint64_t timeout_secs) {
    base::Result<base::http::Client> client = llm::build_http_client(timeout_millis(timeout_secs), std::nullopt);
    if (!client) co_return std::move(client).error().context("Failed to build HTTP client for OAuth token exchange");

    // Scopes travel as one space-separated value: {"read", "write"} becomes "read write" and then
    // "read+write" in the form. With no scopes the field is still sent, with an empty value.
    std::string scope;
    for (std::size_t i = 0; i < oauth.scopes.size(); ++i) {
        if (i > 0) scope += ' ';
        scope += oauth.scopes[i];
    }
    base::http::Request request;
    request.url = oauth.token_url;
    request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    // Each value is encoded separately while the separators stay raw, so an "&" or "=" inside the
    // secret cannot start another field. A missing secret is sent as an empty one.
    request.body = "grant_type=client_credentials&client_id=" + form_encode(oauth.client_id) +
                   "&client_secret=" + form_encode(oauth.client_secret.value_or("")) + "&scope=" + form_encode(scope);
    // The body holds the client secret: it goes to the configured endpoint and nowhere a redirect points.
    request.follow_redirects = false;
    base::Result<base::http::StreamedResponse> reply = co_await client->send_streaming(std::move(request));
    if (!reply) co_return std::move(reply).error().context(fmt::format("OAuth token request to {} failed", oauth.token_url));
    base::Result<std::string> body = co_await read_body(reply->body);
    // The status is judged before the body's own result, so a refusal is reported with its HTTP
    // status even if reading its body failed. A redirect such as 302 is not followed and therefore
    // ends here as a failure too.
    if (reply->status < 200 || reply->status > 299) {
        co_return base::Error(fmt::format("OAuth token exchange failed at {} (HTTP {}): {}", oauth.token_url,
                                          status_text(reply->status), body ? *body : std::string()));
    }
    if (!body) co_return base::Error("Failed to parse OAuth token response");
    base::Result<TokenResponse> token = read_token_response(*body);
    // The reader's message could quote the reply, which holds the token: it stays out of the error.
    if (!token) co_return base::Error("Failed to parse OAuth token response");
    co_return std::move(token->access_token);
}

McpManager::McpManager() = default;

// Registering a name again replaces its config but leaves a client already connected under that
// name as it is; the new config takes effect at the next connect.
rt::Task<void> McpManager::register_server(McpServerConfig config) {
    // Copied before `config` is moved into the map, because the log line below still needs it.
    std::string name = config.name;
    {
        rt::RwLockWriteGuard guard = co_await configs_lock_.write();
        configs_.insert_or_assign(name, std::move(config));
    }
    base::log::info(kManagerLog, "Registered MCP server: {}", name);
}

// Wraps do_connect to keep last_errors_ in step with the latest attempt: failure stores the
// message, success clears it. The errors lock is taken only once the attempt is over, so a slow
// server does not block get_status. A failed reconnect leaves an earlier client in place, so a
// status can show both a connection and an error.
rt::Task<base::Result<void>> McpManager::connect(std::string name) {
    base::Result<void> connected = co_await do_connect(name);
    rt::RwLockWriteGuard guard = co_await errors_lock_.write();
    if (!connected) {
        // With its causes: "Failed to spawn MCP server: x []" alone would not say why.
        last_errors_.insert_or_assign(name, connected.error().chain());
    } else {
        last_errors_.erase(name);
    }
    co_return connected;
}

// Publishes the client as its last step, so a failure at any earlier point leaves clients_
// untouched.
rt::Task<base::Result<void>> McpManager::do_connect(std::string name) {
    // The config is copied out and the lock released before any network work. Registering the same
    // name meanwhile does not alter the attempt under way.
    std::optional<McpServerConfig> found;
    {
        rt::RwLockReadGuard guard = co_await configs_lock_.read();
        auto it = configs_.find(name);
        if (it != configs_.end()) found = it->second;
    }
    if (!found) co_return base::Error(fmt::format("MCP server not found: {}", name));
    const McpServerConfig& config = *found;
    if (!config.enabled) co_return base::Error(fmt::format("MCP server is disabled: {}", name));

    std::optional<std::string> authorization;
    if (config.oauth) {
        std::string token;
        // A configured access token is used as it stands, with no exchange. Otherwise a new token
        // is obtained for every connect, since none is stored in the manager.
        if (config.oauth->access_token) {
            token = *config.oauth->access_token;
        } else {
            auto exchange = exchange_client_credentials(*config.oauth, config.tool_timeout_secs);
            base::Result<std::string> obtained = co_await std::move(exchange);
            if (!obtained) co_return std::move(obtained).error();
            token = std::move(*obtained);
        }
        authorization = "Bearer " + token;
    }

    base::Result<std::shared_ptr<McpTransport>> transport = co_await open_transport(config, std::move(authorization));
    if (!transport) co_return std::move(transport).error();
    auto client = std::make_shared<McpClient>(name, std::move(*transport));
    // The protocol's handshake comes before any other request, so the tools can be listed only
    // after initialize has succeeded.
    base::Result<InitializeResult> initialized = co_await client->initialize();
    if (!initialized) co_return std::move(initialized).error();
    base::Result<std::vector<McpTool>> tools = co_await client->list_tools();
    if (!tools) co_return std::move(tools).error();
    base::log::info(kManagerLog, "MCP server '{}' connected with {} tools", name, tools->size());
    {
        rt::RwLockWriteGuard guard = co_await clients_lock_.write();
        // Replaces an earlier client of the same name. A call already running on the old one holds
        // its own shared_ptr and can finish.
        clients_.insert_or_assign(name, std::move(client));
    }
    co_return base::ok();
}

// Takes the client out of the map first and closes it after the lock is released, so new calls
// stop finding it at once and a slow close holds up no other server. If the close fails the entry
// is already gone, and a second disconnect returns ok. A name that is not connected also counts as
// success.
rt::Task<base::Result<void>> McpManager::disconnect(std::string name) {
    std::shared_ptr<McpClient> client;
    {
        rt::RwLockWriteGuard guard = co_await clients_lock_.write();
        auto it = clients_.find(name);
        if (it != clients_.end()) {
            client = std::move(it->second);
            clients_.erase(it);
        }
    }
    if (!client) co_return base::ok();
    base::Result<void> closed = co_await client->transport()->close();
    if (!closed) co_return closed;
    base::log::info(kManagerLog, "MCP server '{}' disconnected", name);
    co_return base::ok();
}

// Pairs each cached tool with its server's name. The read lock stays held across the awaits
// because a writer changing clients_ would invalidate the loop's iterators. The order of servers
// is that of an unordered map, so callers cannot rely on it.
rt::Task<std::vector<std::pair<std::string, McpTool>>> McpManager::get_all_tools() const {
    std::vector<std::pair<std::string, McpTool>> out;
    rt::RwLockReadGuard guard = co_await clients_lock_.read();
    for (const auto& [name, client] : clients_) {
        std::vector<McpTool> tools = co_await client->get_cached_tools();
        for (McpTool& tool : tools) out.emplace_back(name, std::move(tool));
    }
    co_return out;
}

// An unknown or disconnected server yields an empty list, the same answer as a connected server
// with no cached tools.
rt::Task<std::vector<McpTool>> McpManager::get_server_tools(std::string name) const {
    rt::RwLockReadGuard guard = co_await clients_lock_.read();
    auto it = clients_.find(name);
    if (it == clients_.end()) co_return std::vector<McpTool>{};
    co_return co_await it->second->get_cached_tools();
}

// Reports every registered server, connected or not; one without a client keeps the defaults of
// not connected and zero tools. It holds all three read locks together so that the entries
// describe one moment. Code that ever nests these locks elsewhere must take them in this order,
// configs, clients, errors, or it can deadlock with this method.
rt::Task<std::unordered_map<std::string, McpServerStatus>> McpManager::get_status() const {
    std::unordered_map<std::string, McpServerStatus> out;
    rt::RwLockReadGuard configs = co_await configs_lock_.read();
    rt::RwLockReadGuard clients = co_await clients_lock_.read();
    rt::RwLockReadGuard errors = co_await errors_lock_.read();
    for (const auto& [name, config] : configs_) {
        McpServerStatus status;
        status.name = name;
        status.enabled = config.enabled;
        auto it = clients_.find(name);
        if (it != clients_.end()) {
            status.connected = it->second->is_connected();
            status.tool_count = (co_await it->second->get_cached_tools()).size();
        }
        auto err = last_errors_.find(name);
        if (err != last_errors_.end()) status.error = err->second;
        out.emplace(name, std::move(status));
    }
    co_return out;
}

// Returns whole copies, OAuth client secret and configured tokens included, so the result is not
// fit for logging as it is.
rt::Task<std::vector<McpServerConfig>> McpManager::all_configs() const {
    std::vector<McpServerConfig> out;
    rt::RwLockReadGuard guard = co_await configs_lock_.read();
    for (const auto& [name, config] : configs_) out.push_back(config);
    co_return out;
}

// Splits at the first "__" after the prefix: "mcp__files__read" gives {"files", "read"} and
// "mcp__a__b__c" gives {"a", "b__c"}. A server named "my__srv" would thus be looked up as "my",
// which is why such names go through call_server_tool. "mcp__files" has no second separator and
// fails; an empty server or tool part is not rejected here.
base::Result<std::pair<std::string, std::string>> McpManager::parse_tool_name(std::string_view full_name) {
    if (full_name.size() < 5 || !full_name.starts_with("mcp__")) {
        return base::Error(fmt::format("Invalid MCP tool name: {}", full_name));
    }
    std::string_view rest = full_name.substr(5);
    std::size_t split = rest.find("__");
    if (split == std::string_view::npos) return base::Error(fmt::format("Invalid MCP tool name format: {}", full_name));
    return std::pair<std::string, std::string>(std::string(rest.substr(0, split)), std::string(rest.substr(split + 2)));
}

rt::Task<base::Result<CallToolResult>> McpManager::call_tool(std::string full_name, std::optional<nlohmann::json> arguments) {
    base::Result<std::pair<std::string, std::string>> parts = parse_tool_name(full_name);
    if (!parts) co_return std::move(parts).error();
    co_return co_await call_server_tool(std::move(parts->first), std::move(parts->second), std::move(arguments));
}

rt::Task<base::Result<CallToolResult>> McpManager::call_server_tool(std::string server, std::string tool,
                                                                    std::optional<nlohmann::json> arguments) {
    // The shared_ptr is copied under the lock and the lock dropped before the call, so a
    // long-running tool does not block connect or disconnect, and the client outlives its removal
    // from the map until the call returns.
    std::shared_ptr<McpClient> client;
    {
        rt::RwLockReadGuard guard = co_await clients_lock_.read();
        auto it = clients_.find(server);
        if (it != clients_.end()) client = it->second;
    }
    if (!client) co_return base::Error(fmt::format("MCP server not connected: {}", server));
    co_return co_await client->call_tool(std::move(tool), std::move(arguments));
}

}  // namespace zelvor::core::mcp
