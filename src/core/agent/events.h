// core/agent — AgentEvent, the one event type of a run, and its stored JSON form.
// Owns: the 40 kinds and their records, writing ({"type": "...", fields in declared order}) and
//       reading (the tag anywhere, or the array form ["kind", fields...]) with exact error texts.
// Not here: who emits which kind (the loop, the pipeline, the queue, ...).
// Uses: base/json, the records of llm (TokenUsage, LlmResponseMeta), queue (SessionLane),
//       verification (VerificationSummary) and the plan records beside this file.
//
//     AgentEvent e = ToolEndEvent{.id = "c1", .name = "read", .output = "...", .exit_code = 0};
//     std::string stored = write_event(e);                 // compact; write_event_pretty for files
//     Result<AgentEvent> back = read_event(stored);         // or event_from_value(json)
//
// Events are plain owned values: copying one copies everything (broadcast receivers each get one).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/json/fields.h"
#include "base/json/read_context.h"
#include "base/json/writer.h"
#include "core/agent/plan_records.h"
#include "core/llm/types.h"
#include "core/queue/config.h"
#include "core/queue/events.h"
#include "core/verification/verification.h"

namespace zelvor::core::agent {

struct StartEvent {
    std::string prompt;

    // The table ties each JSON name to its member, and its order is the order written. A prompt
    // "hi" becomes {"type":"agent_start","prompt":"hi"}, or ["agent_start","hi"] in the array
    // form. Since the array form has no names, moving an entry in a table changes what stored
    // arrays mean.
    static constexpr auto fields = json::fields(
        json::required("prompt", &StartEvent::prompt));
};

// All three texts are required, so a sender with nothing to describe passes an empty string, and a
// stored object without the key is refused on reading.
struct AgentModeChangedEvent {
    std::string mode;
    std::string agent;
    std::string description;

    static constexpr auto fields = json::fields(
        json::required("mode", &AgentModeChangedEvent::mode),
        json::required("agent", &AgentModeChangedEvent::agent),
        json::required("description", &AgentModeChangedEvent::description));
};

// The same `turn` number appears in TurnEndEvent, which lets a reader pair the two.
struct TurnStartEvent {
    std::uint64_t turn = 0;

    static constexpr auto fields = json::fields(
        json::required("turn", &TurnStartEvent::turn));
};

struct TextDeltaEvent {
    std::string text;

    static constexpr auto fields = json::fields(
        json::required("text", &TextDeltaEvent::text));
};

// Same shape as TextDeltaEvent but a type of its own. The variant picks the JSON tag by type, so
// one shared struct could not tell answer text from reasoning text.
struct ReasoningDeltaEvent {
    std::string text;

    static constexpr auto fields = json::fields(
        json::required("text", &ReasoningDeltaEvent::text));
};

// `id` ties this event to the later tool_output_delta and tool_end of the same call. The name
// alone is not enough when one tool is called twice.
struct ToolStartEvent {
    std::string id;
    std::string name;

    static constexpr auto fields = json::fields(
        json::required("id", &ToolStartEvent::id),
        json::required("name", &ToolStartEvent::name));
};

// Carries no id, unlike the other tool events, so the event by itself does not say which call the
// piece belongs to; a reader has to take that from its place in the stream.
struct ToolInputDeltaEvent {
    std::string delta;

    static constexpr auto fields = json::fields(
        json::required("delta", &ToolInputDeltaEvent::delta));
};

// `exit_code` starts at 0 in memory, so a sender that does not set it reports 0. The default does
// not help reading: the key is required there.
struct ToolEndEvent {
    std::string id;
    std::string name;
    std::string output;
    std::int32_t exit_code = 0;
    std::optional<nlohmann::json> metadata;

    // `metadata` is the one member that may be missing. It is optional without write_null, so an
    // event with none is stored as
    // {"type":"tool_end","id":"c1","name":"read","output":"...","exit_code":0}. It stands last, so
    // leaving it out shifts no other value in the array form.
    static constexpr auto fields = json::fields(
        json::required("id", &ToolEndEvent::id),
        json::required("name", &ToolEndEvent::name),
        json::required("output", &ToolEndEvent::output),
        json::required("exit_code", &ToolEndEvent::exit_code),
        json::optional("metadata", &ToolEndEvent::metadata));
};

struct ToolOutputDeltaEvent {
    std::string id;
    std::string name;
    std::string delta;

