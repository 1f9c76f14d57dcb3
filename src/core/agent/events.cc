/*
 * Converts agent events to JSON and back by handing them to the json library, which works from the
 * tables declared with the types, and maps the lane queue's events onto agent events.
 */
#include "core/agent/events.h"

#include <limits>

#include "base/json/json.h"

namespace zelvor::core::agent {

bool F32OrNullCodec::read(json::ValueRef value, float& out, json::ReadContext& c) {
    if (value.is_null()) {
        out = std::numeric_limits<float>::quiet_NaN();
        return true;
    }
    return json::read_value(value, out, c);
}

void F32OrNullCodec::write(json::Writer& w, float value) { w.number(value); }


std::string_view event_type_name(const AgentEvent& event) {
    // The variant index doubles as the position in the tag table: index 7 is ToolEndEvent and the
    // entry at 7 is "tool_end".
    const AgentEvent::variant& base = event;
    return AgentEvent::variants.tags[base.index()].name;
}

std::string write_event(const AgentEvent& event) { return json::write(event); }

std::string write_event_pretty(const AgentEvent& event) { return json::write_pretty(event); }

nlohmann::ordered_json event_to_value(const AgentEvent& event) { return json::to_value(event); }

AgentEvent to_agent_event(const queue::SessionQueueEvent& event) {
    if (const auto* pending = std::get_if<queue::ExternalTaskPendingEvent>(&event)) {
        return ExternalTaskPendingEvent{pending->task_id,      pending->session_id, pending->lane,
                                        pending->command_type, pending->payload,    pending->timeout_ms};
    }
    // std::get throws for another alternative, so a further queue event kind needs its own branch
    // ahead of this line.
    const auto& done = std::get<queue::ExternalTaskCompletedEvent>(event);
    return ExternalTaskCompletedEvent{done.task_id, done.session_id, done.success};
}

base::Result<AgentEvent> read_event(std::string_view text) { return json::read<AgentEvent>(text); }

base::Result<AgentEvent> event_from_value(const nlohmann::json& value) { return json::from_value<AgentEvent>(value); }

}  // namespace zelvor::core::agent
