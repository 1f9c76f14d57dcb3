// core/session — sessions that take on an agent definition or a WorkerAgentSpec, resuming a
// saved session, and adding agent definitions to a live session.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error/result.h"
#include "core/session/options.h"
#include "core/store/session_data.h"
#include "core/subagent/definition.h"

namespace zelvor::core::store {
class SessionStore;
}

namespace zelvor::core::session {

class Agent;
class AgentSession;

// Fills from the definition only what the options leave unset: a permission checker (when the
// definition's policy has an allow or deny rule, or denies by default), the turn limit, the model
// ("anthropic" when the definition names no provider) and the prompt as the extra prompt slot.
SessionOptions apply_agent_definition(SessionOptions options, const subagent::AgentDefinition& definition);

base::Result<std::shared_ptr<AgentSession>> create_session_for_agent(const std::shared_ptr<Agent>& agent,
                                                                     std::string workspace,
                                                                     const subagent::AgentDefinition& definition,
                                                                     std::optional<SessionOptions> options);

// The saved id, model, queue settings and policies, each only where the options leave it unset.
SessionOptions apply_persisted_runtime_options(SessionOptions options, const store::SessionData& data);

base::Result<std::shared_ptr<AgentSession>> resume_session(const std::shared_ptr<Agent>& agent,
                                                           const std::string& session_id, SessionOptions options);

// Loads the directory's agent files into the session's sub-agent registry; the number loaded.
std::size_t register_agent_dir(AgentSession& session, const std::string& dir);
subagent::AgentDefinition register_worker_agent(AgentSession& session, subagent::WorkerAgentSpec spec);

}  // namespace zelvor::core::session
