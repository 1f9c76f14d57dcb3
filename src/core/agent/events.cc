#include "core/agent/events.h"

#include "base/json/json.h"

namespace zelvor::core::agent {

std::string_view event_type_name(const AgentEvent& event) {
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
    const auto& done = std::get<queue::ExternalTaskCompletedEvent>(event);
    return ExternalTaskCompletedEvent{done.task_id, done.session_id, done.success};
}

base::Result<AgentEvent> read_event(std::string_view text) { return json::read<AgentEvent>(text); }

base::Result<AgentEvent> event_from_value(const nlohmann::json& value) { return json::from_value<AgentEvent>(value); }

}  // namespace zelvor::core::agent
