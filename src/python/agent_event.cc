// zelvor_code.AgentEvent: a flat, read-only view of one run event. Kinds without attributes of their
// own carry their fields in `data`, a compact JSON object with sorted keys.
#include <cmath>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "core/agent/events.h"
#include "python/binding/members.h"
#include "python/classes.h"

namespace zelvor::python {
namespace {

namespace ca = core::agent;

// One flat record shared by all event kinds. Convert sets event_type and whichever members suit
// the kind, and the rest stay empty; fields with no member of their own travel as JSON text in
// data. Several members are reused with another meaning, as the subagent events do with tool_id
// and text, so read event_type before interpreting them.
struct AgentEventView {
    std::string event_type;
    std::optional<std::string> text;
    std::optional<std::string> tool_name;
    std::optional<std::string> tool_id;
    std::optional<std::string> tool_output;
    std::optional<std::int32_t> exit_code;
    std::optional<std::uint64_t> turn;
    std::optional<std::string> prompt;
    std::optional<std::string> error;
    std::optional<std::uint64_t> total_tokens;
    std::optional<std::string> verification_summary_json;
    std::optional<std::string> verification_summary_text;
    std::optional<std::string> data;
};

// Set by register_agent_event and used by agent_event_to_py for boxing, so no event can be
// converted before registration.
PyTypeObject* g_agent_event_type = nullptr;

// Single-precision values widened to double; a value JSON cannot hold becomes null.
nlohmann::json widened(float value) {
    // Widening is exact, so the float's own rounding becomes visible: 0.1f turns into about
    // 0.10000000149, while 0.5f stays 0.5.
    const double d = static_cast<double>(value);
    return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
}

// A record in its JSON form, with every object's keys sorted.
template <class T>
nlohmann::json sorted_value(const T& record) {
    // nlohmann::json keeps object members in an ordered map, so converting to it sorts the keys
    // whatever order to_value produced.
    return nlohmann::json(base::json::to_value(record));
}

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Fills `v` from the event; returns the `data` object, or null when the kind has none.
struct Convert {
    // Refers to the view owned by agent_event_to_py, which outlives the visit. std::visit needs an
    // overload for every alternative of the variant, so a new event kind must get one here.
    AgentEventView& v;