    static constexpr auto fields = json::fields(
        json::required("id", &ToolOutputDeltaEvent::id),
        json::required("name", &ToolOutputDeltaEvent::name),
        json::required("delta", &ToolOutputDeltaEvent::delta));
};

// `usage` is a nested record described by llm, so a change to TokenUsage also changes the stored
// form of this event and of EndEvent.
struct TurnEndEvent {
    std::uint64_t turn = 0;
    llm::TokenUsage usage;

    static constexpr auto fields = json::fields(
        json::required("turn", &TurnEndEvent::turn),
        json::required("usage", &TurnEndEvent::usage));
};

// The verification summary is required even if nothing was verified, in which case the
// default-built record is stored. Only `meta` may be absent. The JSON tag is "agent_end", not a
// name formed from the struct's.
struct EndEvent {
    std::string text;
    llm::TokenUsage usage;
    verification::VerificationSummary verification_summary;
    std::optional<llm::LlmResponseMeta> meta;

    static constexpr auto fields = json::fields(
        json::required("text", &EndEvent::text),
        json::required("usage", &EndEvent::usage),
        json::required("verification_summary", &EndEvent::verification_summary),
        json::optional("meta", &EndEvent::meta));
};

struct ErrorEvent {
    std::string message;

    static constexpr auto fields = json::fields(
        json::required("message", &ErrorEvent::message));
};

// First of the confirmation events, which share `tool_id`. The answer and the timeout do not
// repeat the tool's name or arguments, so a reader that wants them must keep this event. `args` is
// free-form JSON and is JSON null until set.
struct ConfirmationRequiredEvent {
    std::string tool_id;
    std::string tool_name;
    nlohmann::json args;
    std::uint64_t timeout_ms = 0;

    static constexpr auto fields = json::fields(
        json::required("tool_id", &ConfirmationRequiredEvent::tool_id),
        json::required("tool_name", &ConfirmationRequiredEvent::tool_name),
        json::required("args", &ConfirmationRequiredEvent::args),
        json::required("timeout_ms", &ConfirmationRequiredEvent::timeout_ms));
};

// `approved` starts as false, so an answer built without a decision counts as a refusal.
struct ConfirmationReceivedEvent {
    std::string tool_id;
    bool approved = false;
    std::optional<std::string> reason;

    // `reason` adds write_null, so an answer without one is stored with "reason":null rather than
    // without the key. ToolEndEvent::metadata has no such mark; dropping the mark here would
    // change the stored text.
    static constexpr auto fields = json::fields(
        json::required("tool_id", &ConfirmationReceivedEvent::tool_id),
        json::required("approved", &ConfirmationReceivedEvent::approved),
        json::optional("reason", &ConfirmationReceivedEvent::reason).write_null());
};

// `action_taken` is plain text, not an enumeration, so reading accepts whatever string is stored
// and a consumer must cope with values it does not know.
struct ConfirmationTimeoutEvent {
    std::string tool_id;
    std::string action_taken;

    static constexpr auto fields = json::fields(
        json::required("tool_id", &ConfirmationTimeoutEvent::tool_id),
        json::required("action_taken", &ConfirmationTimeoutEvent::action_taken));
};

// to_agent_event fills this record by position, so the member order must match the order of the
// values listed there. `task_id` and `session_id` are both strings: swapping them here would still
// compile and would silently exchange the two.
struct ExternalTaskPendingEvent {
    std::string task_id;
    std::string session_id;
    queue::SessionLane lane = queue::SessionLane::Control;
    std::string command_type;
    nlohmann::json payload;
    std::uint64_t timeout_ms = 0;

