#include "core/session/agent_session.h"

#include "base/log/log.h"
#include "core/session/agent.h"

namespace zelvor::core::session {

namespace {
constexpr std::string_view kLogTarget = "zelvor_code_core::session::agent_session";
}

AgentSession::AgentSession() = default;
AgentSession::~AgentSession() = default;

void AgentSession::warn_deferred_init() const {
    if (init_warning) {
        base::log::warn(kLogTarget, "Session init warning: {}", {{"session_id", session_id}}, *init_warning);
    }
}

}  // namespace zelvor::core::session
