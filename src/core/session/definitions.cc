/*
 * Opens sessions from agent definitions, worker specs and saved records, and adds definitions to
 * sessions that are already open. Options are merged first: the caller's settings win over those
 * of the definition or the record, except that a resumed session takes the saved id. Sessions for
 * a definition then go through create_session. Resuming runs the same steps itself, because the
 * saved options must be merged before them and the saved state restored after them. A failed step
 * returns its error in place of a session.
 */
#include "core/session/definitions.h"

#include "base/log/log.h"
#include "core/error/code_error.h"
#include "core/runs/runs.h"
#include "core/session/agent.h"
#include "core/session/agent_session.h"
#include "core/session/blocking.h"
#include "core/session/builder.h"
#include "core/session_runs/persistence.h"
#include "core/store/session_store.h"
#include "core/subagent/registry.h"
#include "core/tools/executor.h"
#include "core/tools/registry.h"
#include "core/trace/trace.h"

namespace zelvor::core::session {

namespace {

constexpr std::string_view kDefinitionsLog = "zelvor_code_core::session::agent_sessions";

base::Error session_error(std::string message) { return CodeError::session(std::move(message)).into_error(); }

}  // namespace

// Each check concerns a different field, so their order does not matter. For permissions only the
// checker is tested and set; options.permission_policy stays as it was.
SessionOptions apply_agent_definition(SessionOptions options, const subagent::AgentDefinition& definition) {
    const auto& policy = definition.permissions;
    // A policy that denies by default restricts the session even without rules of its own.
    if (!options.permission_checker &&
        (definition.has_rules() || policy.default_decision == permissions::PermissionDecision::deny)) {
        // The policy itself serves as the checker. It is copied, so the session does not depend on
        // the definition staying alive.
        options.permission_checker = std::make_shared<permissions::PermissionPolicy>(policy);
    }
    // The caller's limit wins even when it is the larger one: with 50 in the options and 20 in the
    // definition, the session gets 50.
    if (!options.max_tool_rounds && definition.max_steps) options.max_tool_rounds = *definition.max_steps;
    if (!options.model && definition.model) {
        // Builds the "provider/model" form that resolve_session_llm_client splits again: a model
        // "m" without a provider becomes "anthropic/m".
        options.model = definition.model->provider.value_or("anthropic") + "/" + definition.model->model;
    }
    if (definition.prompt) {
        // Creates the slots only when there are none, so the caller's other slots survive. An
        // extra slot the caller has filled is kept and the definition's prompt is then not used.
        if (!options.prompt_slots) options.prompt_slots = context::SystemPromptSlots{};
        if (!options.prompt_slots->extra) options.prompt_slots->extra = *definition.prompt;
    }
    return options;
}

base::Result<std::shared_ptr<AgentSession>> create_session_for_agent(const std::shared_ptr<Agent>& agent,
                                                                     std::string workspace,
                                                                     const subagent::AgentDefinition& definition,
                                                                     std::optional<SessionOptions> options) {
    SessionOptions applied = apply_agent_definition(options ? std::move(*options) : SessionOptions{}, definition);
    return create_session(agent, std::move(workspace), std::move(applied));
}

// shared_from_this needs an Agent that a shared_ptr already owns; on any other it throws
// std::bad_weak_ptr.
base::Result<std::shared_ptr<AgentSession>> Agent::session_for_agent(std::string workspace,
                                                                     subagent::AgentDefinition definition,
                                                                     std::optional<SessionOptions> options) {
    return create_session_for_agent(shared_from_this(), std::move(workspace), definition, std::move(options));
}

// The spec becomes an ordinary definition first, so a worker session follows the same precedence
// as session_for_agent.
base::Result<std::shared_ptr<AgentSession>> Agent::session_for_worker(std::string workspace,
                                                                      subagent::WorkerAgentSpec spec,
                                                                      std::optional<SessionOptions> options) {
    auto definition = std::move(spec).into_agent_definition();
    return create_session_for_agent(shared_from_this(), std::move(workspace), definition, std::move(options));
}

base::Result<std::shared_ptr<AgentSession>> Agent::resume_session(const std::string& session_id,
                                                                  SessionOptions options) {
    // The qualified name is needed: a bare resume_session would find this member first and hide
    // the namespace function.
    return session::resume_session(shared_from_this(), session_id, std::move(options));
}

SessionOptions apply_persisted_runtime_options(SessionOptions options, const store::SessionData& data) {
    // The saved id replaces whatever id the options carry, so the resumed session keeps the
    // identity of its record.
    options.session_id = data.id;
    if (!options.model) {
        // The stored provider and model pair comes first. A bare model_name counts only if it
        // holds a slash, as the client lookup needs both parts: "openai/gpt-4o" is taken, while
        // "gpt-4o" leaves the model unset and the agent's default_model applies.
        if (data.llm_config) {
            options.model = data.llm_config->provider + "/" + data.llm_config->model;
        } else if (data.model_name && data.model_name->find('/') != std::string::npos) {
            options.model = *data.model_name;
        }
    }
    if (!options.queue_config && data.config.queue_config) options.queue_config = data.config.queue_config;
    // A confirmation manager given by the caller also keeps the saved policy out, not only a
    // policy of the caller's own.
    if (!options.confirmation_manager && !options.confirmation_policy) {
        options.confirmation_policy = data.config.confirmation_policy;
    }
    if (!options.permission_checker && !options.permission_policy && data.config.permission_policy) {
        // Goes through the builder because the policy and the checker made from it have to be set
        // together.
        options = std::move(options).with_permission_policy(*data.config.permission_policy);
    }
    return options;
}

base::Result<std::shared_ptr<AgentSession>> resume_session(const std::shared_ptr<Agent>& agent,
                                                           const std::string& session_id, SessionOptions options) {
    if (!options.session_store) return session_error("resume_session requires a session_store in SessionOptions");
    // Keeps a handle of its own, since options is moved into build_agent_session before the
    // restore step needs the store.
    auto store = options.session_store;
    if (!runtime_available()) return session_error("No async runtime available for session resume");
    // The rest of what the session kept is read while its record is.
    session_runs::RestoreReads reads(store, session_id);
    auto data = session_runs::load_session_data(*store, session_id);
    if (!data) return std::move(data).error();
    // Must come before prepare_session_options, which makes up a random id when none is set, and
    // before the client is resolved from options.model.
    options = apply_persisted_runtime_options(std::move(options), *data);
    GlobalMcpTools merged;
    options = prepare_session_options(*agent, std::move(options), &merged);
    auto client = resolve_session_llm_client(*agent, options, data->id);
    if (!client) return std::move(client).error();
    // The workspace is the one in the record; the caller cannot choose another when resuming.
    auto session = build_agent_session(agent, data->config.workspace, std::move(client).value(), std::move(options),
                                       std::move(merged));
    // The record's messages move into the history: a long session is not copied once more.
    if (auto restored =
            session_runs::restore_persisted_session_state(*session->run_runtime, *store, std::move(*data),
                                                          std::move(reads));
        !restored) {
        // The caller gets the error instead of a session whose state may be only partly restored.
        return std::move(restored).error();
    }
    return session;
}

// The count is of definitions loaded, so two files that define the same name count as two.
std::size_t register_agent_dir(AgentSession& session, const std::string& dir) {
    auto definitions = subagent::load_agents_from_dir(dir);
    for (auto& definition : definitions) {
        base::log::info(kDefinitionsLog, "Dynamically registered agent",
                        {{"session_id", session.session_id}, {"agent", definition.name}, {"dir", dir}});
        session.agent_registry->register_agent(definition);
    }
    return definitions.size();
}

subagent::AgentDefinition register_worker_agent(AgentSession& session, subagent::WorkerAgentSpec spec) {
    // Read now, because the next line moves the spec away and the log entry still needs the kind.
    auto kind = spec.kind;
    auto definition = std::move(spec).into_agent_definition();
    // Passed without std::move, as the definition is logged and returned afterwards.
    session.agent_registry->register_agent(definition);
    base::log::info(kDefinitionsLog, "Dynamically registered worker agent",
                    {{"session_id", session.session_id},
                     {"agent", definition.name},
                     {"kind", subagent::worker_kind_name(kind)}});
    return definition;
}

}  // namespace zelvor::core::session