    static constexpr auto fields = json::fields(
        json::required("task_id", &ExternalTaskPendingEvent::task_id),
        json::required("session_id", &ExternalTaskPendingEvent::session_id),
        json::required("lane", &ExternalTaskPendingEvent::lane),
        json::required("command_type", &ExternalTaskPendingEvent::command_type),
        json::required("payload", &ExternalTaskPendingEvent::payload),
        json::required("timeout_ms", &ExternalTaskPendingEvent::timeout_ms));
};

// Also filled by position in to_agent_event. It tells only whether the task succeeded; the command
// type and payload are found through `task_id` in the pending event.
struct ExternalTaskCompletedEvent {
    std::string task_id;
    std::string session_id;
    bool success = false;

    static constexpr auto fields = json::fields(
        json::required("task_id", &ExternalTaskCompletedEvent::task_id),
        json::required("session_id", &ExternalTaskCompletedEvent::session_id),
        json::required("success", &ExternalTaskCompletedEvent::success));
};

// `reason` is a required string here, while in ConfirmationReceivedEvent it is optional. A denial
// therefore has the key even when the text is empty.
struct PermissionDeniedEvent {
    std::string tool_id;
    std::string tool_name;
    nlohmann::json args;
    std::string reason;

    static constexpr auto fields = json::fields(
        json::required("tool_id", &PermissionDeniedEvent::tool_id),
        json::required("tool_name", &PermissionDeniedEvent::tool_name),
        json::required("args", &PermissionDeniedEvent::args),
        json::required("reason", &PermissionDeniedEvent::reason));
};

// An empty provider list is a valid value, but the key itself must be present when reading.
struct ContextResolvingEvent {
    std::vector<std::string> providers;

    static constexpr auto fields = json::fields(
        json::required("providers", &ContextResolvingEvent::providers));
};

struct ContextResolvedEvent {
    std::uint64_t total_items = 0;
    std::uint64_t total_tokens = 0;

    static constexpr auto fields = json::fields(
        json::required("total_items", &ContextResolvedEvent::total_items),
        json::required("total_tokens", &ContextResolvedEvent::total_tokens));
};

// `lane` is text here, whereas ExternalTaskPendingEvent uses the SessionLane enumeration. A
// misspelt lane is thus not caught by the type, and code that compares the two has to convert
// first.
struct CommandDeadLetteredEvent {
    std::string command_id;
    std::string command_type;
    std::string lane;
    std::string error;
    std::uint32_t attempts = 0;

    static constexpr auto fields = json::fields(
        json::required("command_id", &CommandDeadLetteredEvent::command_id),
        json::required("command_type", &CommandDeadLetteredEvent::command_type),
        json::required("lane", &CommandDeadLetteredEvent::lane),
        json::required("error", &CommandDeadLetteredEvent::error),
        json::required("attempts", &CommandDeadLetteredEvent::attempts));
};

// `attempt` belongs to this one retry and `attempts` in CommandDeadLetteredEvent is a total; the
// JSON names differ by that one letter as well. `command_id` links the two events.
struct CommandRetryEvent {
    std::string command_id;
    std::string command_type;
    std::string lane;
    std::uint32_t attempt = 0;
    std::uint64_t delay_ms = 0;

    static constexpr auto fields = json::fields(
        json::required("command_id", &CommandRetryEvent::command_id),
        json::required("command_type", &CommandRetryEvent::command_type),
        json::required("lane", &CommandRetryEvent::lane),
        json::required("attempt", &CommandRetryEvent::attempt),
        json::required("delay_ms", &CommandRetryEvent::delay_ms));
};

struct QueueAlertEvent {
    std::string level;
    std::string alert_type;
    std::string message;

    static constexpr auto fields = json::fields(
        json::required("level", &QueueAlertEvent::level),
        json::required("alert_type", &QueueAlertEvent::alert_type),
        json::required("message", &QueueAlertEvent::message));
};

// The tasks are held by value, so each copy of the event, such as one per broadcast receiver,
// copies the whole vector and stays unaffected by later changes to the sender's tasks.
struct TaskUpdatedEvent {
    std::string session_id;
    std::vector<Task> tasks;

