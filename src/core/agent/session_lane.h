// core/agent — the four lanes of a session's command queue, as agent events and the confirmation
// policy name them. Routing of a tool call to its lane lives here too, since confirmation uses it.
// Uses: base/json.
#pragma once
#include <string_view>

#include "base/json/fields.h"

namespace zelvor::core::agent {

enum class SessionLane { control, query, execute, generate };

constexpr auto json_enum(SessionLane) {
    return json::enum_names<SessionLane>("Control", "Query", "Execute", "Generate");
}

// Query for the read-only tools, Execute for every other name (compared exactly).
SessionLane session_lane_from_tool_name(std::string_view tool_name);

}  // namespace zelvor::core::agent
