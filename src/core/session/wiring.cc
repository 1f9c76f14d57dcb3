#include "core/session/wiring.h"

namespace zelvor::core::session {

// Not on this branch yet: the tool-call pipeline comes with the loop's pipeline room.
std::shared_ptr<agent::ToolTurnRunner> SessionToolSeams::make_tool_turn_runner() { return nullptr; }

}  // namespace zelvor::core::session