    static constexpr auto fields = json::fields(
        json::required("session_id", &TaskUpdatedEvent::session_id),
        json::required("tasks", &TaskUpdatedEvent::tasks));
};

// The four f32 fields of events: a value that is not finite is written as null (the writers' rule)
// and null reads back as NaN, so every recorded event reads back from its JSON form.
struct F32OrNullCodec {
    // Handles null itself and passes anything else to the ordinary float reader, whose result and
    // errors are returned as they are. `with<F32OrNullCodec>()` in a field table selects this pair
    // of functions for that field alone.
    static bool read(json::ValueRef value, float& out, json::ReadContext& c);
    // The round trip keeps the event readable but not the exact value: positive infinity is
    // written as null and comes back as NaN.
    static void write(json::Writer& w, float value);
};

struct MemoryStoredEvent {
    std::string memory_id;
    std::string memory_type;
    float importance = 0.0f;
    std::vector<std::string> tags;

    // `required` and the codec govern different cases: a missing "importance" key is an error,
    // while "importance":null is accepted. A new float field needs the codec too, or an event
    // holding NaN could be written but not read back.
    static constexpr auto fields = json::fields(
        json::required("memory_id", &MemoryStoredEvent::memory_id),
        json::required("memory_type", &MemoryStoredEvent::memory_type),
        json::required("importance", &MemoryStoredEvent::importance).with<F32OrNullCodec>(),
        json::required("tags", &MemoryStoredEvent::tags));
};

// After reading, `relevance` may be NaN, for which both `relevance > 0.5f` and `relevance < 0.5f`
// are false. Code that sorts or filters by it must test for NaN first.
struct MemoryRecalledEvent {
    std::string memory_id;
    std::string content;
    float relevance = 0.0f;

    static constexpr auto fields = json::fields(
        json::required("memory_id", &MemoryRecalledEvent::memory_id),
        json::required("content", &MemoryRecalledEvent::content),
        json::required("relevance", &MemoryRecalledEvent::relevance).with<F32OrNullCodec>());
};

// An absent `query` and an empty one are different values: the first is stored as null, the second
// as "". Testing only for an empty string would miss the first.
struct MemoriesSearchedEvent {
    std::optional<std::string> query;
    std::vector<std::string> tags;
    std::uint64_t result_count = 0;

    static constexpr auto fields = json::fields(
        json::optional("query", &MemoriesSearchedEvent::query).write_null(),
        json::required("tags", &MemoriesSearchedEvent::tags),
        json::required("result_count", &MemoriesSearchedEvent::result_count));
};

struct MemoryClearedEvent {
    std::string tier;
    std::uint64_t count = 0;

    static constexpr auto fields = json::fields(
        json::required("tier", &MemoryClearedEvent::tier),
        json::required("count", &MemoryClearedEvent::count));
};

// Only this event of the three subagent kinds names the parent session. A consumer that needs the
// parent for a later progress or end event has to remember it by `task_id`.
struct SubagentStartEvent {
    std::string task_id;
    std::string session_id;
    std::string parent_session_id;
    std::string agent;
    std::string description;

    static constexpr auto fields = json::fields(
        json::required("task_id", &SubagentStartEvent::task_id),
        json::required("session_id", &SubagentStartEvent::session_id),
        json::required("parent_session_id", &SubagentStartEvent::parent_session_id),
        json::required("agent", &SubagentStartEvent::agent),
        json::required("description", &SubagentStartEvent::description));
};

// `metadata` is a required plain value, not an optional as in ToolEndEvent. Having nothing to add
// is expressed as JSON null with the key present.
struct SubagentProgressEvent {
    std::string task_id;
    std::string session_id;
    std::string status;
    nlohmann::json metadata;

    static constexpr auto fields = json::fields(
        json::required("task_id", &SubagentProgressEvent::task_id),
        json::required("session_id", &SubagentProgressEvent::session_id),
        json::required("status", &SubagentProgressEvent::status),
        json::required("metadata", &SubagentProgressEvent::metadata));
};

// Repeats the agent's name from the start event but not its description. `success` starts as
// false, so the sender must set it for a task that went well.
struct SubagentEndEvent {
    std::string task_id;
    std::string session_id;
    std::string agent;
    std::string output;
    bool success = false;

