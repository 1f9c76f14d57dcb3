/*
 * Sorts tool names into two lanes: the eight listed names go to query, and any other name, known
 * or not, goes to execute.
 */
#include "core/agent/session_lane.h"

#include <array>

namespace zelvor::core::agent {

SessionLane session_lane_from_tool_name(std::string_view tool_name) {
    static constexpr std::array<std::string_view, 8> kQueryTools = {
        "ls", "read", "glob", "grep", "search", "web_fetch", "list_files", "web_search"};
    for (std::string_view name : kQueryTools) {
        if (tool_name == name) return SessionLane::query;
    }
    return SessionLane::execute;
}

}  // namespace zelvor::core::agent
