/*
 * Builds an Agent from a config source, which is either a path or ACL text, and keeps the tool
 * list of its MCP servers. Creation loads the config, checks the default model, sets up the
 * skills, then connects the servers and collects their tools. The synchronous calls do this
 * directly when no servers are configured and otherwise block on the async path, which moves disk
 * work to blocking threads. A bad config or missing default model stops creation, while a failing
 * skill directory or server is logged and skipped.
 */
#include "core/session/agent.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/log/log.h"
#include "core/error/code_error.h"
#include "core/mcp/manager.h"
#include "core/session/blocking.h"
#include "core/skills/registry.h"

namespace zelvor::core::session {

namespace {

constexpr std::string_view kAgentLog = "zelvor_code_core::session::agent_bootstrap";

base::Error config_error(std::string message) { return CodeError::config(std::move(message)).into_error(); }

// "~/" is expanded through HOME, else USERPROFILE; no other tilde form.
std::string expand_home(std::string_view source) {
    // With HOME=/home/u, "~/a.acl" becomes "/home/u/a.acl". With neither variable set the source
    // comes back unchanged.
    if (!source.starts_with("~/")) return std::string(source);
    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    if (!home) return std::string(source);
    return (std::filesystem::path(home) / std::string(source.substr(2))).string();
}

// The part of the last component after its last '.'; none for a component whose only '.' leads it.
std::string_view extension_of(std::string_view path) {
    // Only the last component counts: "/etc/app.acl" gives "acl", while "conf.d/app" and ".acl"
    // give nothing.
    auto slash = path.find_last_of('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

bool begins_with_brace(std::string_view text) {
    auto first = text.find_first_not_of(" \t\n\r\f\v");
    return first != std::string_view::npos && text[first] == '{';
}

}  // namespace

// The extension is tested first, so a source ending in ".acl" is taken as a path and must exist.
// What passes all the tests is parsed as ACL text, from source itself and not from the expanded
// path. Inline text such as "x = 1.5" yields the extension "5", which matches no case.
base::Result<config::CodeConfig> load_code_config(std::string_view source) {
    std::string path = expand_home(source);
    auto ext = extension_of(path);
    if (ext == "acl") {
        std::error_code ec;
        auto st = std::filesystem::status(path, ec);
        if (ec || !std::filesystem::exists(st)) return config_error("Config file not found: " + path);
        auto loaded = config::CodeConfig::from_file(path);
        if (!loaded) return std::move(loaded).error().context("Failed to load config: " + path);
        return loaded;
    }
    if (ext == "hcl") return config_error("HCL config files are not supported in 2.0; rename the file to .acl");
    if (begins_with_brace(source)) return config_error("JSON config is not supported; use ACL-compatible .acl config");
    if (ext == "json") return config_error("JSON config files are not supported; use .acl");
    auto parsed = config::CodeConfig::from_acl(source);
    if (!parsed) return std::move(parsed).error().context("Failed to parse config as ACL string");
    return parsed;
}

agent::AgentConfig base_agent_config(const config::CodeConfig& code_config) {
    auto config = agent::AgentConfig::defaults();
    // An unset value keeps the library default.
    if (code_config.max_tool_rounds) config.max_tool_rounds = *code_config.max_tool_rounds;
    return config;
}

// Starts from the built-in skills and adds the directories in their configured order. The new
// registry replaces whatever config held before.
void install_global_skill_registry(agent::AgentConfig& config, const config::CodeConfig& code_config) {
    std::shared_ptr<skills::SkillRegistry> registry = skills::SkillRegistry::with_builtins();
    for (const auto& dir : code_config.skill_dirs) {
        if (auto loaded = registry->load_from_dir(dir); !loaded) {
            base::log::warn(kAgentLog, "Failed to load skills from directory - skipping",
                            {{"dir", dir.string()}, {"error", loaded.error().chain()}});
        }
    }
    config.skill_registry = std::move(registry);
}

namespace {

// Both parameters are taken by value so that they live in the coroutine frame across its
// suspensions. Servers are handled one after another, so a slow one delays those behind it.
rt::Task<GlobalMcpTools> connect_global_mcp(std::shared_ptr<mcp::McpManager> manager,
                                            std::vector<mcp::McpServerConfig> servers) {
    for (auto& server : servers) {
        if (!server.enabled) continue;
        // Copied first, because server is moved away before connect needs the name.
        std::string name = server.name;
        co_await manager->register_server(std::move(server));
        auto connected = co_await manager->connect(name);
        if (!connected) {
            base::log::warn(kAgentLog, "Failed to connect to MCP server - skipping",
                            {{"server", name}, {"error", connected.error().chain()}});
        }
    }
    co_return co_await manager->get_all_tools();
}

// The steps of creation before any server connects: the default-model check, the base loop
// configuration and the skills.
struct PreparedAgent {
    config::CodeConfig code_config;
    agent::AgentConfig config;
};

base::Result<PreparedAgent> prepare_agent(config::CodeConfig code_config) {
    // Checked before the skills are loaded, so a config without a usable default model fails
    // without reading any skill directory.
    if (!code_config.default_llm_config()) {
        // Shown as the message alone, with no kind prefix.
        return CodeError::internal(
                   base::Error("default_model must be set in 'provider/model' format with a valid API key"))
            .into_error();
    }
    auto config = base_agent_config(code_config);
    install_global_skill_registry(config, code_config);
    return PreparedAgent{std::move(code_config), std::move(config)};
}

}  // namespace

base::Result<std::shared_ptr<Agent>> Agent::create(std::string_view source) {
    auto loaded = load_code_config(source);
    if (!loaded) return std::move(loaded).error();
    return from_config(std::move(loaded).value());
}

base::Result<std::shared_ptr<Agent>> Agent::from_config(config::CodeConfig code_config) {
    // With no servers there is nothing to wait for, so this branch also works on a runtime thread.
    if (code_config.mcp_servers.empty()) {
        auto prepared = prepare_agent(std::move(code_config));
        if (!prepared) return std::move(prepared).error();
        return std::make_shared<Agent>(Token{}, std::move(prepared->code_config), std::move(prepared->config),
                                       nullptr, GlobalMcpTools{});
    }
    // Connecting the servers waits on the runtime.
    if (!runtime_available()) {
        // Returned before any preparation, so on a runtime thread this error comes even if the
        // default model is missing too.
        return base::Error(std::string(rt::kBlockOnWorkerThreadError))
            .context("Cannot connect global MCP servers from a runtime thread");
    }
    auto built = block_here(from_config_async(std::move(code_config)));
    if (!built) return std::move(built).error();
    return std::move(built).value();
}

// Takes a std::string, not a view, because the text must outlive the suspension while another
// thread reads the config.
rt::Task<base::Result<std::shared_ptr<Agent>>> Agent::create_async(std::string source) {
    auto read = rt::spawn_blocking([source = std::move(source)] { return load_code_config(source); });
    base::Result<config::CodeConfig> loaded = co_await std::move(read);
    if (!loaded) co_return std::move(loaded).error();
    auto build = from_config_async(std::move(loaded).value());
    co_return co_await std::move(build);
}

rt::Task<base::Result<std::shared_ptr<Agent>>> Agent::from_config_async(config::CodeConfig code_config) {
    // Preparing reads the skill directories, so it runs on a blocking thread. The lambda is
    // mutable so that it can move code_config onward.
    auto read = rt::spawn_blocking(
        [code_config = std::move(code_config)]() mutable { return prepare_agent(std::move(code_config)); });
    base::Result<PreparedAgent> prepared = co_await std::move(read);
    if (!prepared) co_return std::move(prepared).error();

    std::shared_ptr<mcp::McpManager> manager;
    GlobalMcpTools tools;
    if (!prepared->code_config.mcp_servers.empty()) {
        manager = std::make_shared<mcp::McpManager>();
        // The server list is copied, so the agent's own config still holds it after connecting.
        auto connect = connect_global_mcp(manager, prepared->code_config.mcp_servers);
        tools = co_await std::move(connect);
    }
    co_return std::make_shared<Agent>(Token{}, std::move(prepared->code_config), std::move(prepared->config),
                                      std::move(manager), std::move(tools));
}

Agent::Agent(Token, config::CodeConfig code_config, agent::AgentConfig config,
             std::shared_ptr<mcp::McpManager> global_mcp, GlobalMcpTools global_mcp_tools)
    : code_config_(std::move(code_config)),
      config_(std::move(config)),
      global_mcp_(std::move(global_mcp)),
      global_mcp_tools_(std::move(global_mcp_tools)) {}

// The global manager's clients close their transports (ending stdio children) as they go.
Agent::~Agent() = default;

// Returns a copy made under the lock, so a refresh on another thread can replace the list
// meanwhile.
GlobalMcpTools Agent::global_mcp_tools() const {
    std::lock_guard lock(global_mcp_tools_mutex_);
    return global_mcp_tools_;
}

// The servers are asked before the lock is taken, so readers are not held up by the wait. If that
// fails, the old list stays. Without a manager there is nothing to refresh, and the call succeeds.
base::Result<void> Agent::refresh_mcp_tools() {
    if (!global_mcp_) return {};
    auto listed = block_here(global_mcp_->get_all_tools());
    if (!listed) return std::move(listed).error();
    std::lock_guard lock(global_mcp_tools_mutex_);
    global_mcp_tools_ = std::move(listed).value();
    return {};
}

}  // namespace zelvor::core::session