    static constexpr auto fields = json::fields(
        json::required("task_id", &SubagentEndEvent::task_id),
        json::required("session_id", &SubagentEndEvent::session_id),
        json::required("agent", &SubagentEndEvent::agent),
        json::required("output", &SubagentEndEvent::output),
        json::required("success", &SubagentEndEvent::success));
};

struct PlanningStartEvent {
    std::string prompt;

    static constexpr auto fields = json::fields(
        json::required("prompt", &PlanningStartEvent::prompt));
};

// `estimated_steps` is stored beside the plan and not derived from it; nothing in this record
// keeps the two in agreement, so the sender sets both.
struct PlanningEndEvent {
    ExecutionPlan plan;
    std::uint64_t estimated_steps = 0;

    static constexpr auto fields = json::fields(
        json::required("plan", &PlanningEndEvent::plan),
        json::required("estimated_steps", &PlanningEndEvent::estimated_steps));
};

// `step_id` pairs this with StepEndEvent. Both repeat the step number and total, so progress can
// be shown from either event alone.
struct StepStartEvent {
    std::string step_id;
    std::string description;
    std::uint64_t step_number = 0;
    std::uint64_t total_steps = 0;

    static constexpr auto fields = json::fields(
        json::required("step_id", &StepStartEvent::step_id),
        json::required("description", &StepStartEvent::description),
        json::required("step_number", &StepStartEvent::step_number),
        json::required("total_steps", &StepStartEvent::total_steps));
};

// `status` starts as pending, which is no outcome for a finished step, so the sender must set it
// before sending.
struct StepEndEvent {
    std::string step_id;
    TaskStatus status = TaskStatus::pending;
    std::uint64_t step_number = 0;
    std::uint64_t total_steps = 0;

    static constexpr auto fields = json::fields(
        json::required("step_id", &StepEndEvent::step_id),
        json::required("status", &StepEndEvent::status),
        json::required("step_number", &StepEndEvent::step_number),
        json::required("total_steps", &StepEndEvent::total_steps));
};

// Here "goal" holds the AgentGoal record, while in goal_progress and goal_achieved the same key
// holds plain text. Code that handles these kinds together must look at the tag before reading it.
struct GoalExtractedEvent {
    AgentGoal goal;

    static constexpr auto fields = json::fields(
        json::required("goal", &GoalExtractedEvent::goal));
};

// `progress` is stored separately from the step counts and not computed here. A sender that
// divides 0 completed by 0 total steps in floating point gets NaN, which the codec stores as null.
struct GoalProgressEvent {
    std::string goal;
    float progress = 0.0f;
    std::uint64_t completed_steps = 0;
    std::uint64_t total_steps = 0;

    static constexpr auto fields = json::fields(
        json::required("goal", &GoalProgressEvent::goal),
        json::required("progress", &GoalProgressEvent::progress).with<F32OrNullCodec>(),
        json::required("completed_steps", &GoalProgressEvent::completed_steps),
        json::required("total_steps", &GoalProgressEvent::total_steps));
};

// `duration_ms` is signed, unlike the `timeout_ms` and `delay_ms` fields of other events, so a
// negative value can be held and a comparison with those mixes signed and unsigned.
struct GoalAchievedEvent {
    std::string goal;
    std::uint64_t total_steps = 0;
    std::int64_t duration_ms = 0;

    static constexpr auto fields = json::fields(
        json::required("goal", &GoalAchievedEvent::goal),
        json::required("total_steps", &GoalAchievedEvent::total_steps),
        json::required("duration_ms", &GoalAchievedEvent::duration_ms));
};

// The message counts are unsigned: to get the number removed, subtract after from before. If the
// later count were larger, the difference would wrap to a huge value instead of turning negative.
struct ContextCompactedEvent {
    std::string session_id;
    std::uint64_t before_messages = 0;
    std::uint64_t after_messages = 0;
    float percent_before = 0.0f;

    static constexpr auto fields = json::fields(
        json::required("session_id", &ContextCompactedEvent::session_id),
        json::required("before_messages", &ContextCompactedEvent::before_messages),
        json::required("after_messages", &ContextCompactedEvent::after_messages),
        json::required("percent_before", &ContextCompactedEvent::percent_before).with<F32OrNullCodec>());
};

struct PersistenceFailedEvent {
    std::string session_id;
    std::string operation;
    std::string error;

