/*
 * Assembles what a session needs around its runs: the confirmation provider, lane queue and tool
 * context, then its memory, its store and the settings handed to child runs. A ready-made object
 * in the options wins over one built here from a policy or a directory. The lane queue, a
 * confirmation manager built here and the tool context's event sender are all given the runtime's
 * one event_bus, so their events meet in one place. Queue, memory and store are optional: if one
 * cannot be built, a warning is logged and the session goes on without it.
 */
#include "base/log/log.h"
#include "core/agent/event_sender.h"
#include "core/confirmation/manager.h"
#include "core/memory/agent_memory.h"
#include "core/queue/session_lane_queue.h"
#include "core/session/blocking.h"
#include "core/session/builder.h"
#include "core/store/session_store.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"
#include "memory/file_memory_store.h"

namespace zelvor::core::session {

namespace {

constexpr std::string_view kSessionRuntimeLog = "zelvor_code_core::session::session_runtime";

rt::Task<base::Result<std::shared_ptr<queue::SessionLaneQueue>>> build_command_queue(
    std::string session_id, queue::SessionQueueConfig config, rt::Broadcast<agent::AgentEvent> bus) {
    // The sink owns its bus handle, because the queue may call it long after this function has
    // returned.
    queue::SessionQueueEventSink sink = [bus = std::move(bus)](const queue::SessionQueueEvent& event) {
        bus.send(agent::to_agent_event(event));
    };
    return queue::SessionLaneQueue::create(std::move(session_id), std::move(config), std::move(sink));
}

}  // namespace

SessionRuntime build_session_runtime(const Agent& agent, const std::filesystem::path& workspace,
                                     const std::string& session_id, const SessionOptions& options,
                                     const tools::ToolExecutor& executor) {
    SessionRuntime runtime;

    // A manager passed in is used as it is and keeps its own wiring; only one built from the
    // policy is tied to this runtime's event_bus. With neither option the provider stays unset.
    if (options.confirmation_manager) {
        runtime.confirmation_provider = options.confirmation_manager;
    } else if (options.confirmation_policy) {
        runtime.confirmation_provider =
            std::make_shared<confirmation::ConfirmationManager>(*options.confirmation_policy, runtime.event_bus);
    }

    if (options.queue_config) {
        // Creating the queue means blocking on a coroutine, so the runtime is checked first.
        if (!runtime_available()) {
            base::log::warn(kSessionRuntimeLog, "No async runtime available for queue creation - queue disabled");
        } else {
            auto created = block_here(build_command_queue(session_id, *options.queue_config, runtime.event_bus));
            // Two results are nested here: the outer says whether blocking on the task worked, the
            // inner whether the queue was created. Folding them into one lets a single check below
            // report either failure.
            base::Result<std::shared_ptr<queue::SessionLaneQueue>> queue =
                created ? std::move(created).value() : base::Result<std::shared_ptr<queue::SessionLaneQueue>>(created.error());
            if (!queue) {
                base::log::warn(kSessionRuntimeLog, "Failed to create session lane queue: {}", queue.error().chain());
            } else {
                runtime.lane_queue = std::move(queue).value();
                // Started only once it is stored; on the failure paths lane_queue stays null.
                runtime.lane_queue->start();
            }
        }
    }

    tools::ToolContext context(workspace);
    // The search config is copied into a shared object of its own, so the context does not point
    // into the agent's config.
    if (agent.code_config().search) {
        context = std::move(context).with_search_config(
            std::make_shared<const search::SearchConfig>(*agent.code_config().search));
    }
    context = std::move(context).with_agent_event_tx(std::make_shared<tools::AgentEventSender>(runtime.event_bus));
    if (options.sandbox) {
        // The sandbox goes to both the context and the executor's registry; setting only one would
        // leave the two disagreeing.
        context.sandbox = options.sandbox;
        executor.registry()->set_sandbox(options.sandbox);
    }
    runtime.tool_context = std::move(context);
    return runtime;
}

// Has three outcomes: no warning and no memory when neither a store nor a directory is given, a
// warning with null memory when the directory cannot be used, and no warning with a memory
// otherwise.
SessionMemory resolve_session_memory(const SessionOptions& options) {
    std::shared_ptr<::zelvor::memory::MemoryStore> store = options.memory_store;
    if (!store) {
        if (!options.memory_dir) return {};
        if (!runtime_available()) {
            std::string text = "No async runtime available for file memory store - memory disabled";
            base::log::warn(kSessionRuntimeLog, "{}", text);
            return {std::move(text), nullptr};
        }
        auto opened = block_here(::zelvor::memory::FileMemoryStore::open(*options.memory_dir));
        base::Result<std::shared_ptr<::zelvor::memory::FileMemoryStore>> file =
            opened ? std::move(opened).value() : base::Result<std::shared_ptr<::zelvor::memory::FileMemoryStore>>(opened.error());
        if (!file) {
            std::string text = "Failed to create file memory store: " + file.error().chain();
            base::log::warn(kSessionRuntimeLog, "{}", text);
            return {std::move(text), nullptr};
        }
        store = std::move(file).value();
    }
    memory::MemoryConfig config;  // 100 short-term, 10 working, no pruning, 30-day decay, 0.7/0.3
    return {std::nullopt, memory::AgentMemory::with_config(std::move(store), config)};
}

// Tries the store from the options first, then the agent's sessions_dir. Null means the session is
// not persisted, either because nothing was configured or because opening failed, and only the log
// tells these apart.
std::shared_ptr<store::SessionStore> resolve_session_store(const Agent& agent, const SessionOptions& options) {
    if (options.session_store) return options.session_store;
    const auto& dir = agent.code_config().sessions_dir;
    if (!dir) return nullptr;
    if (!runtime_available()) {
        base::log::warn(kSessionRuntimeLog, "No async runtime for sessions_dir store - persistence disabled");
        return nullptr;
    }
    auto opened = store::FileSessionStore::open(*dir);
    if (!opened) {
        base::log::warn(kSessionRuntimeLog, "Failed to create session store from sessions_dir: {}", opened.error().chain());
        return nullptr;
    }
    return std::move(opened).value();
}

// Time limits, breaker threshold and security provider come from the options as given; the skill
// registry, confirmation manager and permission checker come from the session's config, so a child
// shares the objects its parent session uses.
agent::ChildRunContext make_child_run_context(const SessionOptions& options, const agent::AgentConfig& session_config) {
    agent::ChildRunContext context;
    context.tool_timeout_ms = options.tool_timeout_ms;
    context.max_execution_time_ms = options.max_execution_time_ms;
    context.circuit_breaker_threshold = options.circuit_breaker_threshold;
    context.security_provider = options.security_provider;
    context.skill_registry = session_config.skill_registry;
    context.confirmation_manager = session_config.confirmation_manager;
    context.permission_checker = session_config.permission_checker;
    return context;
}

}  // namespace zelvor::core::session