    // The pattern for kinds that fit the flat members: strings are moved out, which is fine
    // because agent_event_to_py owns the event, and the returned nullptr becomes JSON null, which
    // leaves data unset.
    nlohmann::json operator()(ca::StartEvent& e) {
        v.event_type = "start";
        v.prompt = std::move(e.prompt);
        return nullptr;
    }
    nlohmann::json operator()(ca::AgentModeChangedEvent& e) {
        v.event_type = "agent_mode_changed";
        // A braced list of pairs that each start with a string becomes a JSON object. The order
        // written here does not matter, since the object sorts its keys.
        return {{"agent", e.agent}, {"description", e.description}, {"mode", e.mode}};
    }
    nlohmann::json operator()(ca::TurnStartEvent& e) {
        v.event_type = "turn_start";
        v.turn = e.turn;
        return nullptr;
    }
    nlohmann::json operator()(ca::TextDeltaEvent& e) {
        v.event_type = "text_delta";
        v.text = std::move(e.text);
        return nullptr;
    }
    // Reported as "unknown" with no other member set, so the reasoning text does not reach Python.
    nlohmann::json operator()(ca::ReasoningDeltaEvent&) { return unknown(); }
    nlohmann::json operator()(ca::ToolStartEvent& e) {
        v.event_type = "tool_start";
        v.tool_id = std::move(e.id);
        v.tool_name = std::move(e.name);
        return nullptr;
    }
    nlohmann::json operator()(ca::ToolInputDeltaEvent& e) {
        v.event_type = "tool_input_delta";
        // Input fragments arrive in text, the same member that carries text_delta and
        // tool_output_delta fragments; event_type tells them apart.
        v.text = std::move(e.delta);
        return nullptr;
    }
    nlohmann::json operator()(ca::ToolEndEvent& e) {
        v.event_type = "tool_end";
        v.tool_id = std::move(e.id);
        v.tool_name = std::move(e.name);
        v.tool_output = std::move(e.output);
        v.exit_code = e.exit_code;
        return nullptr;
    }
    nlohmann::json operator()(ca::ToolOutputDeltaEvent& e) {
        v.event_type = "tool_output_delta";
        v.tool_id = std::move(e.id);
        v.tool_name = std::move(e.name);
        // A partial piece of output goes to text; tool_output is filled by tool_end and
        // subagent_end.
        v.text = std::move(e.delta);
        return nullptr;
    }
    nlohmann::json operator()(ca::TurnEndEvent& e) {
        v.event_type = "turn_end";
        v.turn = e.turn;
        // Only the total is kept from the usage record; no view member holds a prompt and
        // completion split.
        v.total_tokens = e.usage.total_tokens;
        return nullptr;
    }
    nlohmann::json operator()(ca::EndEvent& e) {
        v.event_type = "end";
        v.text = std::move(e.text);
        v.total_tokens = e.usage.total_tokens;
        // The summary is given twice, as JSON for programs and as formatted text for people. Both
        // have their own members, so data stays unset for this kind.
        v.verification_summary_json = compact(e.verification_summary.to_value());
        v.verification_summary_text = core::verification::format_verification_summary(e.verification_summary);
        return nullptr;
    }
    nlohmann::json operator()(ca::ErrorEvent& e) {
        v.event_type = "error";
        v.error = std::move(e.message);
        return nullptr;
    }
    nlohmann::json operator()(ca::ConfirmationRequiredEvent& e) {
        v.event_type = "confirmation_required";
        v.tool_id = std::move(e.tool_id);
        v.tool_name = std::move(e.tool_name);
        // The identifiers use the flat members, while the arguments and the timeout have none and
        // go into data.
        return {{"args", std::move(e.args)}, {"timeout_ms", e.timeout_ms}};
    }
    nlohmann::json operator()(ca::ConfirmationReceivedEvent& e) {
        v.event_type = "confirmation_received";
        v.tool_id = std::move(e.tool_id);
        // A missing reason is written as an explicit null, so the "reason" key is present in
        // either case.
        return {{"approved", e.approved}, {"reason", optional_text(e.reason)}};
    }
    nlohmann::json operator()(ca::ConfirmationTimeoutEvent& e) {
        v.event_type = "confirmation_timeout";
        v.tool_id = std::move(e.tool_id);
        return {{"action_taken", e.action_taken}};
    }
    nlohmann::json operator()(ca::ExternalTaskPendingEvent& e) {
        v.event_type = "external_task_pending";
        // All fields go into data, the task id included; tool_id stays unset here, unlike in the
        // subagent events. The payload is moved because it may be a large JSON tree.
        return {{"command_type", e.command_type},
                {"payload", std::move(e.payload)},
                {"session_id", e.session_id},
                {"task_id", e.task_id},
                {"timeout_ms", e.timeout_ms}};
    }
    nlohmann::json operator()(ca::ExternalTaskCompletedEvent& e) {
        v.event_type = "external_task_completed";
        return {{"session_id", e.session_id}, {"success", e.success}, {"task_id", e.task_id}};
    }
    nlohmann::json operator()(ca::PermissionDeniedEvent& e) {
        v.event_type = "permission_denied";
        v.tool_id = std::move(e.tool_id);
        v.tool_name = std::move(e.tool_name);
        return {{"args", std::move(e.args)}, {"reason", e.reason}};
    }
    nlohmann::json operator()(ca::ContextResolvingEvent& e) {
        v.event_type = "context_resolving";
        return {{"providers", e.providers}};
    }
    nlohmann::json operator()(ca::ContextResolvedEvent& e) {
        v.event_type = "context_resolved";
        // This total_tokens is found only inside data; the total_tokens attribute stays unset for
        // this kind.
        return {{"total_items", e.total_items}, {"total_tokens", e.total_tokens}};
    }
    nlohmann::json operator()(ca::CommandDeadLetteredEvent& e) {
        v.event_type = "command_dead_lettered";
        // The error text is a key inside data and not the error attribute, which only the "error"
        // kind fills.
        return {{"attempts", e.attempts},
                {"command_id", e.command_id},
                {"command_type", e.command_type},
                {"error", e.error},
                {"lane", e.lane}};
    }
    nlohmann::json operator()(ca::CommandRetryEvent& e) {
        v.event_type = "command_retry";
        return {{"attempt", e.attempt},
                {"command_id", e.command_id},
                {"command_type", e.command_type},
                {"delay_ms", e.delay_ms},
                {"lane", e.lane}};
    }
    nlohmann::json operator()(ca::QueueAlertEvent& e) {
        v.event_type = "queue_alert";
        return {{"alert_type", e.alert_type}, {"level", e.level}, {"message", e.message}};
    }
    nlohmann::json operator()(ca::TaskUpdatedEvent& e) {
        v.event_type = "task_updated";
        // The task records are turned into JSON with sorted keys before they are embedded, so the
        // nested objects follow the same order rule as the outer one.
        return {{"session_id", e.session_id}, {"tasks", sorted_value(e.tasks)}};
    }
    nlohmann::json operator()(ca::MemoryStoredEvent& e) {
        v.event_type = "memory_stored";
        // Goes through widened so that a NaN or infinite importance becomes null instead of a
        // number JSON cannot express.
        return {{"importance", widened(e.importance)},
                {"memory_id", e.memory_id},
                {"memory_type", e.memory_type},
                {"tags", e.tags}};
    }
    nlohmann::json operator()(ca::MemoryRecalledEvent& e) {
        v.event_type = "memory_recalled";
        return {{"content", e.content}, {"memory_id", e.memory_id}, {"relevance", widened(e.relevance)}};
    }
    nlohmann::json operator()(ca::MemoriesSearchedEvent& e) {
        v.event_type = "memories_searched";
        // A search without a query text gives "query": null, which differs from a search for an
        // empty string, given as "".
        return {{"query", optional_text(e.query)}, {"result_count", e.result_count}, {"tags", e.tags}};
    }
    nlohmann::json operator()(ca::MemoryClearedEvent& e) {
        v.event_type = "memory_cleared";
        return {{"count", e.count}, {"tier", e.tier}};
    }
    nlohmann::json operator()(ca::SubagentStartEvent& e) {
        v.event_type = "subagent_start";
        // Subagent events borrow the tool members: tool_id holds the task id, tool_name the agent,
        // text the session id and prompt the task description. Consumers can match start, progress
        // and end events by tool_id.
        v.tool_id = std::move(e.task_id);
        v.text = std::move(e.session_id);
        v.tool_name = std::move(e.agent);
        v.prompt = std::move(e.description);
        return nullptr;
    }
    nlohmann::json operator()(ca::SubagentProgressEvent& e) {
        v.event_type = "subagent_progress";
        v.tool_id = std::move(e.task_id);
        // Session id and status share one member: session "s1" with status "running" gives "s1:
        // running". The start and end events put the bare session id in text.
        v.text = e.session_id + ": " + e.status;
        return nullptr;
    }
    nlohmann::json operator()(ca::SubagentEndEvent& e) {
        v.event_type = "subagent_end";
        v.tool_id = std::move(e.task_id);
        v.text = std::move(e.session_id);
        v.tool_name = std::move(e.agent);
        v.tool_output = std::move(e.output);
        // Derived from the success flag, not from a process: success gives 0 and failure gives 1.
        v.exit_code = e.success ? 0 : 1;
        return nullptr;
    }
    nlohmann::json operator()(ca::PlanningStartEvent& e) {
        v.event_type = "planning_start";
        v.prompt = std::move(e.prompt);
        return nullptr;
    }
    nlohmann::json operator()(ca::PlanningEndEvent& e) {
        v.event_type = "planning_end";
        // The plan is a nested record, so it is embedded as a JSON object rather than as a string
        // holding JSON.
        return {{"estimated_steps", e.estimated_steps}, {"plan", sorted_value(e.plan)}};
    }
    nlohmann::json operator()(ca::StepStartEvent& e) {
        v.event_type = "step_start";
        return {{"description", e.description},
                {"step_id", e.step_id},
                {"step_number", e.step_number},
                {"total_steps", e.total_steps}};
    }
    nlohmann::json operator()(ca::StepEndEvent& e) {
        v.event_type = "step_end";
        // The status takes whatever JSON form the record conversion gives it, not a name chosen
        // here.
        return {{"status", sorted_value(e.status)},
                {"step_id", e.step_id},
                {"step_number", e.step_number},
                {"total_steps", e.total_steps}};
    }
    // The three goal events also collapse to "unknown", so their contents are dropped and Python
    // cannot tell them apart.
    nlohmann::json operator()(ca::GoalExtractedEvent&) { return unknown(); }
    nlohmann::json operator()(ca::GoalProgressEvent&) { return unknown(); }
    nlohmann::json operator()(ca::GoalAchievedEvent&) { return unknown(); }
    nlohmann::json operator()(ca::ContextCompactedEvent& e) {
        v.event_type = "context_compacted";
        return {{"after_messages", e.after_messages},
                {"before_messages", e.before_messages},
                {"percent_before", widened(e.percent_before)},
                {"session_id", e.session_id}};
    }
    nlohmann::json operator()(ca::PersistenceFailedEvent& e) {
        v.event_type = "persistence_failed";
        // As with command_dead_lettered, the error text is read from data and not from the error
        // attribute.
        return {{"error", e.error}, {"operation", e.operation}, {"session_id", e.session_id}};
    }

