// core/session — the points where pieces of neighbouring rooms plug into a session: the loop's
// tool-call pipeline. It is one function, so the session calls the
// same thing whether or not the piece exists yet; until it does, the function does nothing (or
// answers none) and the session works without it.
#pragma once
#include <memory>


namespace zelvor::core::agent {
class ToolTurnRunner;
}

namespace zelvor::core::session {

struct SessionToolSeams {
    // The tool-call pipeline runs (and child runs) use; null means the loop's own runner.
    static std::shared_ptr<agent::ToolTurnRunner> make_tool_turn_runner();
};

}  // namespace zelvor::core::session
