// core/session — the points where pieces of neighbouring rooms plug into a session: the loop's
// tool-call pipeline and saving the session record. Each is one function, so the session calls the
// same thing whether or not the piece exists yet; until it does, the function does nothing (or
// answers none) and the session works without it.
#pragma once
#include <memory>

#include "base/rt/task.h"

namespace zelvor::core::agent {
class ToolTurnRunner;
}

namespace zelvor::core::session {

class AgentSession;

struct SessionToolSeams {
    // Writes the session record and its side files to the session's store; a failure is logged
    // ("Auto-save failed for session {}: {}") and never returned.
    static rt::Task<void> save_session(std::shared_ptr<AgentSession> session);
    // The tool-call pipeline runs (and child runs) use; null means the loop's own runner.
    static std::shared_ptr<agent::ToolTurnRunner> make_tool_turn_runner();
};

}  // namespace zelvor::core::session