    // Shared result for kinds that are not exposed in detail; the null return keeps data unset.
    nlohmann::json unknown() {
        v.event_type = "unknown";
        return nullptr;
    }
    // Both branches are spelled as nlohmann::json because the conditional operator needs a common
    // type. An empty but present string stays "" and does not become null.
    static nlohmann::json optional_text(const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    }
};

using bind::get_member;
using AgentEventV = AgentEventView;

// Three kinds show one extra detail and the rest show just their type. An end event with 1200
// tokens prints as AgentEvent(type='end', tokens=1200). The value_or defaults keep an empty
// optional from throwing.
PyObject* agent_event_repr(PyObject* self) {
    const auto& e = bind::unbox<AgentEventV>(self);
    std::string text;
    if (e.event_type == "end") {
        text = "AgentEvent(type='end', tokens=" + std::to_string(e.total_tokens.value_or(0)) + ")";
    } else if (e.event_type == "text_delta") {
        text = "AgentEvent(type='text_delta', text=" + bind::debug_literal(e.text.value_or("")) + ")";
    } else if (e.event_type == "tool_start") {
        text = "AgentEvent(type='tool_start', tool='" + e.tool_name.value_or("") + "')";
    } else {
        text = "AgentEvent(type='" + e.event_type + "')";
    }
    return bind::to_py(text).release();
}

// Every kind exposes the same attributes, whichever of them it fills. The null setters make them
// read-only, and the all-null row ends the table.
PyGetSetDef agent_event_getset[] = {
    {"event_type", get_member<AgentEventV, &AgentEventV::event_type>, nullptr, nullptr, nullptr},
    {"text", get_member<AgentEventV, &AgentEventV::text>, nullptr, nullptr, nullptr},
    {"tool_name", get_member<AgentEventV, &AgentEventV::tool_name>, nullptr, nullptr, nullptr},
    {"tool_id", get_member<AgentEventV, &AgentEventV::tool_id>, nullptr, nullptr, nullptr},
    {"tool_output", get_member<AgentEventV, &AgentEventV::tool_output>, nullptr, nullptr, nullptr},
    {"exit_code", get_member<AgentEventV, &AgentEventV::exit_code>, nullptr, nullptr, nullptr},
    {"turn", get_member<AgentEventV, &AgentEventV::turn>, nullptr, nullptr, nullptr},
    {"prompt", get_member<AgentEventV, &AgentEventV::prompt>, nullptr, nullptr, nullptr},
    {"error", get_member<AgentEventV, &AgentEventV::error>, nullptr, nullptr, nullptr},
    {"total_tokens", get_member<AgentEventV, &AgentEventV::total_tokens>, nullptr, nullptr, nullptr},
    {"verification_summary_json", get_member<AgentEventV, &AgentEventV::verification_summary_json>, nullptr, nullptr, nullptr},
    {"verification_summary_text", get_member<AgentEventV, &AgentEventV::verification_summary_text>, nullptr, nullptr, nullptr},
    {"data", get_member<AgentEventV, &AgentEventV::data>, nullptr,
     const_cast<char*>("Extra data for events that don't map to standard fields (JSON-encoded)"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


}  // namespace

// The type pointer is stored before the type is added to the module, and a failure of either step
// returns false.
bool register_agent_event(PyObject* module) {
    g_agent_event_type = bind::create_record_type<AgentEventV>(
        module, {"zelvor_code.AgentEvent",
                 "A single event from the agent's streaming output.", agent_event_getset, agent_event_repr});
    if (g_agent_event_type == nullptr) return false;
    return bind::add_exported(module, "AgentEvent", reinterpret_cast<PyObject*>(g_agent_event_type));
}

// Takes the event by value so that the handlers can move strings and JSON out of it without
// touching the caller's copy.
bind::Ref agent_event_to_py(core::agent::AgentEvent event) {
    AgentEventView view;
    // Gives std::visit the underlying variant as a non-const lvalue, which the handlers need
    // because they take their event by non-const reference.
    ca::AgentEvent::variant& alternatives = event;
    // The visit has two results: it fills view through the reference and returns the extra fields.
    // It must therefore finish before view is moved into the box.
    nlohmann::json data = std::visit(Convert{view}, alternatives);
    // Null means the kind has no extra fields, so data stays empty instead of holding the text
    // "null".
    if (!data.is_null()) view.data = compact(data);
    return bind::make_boxed(g_agent_event_type, std::move(view));
}

}  // namespace zelvor::python