    static constexpr auto fields = json::fields(
        json::required("session_id", &PersistenceFailedEvent::session_id),
        json::required("operation", &PersistenceFailedEvent::operation),
        json::required("error", &PersistenceFailedEvent::error));
};
// One event of a run; the alternatives are in declaration order (index 0 to 39).
struct AgentEvent : std::variant<
    StartEvent,
    AgentModeChangedEvent,
    TurnStartEvent,
    TextDeltaEvent,
    ReasoningDeltaEvent,
    ToolStartEvent,
    ToolInputDeltaEvent,
    ToolEndEvent,
    ToolOutputDeltaEvent,
    TurnEndEvent,
    EndEvent,
    ErrorEvent,
    ConfirmationRequiredEvent,
    ConfirmationReceivedEvent,
    ConfirmationTimeoutEvent,
    ExternalTaskPendingEvent,
    ExternalTaskCompletedEvent,
    PermissionDeniedEvent,
    ContextResolvingEvent,
    ContextResolvedEvent,
    CommandDeadLetteredEvent,
    CommandRetryEvent,
    QueueAlertEvent,
    TaskUpdatedEvent,
    MemoryStoredEvent,
    MemoryRecalledEvent,
    MemoriesSearchedEvent,
    MemoryClearedEvent,
    SubagentStartEvent,
    SubagentProgressEvent,
    SubagentEndEvent,
    PlanningStartEvent,
    PlanningEndEvent,
    StepStartEvent,
    StepEndEvent,
    GoalExtractedEvent,
    GoalProgressEvent,
    GoalAchievedEvent,
    ContextCompactedEvent,
    PersistenceFailedEvent> {
    using variant::variant;

    // Names are matched to the alternatives above by position alone. A new kind goes at the same
    // place in both lists; inserting it in only one would label the kinds after it with their
    // neighbours' names. Appending at the end leaves the existing indexes as they are.
    static constexpr auto variants = json::tagged(
        "type",
        json::tag("agent_start", "Start"),
        "agent_mode_changed",
        "turn_start",
        "text_delta",
        "reasoning_delta",
        "tool_start",
        "tool_input_delta",
        "tool_end",
        "tool_output_delta",
        "turn_end",
        json::tag("agent_end", "End"),
        "error",
        "confirmation_required",
        "confirmation_received",
        "confirmation_timeout",
        "external_task_pending",
        "external_task_completed",
        "permission_denied",
        "context_resolving",
        "context_resolved",
        "command_dead_lettered",
        "command_retry",
        "queue_alert",
        "task_updated",
        "memory_stored",
        "memory_recalled",
        "memories_searched",
        "memory_cleared",
        "subagent_start",
        "subagent_progress",
        "subagent_end",
        "planning_start",
        "planning_end",
        "step_start",
        "step_end",
        "goal_extracted",
        "goal_progress",
        "goal_achieved",
        "context_compacted",
        "persistence_failed");
};

// The kind's JSON name ("agent_start", ..., "persistence_failed").
std::string_view event_type_name(const AgentEvent& event);

// Compact JSON text (no blanks) and the pretty-printed form of run record files.
std::string write_event(const AgentEvent& event);
// Differs from the compact text in layout only, so read_event takes either.
std::string write_event_pretty(const AgentEvent& event);
// The JSON form as a value that keeps the declared member order.
nlohmann::ordered_json event_to_value(const AgentEvent& event);

// The lane queue's own events as agent events of the same kinds.
AgentEvent to_agent_event(const queue::SessionQueueEvent& event);

// Reads one event; the error names the first problem ("missing field `id`", ...).
base::Result<AgentEvent> read_event(std::string_view text);
// A plain nlohmann::json object sorts its members by key, so the tag need not come first, and the
// declared order kept by event_to_value is lost on conversion. This does no harm to objects, whose
// members are found by name; arrays keep their order.
base::Result<AgentEvent> event_from_value(const nlohmann::json& value);

}  // namespace zelvor::core::agent
