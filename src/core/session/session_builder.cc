/*
 * Turns an Agent and its SessionOptions into a working AgentSession. create_session goes in a
 * fixed order: settle the MCP manager and session id, resolve the model into a client, then
 * assemble tools, runtime, memory and config and move them into the session. Callbacks made during
 * the build reach the session through weak pointers, because the session owns the objects that
 * hold them. Once built, the session makes a new agent loop on request from its current config,
 * model and tools, so a model switch shows up in the next loop.
 */
#include <algorithm>
#include <set>

#include "base/log/log.h"
#include "base/util/uuid.h"
#include "core/agent/loop/agent_loop.h"
#include "core/error/code_error.h"
#include "core/hooks/engine.h"
#include "core/llm/factory.h"
#include "core/mcp/manager.h"
#include "core/planning/execution.h"
#include "core/runs/runs.h"
#include "core/security/provider.h"
#include "core/session/agent_session.h"
#include "core/session/blocking.h"
#include "core/session/builder.h"
#include "core/session/wiring.h"
#include "core/delegation/skill_tool.h"
#include "core/delegation/task_tools.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"
#include "core/trace/trace.h"

namespace zelvor::core::session {

namespace {

constexpr std::string_view kSessionBuilderLog = "zelvor_code_core::session::session_builder";

base::Error plain_error(std::string message) { return CodeError::internal(base::Error(std::move(message))).into_error(); }

// Tells the hook executor of a cancelled run. The task owns the executor: it may run only after the
// session that cancelled has let go of it.
rt::Task<void> tell_run_cancelled(std::shared_ptr<hooks::HookExecutor> executor, std::string run_id,
                                  std::string session_id, std::string reason) {
    co_await executor->record_run_cancelled(std::move(run_id), std::move(session_id), std::move(reason));
}

// The tools of the servers that connected.
rt::Task<GlobalMcpTools> merge_session_mcp_into_global(std::shared_ptr<mcp::McpManager> session_manager,
                                                      std::shared_ptr<mcp::McpManager> global) {
    // Both managers are taken by value, so the coroutine keeps them alive across its awaits.
    GlobalMcpTools merged;
    auto configs = co_await session_manager->all_configs();
    for (auto& config : configs) {
        // Copied before the config is moved into register_server; the connect, the warning and the
        // tool list all need the name.
        std::string name = config.name;
        co_await global->register_server(std::move(config));
        auto connected = co_await global->connect(name);
        if (!connected) {
            base::log::warn(kSessionBuilderLog, "Failed to connect session-level MCP server - skipping",
                            {{"server", name}, {"error", connected.error().chain()}});
            // One server that fails does not stop the rest; it just adds no tools to the result.
            continue;
        }
        std::vector<mcp::McpTool> tools = co_await global->get_server_tools(name);
        // Each tool is paired with its server's name, which build_agent_session uses to drop
        // servers it already has.
        for (auto& tool : tools) merged.emplace_back(name, std::move(tool));
    }
    co_return merged;
}

// Starts from a copy of the agent's config. The optional settings replace a value only when
// present, so an unset max_tool_rounds keeps the agent's. The plain settings are always written:
// auto_compact left at false in the options turns it off even if the agent's config has it on.
agent::AgentConfig session_agent_config(const agent::AgentConfig& base, const SessionOptions& options,
                                        const SessionCapabilities& caps, const SessionRuntime& runtime,
                                        std::shared_ptr<memory::AgentMemory> memory) {
    agent::AgentConfig config = base;
    if (options.tool_timeout_ms) config.tool_timeout_ms = options.tool_timeout_ms;
    if (options.max_execution_time_ms) config.max_execution_time_ms = options.max_execution_time_ms;
    if (options.max_tool_rounds) config.max_tool_rounds = *options.max_tool_rounds;
    if (options.max_parse_retries) config.max_parse_retries = *options.max_parse_retries;
    if (options.circuit_breaker_threshold) config.circuit_breaker_threshold = *options.circuit_breaker_threshold;
    if (options.max_continuation_turns) config.max_continuation_turns = *options.max_continuation_turns;
    if (options.continuation_enabled) config.continuation_enabled = *options.continuation_enabled;
    // An unset option gives 0.8 here, not the agent's own threshold.
    config.auto_compact_threshold = options.auto_compact_threshold.value_or(0.8f);
    config.goal_tracking = options.goal_tracking;
    config.auto_compact = options.auto_compact;
    config.planning_mode = options.planning_mode;
    config.queue_config = options.queue_config;
    // The config gets its own shared, read-only copy of each policy, or null when the options have
    // none. A null replaces whatever policy the agent's config carried.
    config.permission_policy =
        options.permission_policy ? std::make_shared<const permissions::PermissionPolicy>(*options.permission_policy) : nullptr;
    config.confirmation_policy = options.confirmation_policy
                                     ? std::make_shared<const confirmation::ConfirmationPolicy>(*options.confirmation_policy)
                                     : nullptr;
    config.security_provider = options.security_provider;
    config.permission_checker = options.permission_checker;
    // Replaces the whole set of slots, not slot by slot: options that fill only the extra slot
    // also drop the agent's other slots.
    if (options.prompt_slots) config.prompt_slots = *options.prompt_slots;
    // Only a first list; build_agent_session overwrites it once the task and skill tools are
    // registered.
    config.tools = caps.tools;
    config.context_providers = caps.context_providers;
    config.skill_registry = caps.skill_registry;
    config.memory = std::move(memory);
    config.confirmation_manager = runtime.confirmation_provider;
    return config;
}

// The session's run-facing state. The builders hold the session weakly: the session owns the state.
std::shared_ptr<session_runs::SessionRuntime> make_run_runtime(const std::shared_ptr<AgentSession>& session) {
    auto runtime = std::make_shared<session_runs::SessionRuntime>();
    // A strong pointer in the callbacks below would form a cycle, session to runtime to session,
    // and neither would be freed.
    std::weak_ptr<AgentSession> weak = session;
    // These are handles to the session's own objects, so the runtime and the session see the same
    // slots, history and reports. They must already be set on the session.
    runtime->slots = session->run_slots;
    runtime->history = session->history;
    runtime->verification_reports = session->verification_reports;
    runtime->hook_executor = session->hook_executor;
    runtime->init_warning = session->init_warning;
    // Reads the config at the time of the call and returns a copy; once the session is gone the
    // caller gets a default config.
    runtime->config = [weak]() {
        auto s = weak.lock();
        return s ? s->config : agent::AgentConfig{};
    };
    runtime->workspace = session->workspace;
    runtime->model_name = [weak]() {
        auto s = weak.lock();
        return s ? s->model_name() : std::string("unknown");
    };
    runtime->tool_executor = session->tool_executor;
    runtime->tool_context = session->tool_context;
    runtime->trace_sink = session->trace_sink;
    runtime->store = session->session_store;
    runtime->auto_save = session->auto_save;
    runtime->build_agent_loop = [weak]() -> std::unique_ptr<agent::AgentLoop> {
        auto s = weak.lock();
        // Null means the session no longer exists, so whoever calls this has to handle a missing
        // loop.
        return s ? s->build_agent_loop() : nullptr;
    };
    // Pre-analysis, style, and the direct or the planning route.
    runtime->execute_with_session = planning::execute_session_prompt;
    // Slash commands are answered by the session before a prompt reaches the conversation.
    return runtime;
}

}  // namespace

// Folds session-level MCP servers into the agent's global manager when there is one, and makes
// sure there is a session id. The tools found go to merged_tools, which may be null if the caller
// does not want them. Without a global manager the options keep the manager they came with.
SessionOptions prepare_session_options(const Agent& agent, SessionOptions options, GlobalMcpTools* merged_tools) {
    if (const auto& global = agent.global_mcp()) {
        // The second test stops the global manager from being merged into itself, which would
        // register and connect its own servers again.
        if (options.mcp_manager && options.mcp_manager != global) {
            if (!runtime_available()) {
                base::log::warn(kSessionBuilderLog,
                                "No async runtime available to merge session-level MCP servers into global manager - "
                                "session MCP servers will not be available");
            } else {
                // Holds the calling thread until every session server has been tried. If the wait
                // itself fails, merged_tools is left as it was and the session opens without those
                // tools.
                auto merged = block_here(merge_session_mcp_into_global(options.mcp_manager, global));
                if (merged && merged_tools) *merged_tools = std::move(merged).value();
            }
        }
        // Done even when the merge was skipped, so from here on the options name the global
        // manager.
        options.mcp_manager = global;
    }
    // Settled here, before the client is made, so that client and session carry the same id.
    if (!options.session_id) options.session_id = base::util::new_uuid_v4();
    return options;
}

// Takes the model from the options, or else the agent's default_model, and looks it up in the
// agent's configuration. A missing default, a reference without a slash and an unknown provider or
// model each give an error.
base::Result<std::shared_ptr<llm::LlmClient>> resolve_session_llm_client(const Agent& agent,
                                                                        const SessionOptions& options,
                                                                        const std::optional<std::string>& session_id) {
    std::string reference;
    if (options.model) {
        reference = *options.model;
    } else {
        if (options.temperature || options.thinking_budget) {
            base::log::warn(kSessionBuilderLog,
                            "temperature/thinking_budget set without model override - these will be ignored. Use "
                            "with_model() to apply LLM parameter overrides.");
        }
        if (!agent.code_config().default_model) {
            return plain_error("default_model must be set in 'provider/model' format");
        }
        reference = *agent.code_config().default_model;
    }
    // Splits at the first slash only, so a model name may contain more: "a/b/c" gives provider "a"
    // and model "b/c".
    auto slash = reference.find('/');
    if (slash == std::string::npos) return plain_error("model format must be 'provider/model' (e.g., 'openai/gpt-4o')");
    std::string provider = reference.substr(0, slash);
    std::string model = reference.substr(slash + 1);
    auto config = agent.code_config().llm_config(provider, model);
    if (!config) return plain_error("provider '" + provider + "' or model '" + model + "' not found in config");
    if (options.model) {
        if (options.temperature) config->temperature = *options.temperature;
        if (options.thinking_budget) config->thinking_budget = *options.thinking_budget;
    }
    if (session_id) config = std::move(*config).with_session_id(*session_id);
    return llm::create_client_with_config(std::move(*config));
}

// The order of the steps matters. The runtime needs the tool executor from the capabilities, the
// config needs capabilities, runtime and memory, and the task and skill tools need the config.
// Only then is the session made and the parts moved into it.
std::shared_ptr<AgentSession> build_agent_session(const std::shared_ptr<Agent>& agent, std::string workspace_arg,
                                                  std::shared_ptr<llm::LlmClient> client, SessionOptions options,
                                                  GlobalMcpTools merged_tools) {
    // Whatever is logged while the session lives (its build included) passes its provider's redaction.
    std::shared_ptr<void> log_redaction;
    // The callback holds its own handle to the provider, and the returned handle is later stored
    // in the session. Without a provider the handle stays null.
    if (auto provider = options.security_provider) {
        log_redaction = base::log::keep_redacting(
            [provider = std::shared_ptr<const security::SecurityProvider>(std::move(provider))](std::string_view text) {
                return provider->sanitize_output(text);
            });
    }
    std::error_code ec;
    // canonical resolves symbolic links and needs a path that exists. With an error code it does
    // not throw on a missing directory; the path is then used as given.
    std::filesystem::path workspace = std::filesystem::canonical(workspace_arg, ec);
    if (ec) workspace = workspace_arg;

    SessionCapabilities caps;
    {
        // Held across the whole build so a concurrent refresh cannot swap the list underneath it.
        std::lock_guard lock(agent->global_mcp_tools_mutex_);
        // A copy, so that adding this session's tools leaves the agent's own list unchanged.
        GlobalMcpTools tools = agent->global_mcp_tools_;
        // The names are collected before anything is added. With server A cached and merged tools
        // A/x, B/y and B/z, A/x is dropped and both B tools are kept; testing against the growing
        // list would lose B/z.
        std::set<std::string> cached;
        for (const auto& pair : tools) cached.insert(pair.first);
        for (auto& pair : merged_tools) {
            if (!cached.contains(pair.first)) tools.push_back(std::move(pair));
        }
        caps = build_session_capabilities(tools, *agent, workspace, client, options);
    }

    // create_session and resume_session have already set the id; the fallback covers a direct call
    // with unprepared options.
    std::string session_id = options.session_id ? *options.session_id : base::util::new_uuid_v4();
    SessionRuntime runtime = build_session_runtime(*agent, workspace, session_id, options, *caps.tool_executor);
    SessionMemory memory = resolve_session_memory(options);
    agent::AgentConfig config = session_agent_config(agent->config(), options, caps, runtime, memory.memory);

    // Refers to the executor's own registry, so tools registered below are available to the
    // session when it takes over the executor.
    auto& registry = *caps.tool_executor->registry();
    // Filed after the runtime exists, so child runs get the session's confirmation provider and skills.
    // Child runs take the session's model as they start, so they follow /model; the session is made
    // below, before any tool can run.
    auto owner = std::make_shared<std::weak_ptr<AgentSession>>();
    // The callbacks share the owner cell, which is still empty here and is filled once the session
    // exists. They lock it on each call and return null if the session is gone, so a child run's
    // host does not keep its parent session alive.
    delegation::ChildRunHost host{SessionToolSeams::make_tool_turn_runner(), {},
                                  [owner]() -> std::shared_ptr<llm::LlmClient> {
                                      std::shared_ptr<AgentSession> session = owner->lock();
                                      return session ? session->llm_client() : nullptr;
                                  },
                                  [owner]() -> std::shared_ptr<hooks::HookExecutor> {
                                      std::shared_ptr<AgentSession> session = owner->lock();
                                      return session ? session->run_hook_executor() : nullptr;
                                  }};
    delegation::register_task_with_mcp(registry, client, caps.agent_registry, caps.tool_executor->workspace(),
                                       options.mcp_manager, make_child_run_context(options, config), host);
    delegation::register_skill(registry, client, caps.skill_registry, caps.tool_executor, config, host);
    // Taken again now, because the list from the capabilities was made before the task and skill
    // tools were registered.
    config.tools = registry.definitions();

    auto session = std::make_shared<AgentSession>();
    *owner = session;
    session->log_redaction = std::move(log_redaction);
    session->agent = agent;
    session->session_store = resolve_session_store(*agent, options);
    session->commands = std::make_shared<commands::SessionCommands>();
    session->history = std::make_shared<session_runs::SharedHistory>();
    session->hook_engine = std::make_shared<hooks::HookEngine>();
    session->hook_executor = options.hook_executor;
    // The name follows the same choice as resolve_session_llm_client: the option first, then the
    // agent's default. The client can be moved because this is its last use here.
    session->switch_model(options.model ? *options.model : agent->code_config().default_model.value_or("unknown"),
                          std::move(client));
    // The options' manager wins, then the agent's global one. Only when both are missing does the
    // session make a manager of its own, and owns_mcp_manager records that.
    if (options.mcp_manager) {
        session->mcp_manager = options.mcp_manager;
    } else if (agent->global_mcp()) {
        session->mcp_manager = agent->global_mcp();
    } else {
        session->mcp_manager = std::make_shared<mcp::McpManager>();
        session->owns_mcp_manager = true;
    }
    session->run_slots = std::make_shared<runs::RunSlots>();
    // Copied here, before session_id is moved into the session further down.
    session->run_slots->session_id = session_id;
    if (auto executor = session->hook_executor) {
        // Captures the executor and not the session. The notice runs as a detached task, so the
        // code that cancels does not wait for it. It is set up only for an executor given in the
        // options, not for the session's own hook engine.
        session->run_slots->on_cancelled = [executor](const std::string& run_id, const std::string& id,
                                                      const std::string& reason) {
            rt::spawn_detached(tell_run_cancelled(executor, run_id, id, reason));
        };
    }
    session->verification_reports = std::make_shared<session_runs::SharedReports>();
    session->auto_save = options.auto_save;

    // From here on the locals are moved out, so code added below must read these values from the
    // session.
    session->config = std::move(config);
    session->tool_context = std::move(runtime.tool_context);
    session->event_bus = std::move(runtime.event_bus);
    session->workspace = std::move(workspace);
    session->session_id = std::move(session_id);
    session->init_warning = std::move(memory.init_warning);
    session->tool_executor = std::move(caps.tool_executor);
    session->agent_registry = std::move(caps.agent_registry);
    session->skill_registry = std::move(caps.skill_registry);
    session->trace_sink = std::move(caps.trace_sink);
    session->lane_queue = std::move(runtime.lane_queue);
    session->memory = std::move(memory.memory);
    // Must stay last: make_run_runtime copies fields such as tool_executor, workspace and
    // init_warning out of the session, and one set after this would be missing from the runtime.
    session->run_runtime = make_run_runtime(session);
    return session;
}

base::Result<std::shared_ptr<AgentSession>> create_session(const std::shared_ptr<Agent>& agent, std::string workspace,
                                                           std::optional<SessionOptions> options) {
    // Carries the newly found tools past the options, since the agent's cached list need not
    // contain them yet.
    GlobalMcpTools merged;
    SessionOptions prepared = prepare_session_options(*agent, options ? std::move(*options) : SessionOptions{}, &merged);
    // Resolved before the build, so a bad model reference returns an error without a session being
    // made. MCP servers merged in the step before stay in the global manager.
    auto client = resolve_session_llm_client(*agent, prepared, prepared.session_id);
    if (!client) return std::move(client).error();
    return build_agent_session(agent, std::move(workspace), std::move(client).value(), std::move(prepared),
                               std::move(merged));
}

// An executor from the options replaces the session's hook engine; the two are not combined. The
// cast gives both arms of the conditional the same pointer type.
std::shared_ptr<hooks::HookExecutor> AgentSession::run_hook_executor() const {
    return hook_executor ? hook_executor : std::static_pointer_cast<hooks::HookExecutor>(hook_engine);
}

// Copies the config and reads model, hooks and tools at the time of the call. A loop already built
// keeps the client it was given when the session switches model.
std::unique_ptr<agent::AgentLoop> AgentSession::build_agent_loop() const {
    auto loop = std::make_unique<agent::AgentLoop>();
    loop->config = config;
    // The stored config has no executor from this session: session_agent_config does not set one.
    loop->config.hook_executor = run_hook_executor();
    // Read from the registry again, so tools registered since the session was built are included.
    loop->config.tools = tool_executor->registry()->shared_definitions();
    loop->llm_client = llm_client();
    loop->tool_executor = tool_executor;
    loop->tool_context = tool_context;
    loop->command_queue = lane_queue;
    loop->event_bus = event_bus;
    loop->tool_turn_runner = SessionToolSeams::make_tool_turn_runner();
    return loop;
}

// As with the other session calls, the Agent must already be owned by a shared_ptr, because the
// session keeps a handle to it.
base::Result<std::shared_ptr<AgentSession>> Agent::session(std::string workspace, std::optional<SessionOptions> options) {
    return create_session(shared_from_this(), std::move(workspace), std::move(options));
}

}  // namespace zelvor::core::session
