/*
 * Assembles what a session can do before its runtime exists: the tool executor, the sub-agent and
 * skill registries, the trace sink and the context providers. The registry gets its sink,
 * redaction and search settings first, then its tools, and its definitions are copied out last. An
 * unreadable AGENTS.md, a skill directory that fails to load or an MCP listing that does not
 * finish costs only that part, with a warning, and the build goes on.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cctype>
#include <map>

#include "base/fs/beneath.h"
#include "base/log/log.h"
#include "base/util/utf8.h"
#include "core/context/context_item.h"
#include "core/context/context_provider.h"
#include "core/mcp/manager.h"
#include "core/mcp/tool_wrapper.h"
#include "core/security/provider.h"
#include "core/session/blocking.h"
#include "core/session/builder.h"
#include "core/skills/registry.h"
#include "core/subagent/registry.h"
#include "core/tools/builtin/register.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"
#include "core/trace/trace.h"

namespace zelvor::core::session {

namespace {

constexpr std::string_view kCapabilitiesLog = "zelvor_code_core::session::capabilities";

// Counts the steps from blank to non-blank, so "a  b" gives 2 and text of blanks alone gives 0.
// The bytes are read as unsigned char because std::isspace is undefined for negative values.
std::uint64_t word_count(std::string_view text) {
    std::uint64_t words = 0;
    bool in_word = false;
    for (unsigned char c : text) {
        bool blank = std::isspace(c) != 0;
        if (!blank && !in_word) ++words;
        in_word = !blank;
    }
    return words;
}

// Registers the configuration's directories first, then the session's directories, then its worker
// specs. What a repeated name does is therefore decided by register_agent, with the session's
// entries arriving later.
std::shared_ptr<subagent::AgentRegistry> build_agent_registry(const Agent& agent, const SessionOptions& options) {
    auto registry = std::make_shared<subagent::AgentRegistry>();
    auto load = [&](const std::filesystem::path& dir) {
        for (auto& definition : subagent::load_agents_from_dir(dir)) registry->register_agent(std::move(definition));
    };
    for (const auto& dir : agent.code_config().agent_dirs) load(dir);
    for (const auto& dir : options.agent_dirs) load(dir);
    for (const auto& spec : options.worker_agents) {
        // Converts a copy of the spec, since the options are const here.
        registry->register_agent(subagent::WorkerAgentSpec(spec).into_agent_definition());
    }
    return registry;
}

GlobalMcpTools fetch_session_mcp_tools(const GlobalMcpTools& global_tools, const Agent& agent,
                                       const std::shared_ptr<mcp::McpManager>& manager) {
    // Compares the pointers, not the servers: a session on the agent's own manager takes the list
    // passed in and does not block on the runtime. A manager of its own has to be asked.
    if (manager == agent.global_mcp()) return global_tools;
    auto listed = wait_on_runtime(manager->get_all_tools());
    // None means the listing did not run to its end. A listing that finished with no tools is
    // passed on as an empty list, without this warning.
    if (!listed) {
        base::log::warn(kCapabilitiesLog,
                        "No async runtime available for session-level MCP tools - MCP tools will not be registered");
        return {};
    }
    return std::move(*listed);
}

// Groups the pairs because the wrappers are made one server at a time. For example (b, t1), (a,
// t2), (b, t3) becomes a: t2 and b: t1, t3, so servers are registered in name order and each
// server's tools in listing order.
void register_mcp_tools(tools::ToolRegistry& registry, const GlobalMcpTools& pairs,
                        const std::shared_ptr<mcp::McpManager>& manager) {
    std::map<std::string, std::vector<mcp::McpTool>> by_server;
    for (const auto& [server, tool] : pairs) by_server[server].push_back(tool);
    for (auto& [server, server_tools] : by_server) {
        for (auto& tool : mcp::create_mcp_tools(server, std::move(server_tools), manager)) {
            registry.register_tool(std::move(tool));
        }
    }
}

// Adds the session's skills to a fork, not to the registry that the agent's configuration shares
// between sessions. The skills of a given registry go in first, then those of the directories in
// their listed order.
std::shared_ptr<skills::SkillRegistry> build_effective_skill_registry(const agent::AgentConfig& base,
                                                                      const SessionOptions& options) {
    std::shared_ptr<skills::SkillRegistry> registry =
        base.skill_registry ? base.skill_registry->fork() : skills::SkillRegistry::with_builtins();
    if (options.skill_registry) {
        for (auto& skill : options.skill_registry->all()) registry->register_unchecked(std::move(skill));
    }
    for (const auto& dir : options.skill_dirs) {
        if (auto loaded = registry->load_from_dir(dir); !loaded) {
            base::log::warn(kCapabilitiesLog, "Failed to load session skill dir - skipping",
                            {{"dir", dir.string()}, {"error", loaded.error().chain()}});
        }
    }
    return registry;
}

}  // namespace

namespace {

// The whole of AGENTS.md, opened beneath the workspace so a link cannot carry the read elsewhere.
// None (silently) when there is no regular file to read; an error when it cannot be read.
std::optional<base::Result<std::string>> read_agents_md(const std::filesystem::path& workspace) {
    auto root = base::fs::open_directory(workspace.c_str());
    if (!root) return std::nullopt;
    // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer and hang the
    // session's opening. With it the open returns and the file type check below turns the FIFO
    // away.
    auto fd = base::fs::open_beneath(root->get(), "AGENTS.md", O_RDONLY | O_NONBLOCK);
    if (!fd) {
        int code = fd.error().os_error().value();
        if (code == ENOENT || code == ENOTDIR) return std::nullopt;
        // Gets a message of its own, as the system's text for EXDEV speaks of a cross-device link
        // and would not explain the refusal.
        if (code == EXDEV) return base::Result<std::string>(base::Error("AGENTS.md points outside the workspace"));
        return base::Result<std::string>(std::move(fd).error());
    }
    struct stat st {};
    // Checks the open descriptor and not the path, so the file tested is the one that is read. A
    // directory or device counts as no file.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Result<std::string>(base::Error::from_errno(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Checked on the whole text and not per read, because a multi-byte character may be split
    // between two buffers.
    if (!base::util::is_valid_utf8(text)) {
        return base::Result<std::string>(base::Error("stream did not contain valid UTF-8"));
    }
    return base::Result<std::string>(std::move(text));
}

}  // namespace

void push_agents_md_context(const std::filesystem::path& workspace,
                            std::vector<std::shared_ptr<context::ContextProvider>>& providers) {
    auto path = workspace / "AGENTS.md";
    auto read = read_agents_md(workspace);
    // Two levels of failure: an empty optional means there is nothing to load and stays silent,
    // while an error inside it is logged below.
    if (!read) return;
    if (!*read) {
        base::log::warn(kCapabilitiesLog, "Failed to read AGENTS.md - skipping",
                        {{"path", path.string()}, {"error", read->error().chain()}});
        return;
    }
    std::string text = std::move(*read).value();
    // A file of spaces and newlines alone has no words and counts as empty.
    if (word_count(text) == 0) {
        base::log::debug(kCapabilitiesLog, "AGENTS.md exists but is empty - skipping", {{"path", path.string()}});
        return;
    }
    base::log::info(kCapabilitiesLog, "Auto-loaded AGENTS.md from workspace root", {{"path", path.string()}});
    // Takes the word count as the token count: "Run the tests" counts as 3. The heading put before
    // the text is not included.
    std::uint64_t tokens = std::max<std::uint64_t>(1, word_count(text));
    auto item = context::ContextItem("agents_md", context::ContextType::resource,
                                     "# Project Instructions (AGENTS.md)\n\n" + text)
                    .with_source("file://" + path.string())
                    .with_provenance("workspace_instructions")
                    .with_priority(0.95f)
                    .with_trust(0.95f)
                    .with_freshness(1.0f)
                    .with_relevance(0.95f);
    item.token_count = tokens;
    providers.push_back(
        std::make_shared<context::StaticContextProvider>("agents_md", std::vector<context::ContextItem>{std::move(item)}));
}

SessionCapabilities build_session_capabilities(const GlobalMcpTools& global_tools, const Agent& agent,
                                               const std::filesystem::path& workspace,
                                               const std::shared_ptr<llm::LlmClient>& client,
                                               const SessionOptions& options) {
    SessionCapabilities caps;
    // Unset limits fall back to the defaults of ArtifactLimits.
    ArtifactLimits limits = options.artifact_limits.value_or(ArtifactLimits{});
    caps.tool_executor =
        tools::ToolExecutor::new_with_options(workspace.string(), std::nullopt, limits.max_artifacts, limits.max_total_bytes);
    auto& registry = *caps.tool_executor->registry();

    // The registry and the returned capabilities share this one sink, so what the tools record can
    // be read through the result.
    caps.trace_sink = std::make_shared<trace::InMemoryTraceSink>();
    registry.set_trace_sink(caps.trace_sink);
    if (options.security_provider) {
        // The lambda holds its own reference to the provider, which keeps it alive after the
        // options are gone.
        registry.set_artifact_redaction(
            [provider = options.security_provider](std::string_view text) { return provider->sanitize_output(text); });
    }

    if (agent.code_config().search) {
        // The registry gets its own copy of the search settings, independent of the lifetime of
        // the agent's configuration.
        registry.set_search_config(std::make_shared<const search::SearchConfig>(*agent.code_config().search));
    }

    caps.agent_registry = build_agent_registry(agent, options);

    tools::builtin::register_generate_object(registry, client);

    // Without a manager no MCP tools are registered, even when global_tools is not empty.
    if (options.mcp_manager) {
        register_mcp_tools(registry, fetch_session_mcp_tools(global_tools, agent, options.mcp_manager),
                           options.mcp_manager);
    }

    caps.skill_registry = build_effective_skill_registry(agent.config(), options);

    // Starts from a copy of the caller's providers, so the order is theirs, then AGENTS.md, then
    // the skills catalogue.
    caps.context_providers = options.context_providers;
    push_agents_md_context(workspace, caps.context_providers);

    // Has to follow the build of the skill registry, so that the catalogue covers the session's
    // own skills too. An empty catalogue adds no provider.
    std::string catalogue = caps.skill_registry->to_system_prompt();
    if (!catalogue.empty()) {
        auto item = context::ContextItem("skills_catalog", context::ContextType::skill, std::move(catalogue))
                        .with_source("zelvor://skills/catalog")
                        .with_provenance("skill_registry")
                        .with_priority(0.85f)
                        .with_trust(0.9f)
                        .with_freshness(1.0f)
                        .with_relevance(1.0f);
        caps.context_providers.push_back(std::make_shared<context::StaticContextProvider>(
            "skills_catalog", std::vector<context::ContextItem>{std::move(item)}));
    }

    // A copy taken after the object-generation and MCP tools are in. Tools filed later do not
    // appear in it, so code that adds some must read the registry's definitions again.
    caps.tools = registry.definitions();
    return caps;
}

}  // namespace zelvor::core::session
