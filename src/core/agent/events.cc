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

base::Result<AgentEvent> read_event(std::string_view text) { return json::read<AgentEvent>(text); }

base::Result<AgentEvent> event_from_value(const nlohmann::json& value) { return json::from_value<AgentEvent>(value); }

}  // namespace zelvor::core::agent
