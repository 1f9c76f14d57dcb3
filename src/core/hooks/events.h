// core/hooks — HookEvent: one lifecycle event offered to hooks, its 23 kinds and payload records,
// and its JSON form {"event_type": "...", "payload": {...}} (written only, never read back).
// Uses: base/json, base/util (UTF-8).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/json/fields.h"

namespace zelvor::core::hooks {

// The kind of an event; the order is the index of HookEvent's alternatives.
enum class HookEventType {
    // Values start at 0 and rise by one, and they serve both as indexes into the name tables and
    // as the variant index, so adding or moving a kind means changing this list, json_enum,
    // kTextForms and HookEvent's alternatives together.
    pre_tool_use,
    post_tool_use,
    generate_start,
    generate_end,
    session_start,
    session_end,
    skill_load,
    skill_unload,
    pre_prompt,
    post_response,
    on_error,
    pre_context_perception,
    post_context_perception,
    on_success,
    pre_memory_recall,
    post_memory_recall,
    pre_planning,
    post_planning,
    pre_reasoning,
    post_reasoning,
    on_rate_limit,
    on_confirmation,
    intent_detection,
};
// The argument just selects the overload for the enumeration; its value is unused. The names stand
// in declaration order, because hook_event_type_from_name turns a position in this table back into
// a kind.
constexpr auto json_enum(HookEventType) {
    return json::enum_names<HookEventType>(
        "pre_tool_use", "post_tool_use", "generate_start", "generate_end", "session_start", "session_end",
        "skill_load", "skill_unload", "pre_prompt", "post_response", "on_error", "pre_context_perception",
        "post_context_perception", "on_success", "pre_memory_recall", "post_memory_recall", "pre_planning",
        "post_planning", "pre_reasoning", "post_reasoning", "on_rate_limit", "on_confirmation", "intent_detection");
}
// "pre_tool_use" / "PreToolUse".
std::string_view json_name(HookEventType type);
// Returns a view into a static table without a range check, so the value must be one of the
// declared enumerators.
std::string_view text_form(HookEventType type);
// The kind named by its JSON name, or nothing.
std::optional<HookEventType> hook_event_type_from_name(std::string_view name);

// Converted to a number to index kErrorTypeText, so the order here, in json_enum and in that table
// must agree: timeout is 3 and gives Timeout.
enum class ErrorType { tool_failure, llm_failure, permission_denied, timeout, other };
constexpr auto json_enum(ErrorType) {
    return json::enum_names<ErrorType>("tool_failure", "llm_failure", "permission_denied", "timeout", "other");
}
std::string_view text_form(ErrorType type);

// Enumerations whose last alternative carries a text: written as the name, or as {"custom": text}
// ({"other": text} for ReasoningType).
struct RateLimitType {
    // The text-carrying alternative has to stay last: text_form and the Codec recognise it by its
    // value plus one being equal to the table size, here 4 + 1 = 5, and not by its name.
    enum class Kind { llm_token_limit, llm_request_limit, api_request_limit, tool_execution_limit, custom };
    Kind kind = Kind::llm_token_limit;
    std::string text;  // the custom alternative's text

    // Indexed by Kind. Reading and writing both go through it, so a renamed entry changes what is
    // accepted as well as what is written.
    static constexpr std::array<std::string_view, 5> kJsonNames = {
        "llm_token_limit", "llm_request_limit", "api_request_limit", "tool_execution_limit", "custom"};
    // Must keep the order and length of kJsonNames: text_form_of finds the last alternative by the
    // length of this table, the Codec by the length of the other.
    static constexpr std::array<std::string_view, 5> kTextNames = {
        "LlmTokenLimit", "LlmRequestLimit", "ApiRequestLimit", "ToolExecutionLimit", "Custom"};
};

// Laid out like RateLimitType, but its last alternative is other, so the Codec uses that as the
// member name: the text debate gives {"other":"debate"} in JSON and Other("debate") in the text
// form.
struct ReasoningType {
    enum class Kind { chain_of_thought, tree_of_thoughts, re_act, reflexion, other };
    Kind kind = Kind::chain_of_thought;
    // Used for output when kind is other; with another kind it is ignored, and reading a plain
    // name from JSON clears it.
    std::string text;

    static constexpr std::array<std::string_view, 5> kJsonNames = {"chain_of_thought", "tree_of_thoughts", "re_act",
                                                                    "reflexion", "other"};
    static constexpr std::array<std::string_view, 5> kTextNames = {"ChainOfThought", "TreeOfThoughts", "ReAct",
                                                                   "Reflexion", "Other"};
};

// With four alternatives the text-carrying value is 3. The shared code takes the count from the
// sizes of the tables, so it needs no change for a different length.
struct ConfirmationType {
    enum class Kind { safety_confirm, user_confirm, cost_confirm, custom };
    Kind kind = Kind::safety_confirm;
    // Set it together with kind = custom: nothing ties the two members, and a text stored under
    // another kind is left out of both written forms.
    std::string text;

    static constexpr std::array<std::string_view, 4> kJsonNames = {"safety_confirm", "user_confirm", "cost_confirm",
                                                                   "custom"};
    static constexpr std::array<std::string_view, 4> kTextNames = {"SafetyConfirm", "UserConfirm", "CostConfirm",
                                                                   "Custom"};
};

// Has no kTextNames, so text_form_of cannot be instantiated for it and it has a JSON form only.
// TextCarryingEnum does not ask for that table, so the Codec still applies.
struct PlanningStrategy {
    enum class Kind { none, step_by_step, tree_of_thoughts, graph_planning, custom };
    // none is a named strategy like the others, written as the string "none" and not as a JSON
    // null.
    Kind kind = Kind::none;
    std::string text;

    static constexpr std::array<std::string_view, 5> kJsonNames = {"none", "step_by_step", "tree_of_thoughts",
                                                                   "graph_planning", "custom"};
};

// Selects the types that the Codec specialization at the end takes over. It checks just that the
// three members exist; that the last name belongs to the text-carrying alternative, and that Kind
// counts from 0, are rules the types have to keep themselves.
template <class T>
concept TextCarryingEnum = requires(T t) {
    T::kJsonNames;
    t.kind;
    t.text;
};

// The text form: the alternative's name, or for the text-carrying one Name("text") with the text
// quoted and escaped.
std::string text_form(const RateLimitType& value);
std::string text_form(const ReasoningType& value);
std::string text_form(const ConfirmationType& value);
// `"..."` with `"` and `\` escaped, \t \r \n \0, and other non-printable characters as \u{hex}.
std::string quote_text(std::string_view text);

// Records nested in payloads.
struct ToolResultInfo {
    bool success = false;
    std::string output;
    // Optional so that a missing exit code stays distinct from an exit code of 0.
    std::optional<std::int32_t> exit_code;
    std::uint64_t duration_ms = 0;

    // Pairs JSON names with member pointers, so a C++ member can be renamed without changing the
    // JSON. A new member has to be added here as well to become part of the declared form.
    static constexpr auto fields = json::fields(
        json::required("success", &ToolResultInfo::success), json::required("output", &ToolResultInfo::output),
        json::optional("exit_code", &ToolResultInfo::exit_code).write_null(),
        json::required("duration_ms", &ToolResultInfo::duration_ms));
};

// Nested in GenerateEndEvent's list, where name comes before args; the value form from to_value
// sorts its keys and so puts args first.
struct ToolCallInfo {
    std::string name;
    // A default-constructed nlohmann::json is null, so args left unset is null and not an empty
    // object.
    nlohmann::json args;

    static constexpr auto fields =
        json::fields(json::required("name", &ToolCallInfo::name), json::required("args", &ToolCallInfo::args));
};

// total_tokens is stored, not computed from the other two, so code that fills the record has to
// set all three consistently.
struct TokenUsageInfo {
    std::int32_t prompt_tokens = 0;
    std::int32_t completion_tokens = 0;
    std::int32_t total_tokens = 0;

    static constexpr auto fields =
        json::fields(json::required("prompt_tokens", &TokenUsageInfo::prompt_tokens),
                     json::required("completion_tokens", &TokenUsageInfo::completion_tokens),
                     json::required("total_tokens", &TokenUsageInfo::total_tokens));
};

// Value forms (free-form JSON, members in ascending key order) for the harness mapping.
nlohmann::json to_value(const TokenUsageInfo& usage);
nlohmann::json to_value(const ToolCallInfo& call);
nlohmann::json to_value(const PlanningStrategy& strategy);

// Payload records, members in writing order.
struct PreToolUseEvent {
    // HookEvent::session_id() finds this member by its name. Renaming it here and in fields would
    // still compile, but that method would then return the empty text for this kind and session
    // conditions would stop matching.
    std::string session_id;
    std::string tool;
    // Path conditions look in here for file_path, then path, and command conditions for command; a
    // value that is not a JSON object fails both.
    nlohmann::json args;
    std::string working_directory;
    std::vector<std::string> recent_tools;

    static constexpr auto fields = json::fields(
        json::required("session_id", &PreToolUseEvent::session_id),
        json::required("tool", &PreToolUseEvent::tool),
        json::required("args", &PreToolUseEvent::args),
        json::required("working_directory", &PreToolUseEvent::working_directory),
        json::required("recent_tools", &PreToolUseEvent::recent_tools));
};

// One of the two records tool_view accepts, so tool, path and command conditions work the same
// before and after a call. The matcher does not look at result.
struct PostToolUseEvent {
    std::string session_id;
    std::string tool;
    nlohmann::json args;
    ToolResultInfo result;

    static constexpr auto fields = json::fields(
        json::required("session_id", &PostToolUseEvent::session_id),
        json::required("tool", &PostToolUseEvent::tool),
        json::required("args", &PostToolUseEvent::args),
        json::required("result", &PostToolUseEvent::result));
};

// Has no tool member, so a matcher with a tool, path or command condition rejects this kind even
// when available_tools lists the tool.
struct GenerateStartEvent {
    std::string session_id;
    std::string prompt;
    // An empty optional means no system prompt, which differs from one that is set to the empty
    // text.
    std::optional<std::string> system_prompt;
    std::string model_provider;
    std::string model_name;
    std::vector<std::string> available_tools;

    static constexpr auto fields = json::fields(
        json::required("session_id", &GenerateStartEvent::session_id),
        json::required("prompt", &GenerateStartEvent::prompt),
        json::optional("system_prompt", &GenerateStartEvent::system_prompt).write_null(),
        json::required("model_provider", &GenerateStartEvent::model_provider),
        json::required("model_name", &GenerateStartEvent::model_name),
        json::required("available_tools", &GenerateStartEvent::available_tools));
};

struct GenerateEndEvent {
    std::string session_id;
    std::string prompt;
    std::string response_text;
    // Can hold several calls, but the matcher does not look into them: a tool condition accepts
    // only PreToolUseEvent and PostToolUseEvent.
    std::vector<ToolCallInfo> tool_calls;
    TokenUsageInfo usage;
    std::uint64_t duration_ms = 0;

    static constexpr auto fields = json::fields(
        json::required("session_id", &GenerateEndEvent::session_id),
        json::required("prompt", &GenerateEndEvent::prompt),
        json::required("response_text", &GenerateEndEvent::response_text),
        json::required("tool_calls", &GenerateEndEvent::tool_calls),
        json::required("usage", &GenerateEndEvent::usage),
        json::required("duration_ms", &GenerateEndEvent::duration_ms));
};

// Its four members also occur in GenerateStartEvent, which adds the prompt and the tools. The two
// stay separate types because the variant's index is what tells the kinds apart.
struct SessionStartEvent {
    std::string session_id;
    std::optional<std::string> system_prompt;
    std::string model_provider;
    std::string model_name;

    static constexpr auto fields = json::fields(
        json::required("session_id", &SessionStartEvent::session_id),
        json::optional("system_prompt", &SessionStartEvent::system_prompt).write_null(),
        json::required("model_provider", &SessionStartEvent::model_provider),
        json::required("model_name", &SessionStartEvent::model_name));
};

struct SessionEndEvent {
    std::string session_id;
    // Signed 32-bit like the counters of TokenUsageInfo, so a sum over a whole session has the
    // same upper limit, 2147483647, as a single usage record.
    std::int32_t total_tokens = 0;
    std::int32_t total_tool_calls = 0;
    std::uint64_t duration_ms = 0;

    static constexpr auto fields = json::fields(
        json::required("session_id", &SessionEndEvent::session_id),
        json::required("total_tokens", &SessionEndEvent::total_tokens),
        json::required("total_tool_calls", &SessionEndEvent::total_tool_calls),
        json::required("duration_ms", &SessionEndEvent::duration_ms));
};

// Has no session_id, so HookEvent::session_id() gives the empty text and a matcher that names a
// non-empty session does not accept this kind.
struct SkillLoadEvent {
    // Compared as a glob with the matcher's skill pattern: review-* accepts review-code.
    std::string skill_name;
    std::vector<std::string> tool_names;
    std::optional<std::string> version;
    std::optional<std::string> description;
    std::int64_t loaded_at = 0;

    static constexpr auto fields = json::fields(
        json::required("skill_name", &SkillLoadEvent::skill_name),
        json::required("tool_names", &SkillLoadEvent::tool_names),
        json::optional("version", &SkillLoadEvent::version).write_null(),
        json::optional("description", &SkillLoadEvent::description).write_null(),
        json::required("loaded_at", &SkillLoadEvent::loaded_at));
};

// The matcher's skill_name looks for this record as well as SkillLoadEvent, so one skill pattern
// covers both loading and unloading. It has no session_id either.
struct SkillUnloadEvent {
    std::string skill_name;
    std::vector<std::string> tool_names;
    std::uint64_t duration_ms = 0;

    static constexpr auto fields = json::fields(
        json::required("skill_name", &SkillUnloadEvent::skill_name),
        json::required("tool_names", &SkillUnloadEvent::tool_names),
        json::required("duration_ms", &SkillUnloadEvent::duration_ms));
};

struct PrePromptEvent {
    std::string session_id;
    std::string prompt;
    std::optional<std::string> system_prompt;
    // Just a number: the messages themselves are not carried, so a hook sees the prompt and this
    // count.
    std::uint64_t message_count = 0;

    static constexpr auto fields = json::fields(
        json::required("session_id", &PrePromptEvent::session_id),
        json::required("prompt", &PrePromptEvent::prompt),
        json::optional("system_prompt", &PrePromptEvent::system_prompt).write_null(),
        json::required("message_count", &PrePromptEvent::message_count));
};

struct PostResponseEvent {
    std::string session_id;
    std::string response_text;
    // A count, where GenerateEndEvent carries the calls themselves; a hook that needs tool names
    // or arguments has to use that event.
    std::uint64_t tool_calls_count = 0;
    TokenUsageInfo usage;
    std::uint64_t duration_ms = 0;

    static constexpr auto fields = json::fields(
        json::required("session_id", &PostResponseEvent::session_id),
        json::required("response_text", &PostResponseEvent::response_text),
        json::required("tool_calls_count", &PostResponseEvent::tool_calls_count),
        json::required("usage", &PostResponseEvent::usage),
        json::required("duration_ms", &PostResponseEvent::duration_ms));
};

struct OnErrorEvent {
    std::string session_id;
    // Starts as other and not as the zero value tool_failure, so a record whose type was left
    // unset does not claim a specific cause.
    ErrorType error_type = ErrorType::other;
    std::string error_message;
    // Declared required even when there is nothing to add; left unset, it holds JSON null.
    nlohmann::json context;

    static constexpr auto fields = json::fields(
        json::required("session_id", &OnErrorEvent::session_id),
        json::required("error_type", &OnErrorEvent::error_type),
        json::required("error_message", &OnErrorEvent::error_message),
        json::required("context", &OnErrorEvent::context));
};

struct PreContextPerceptionEvent {
    std::string session_id;
    std::string intent;
    std::string target_type;
    std::string target_name;
    std::string domain;
    // The one optional member here. The rest are plain strings, so for them an unknown value can
    // be shown only as an empty text.
    std::optional<std::string> query;
    // Plays no part in path conditions, which look into tool args alone; a matcher with
    // path_pattern rejects this kind.
    std::string working_directory;
    std::string urgency;

    static constexpr auto fields = json::fields(
        json::required("session_id", &PreContextPerceptionEvent::session_id),
        json::required("intent", &PreContextPerceptionEvent::intent),
        json::required("target_type", &PreContextPerceptionEvent::target_type),
        json::required("target_name", &PreContextPerceptionEvent::target_name),
        json::required("domain", &PreContextPerceptionEvent::domain),
        json::optional("query", &PreContextPerceptionEvent::query).write_null(),
        json::required("working_directory", &PreContextPerceptionEvent::working_directory),
        json::required("urgency", &PreContextPerceptionEvent::urgency));
};

struct PostContextPerceptionEvent {
    std::string session_id;
    std::string intent;
    std::string target_type;
    // Nothing ties this flag to error below, so code that fills the record has to keep the two in
    // agreement.
    bool success = false;
    std::uint64_t facts_retrieved = 0;
    std::uint64_t files_retrieved = 0;
    // Declared without write_null, unlike query in PreContextPerceptionEvent; keep that difference
    // when copying field lists between records.
    std::optional<std::string> error;

    static constexpr auto fields = json::fields(
        json::required("session_id", &PostContextPerceptionEvent::session_id),
        json::required("intent", &PostContextPerceptionEvent::intent),
        json::required("target_type", &PostContextPerceptionEvent::target_type),
        json::required("success", &PostContextPerceptionEvent::success),
        json::required("facts_retrieved", &PostContextPerceptionEvent::facts_retrieved),
        json::required("files_retrieved", &PostContextPerceptionEvent::files_retrieved),
        json::optional("error", &PostContextPerceptionEvent::error));
};

// Has no success flag or error, unlike the post events for perception, recall, planning and
// reasoning: the kind alone states the outcome.
struct OnSuccessEvent {
    std::string session_id;
    std::string action_type;
    std::string action_summary;
    std::uint64_t duration_ms = 0;

    static constexpr auto fields = json::fields(
        json::required("session_id", &OnSuccessEvent::session_id),
        json::required("action_type", &OnSuccessEvent::action_type),
        json::required("action_summary", &OnSuccessEvent::action_summary),
        json::required("duration_ms", &OnSuccessEvent::duration_ms));
};

struct PreMemoryRecallEvent {
    std::string session_id;
    std::string query;
    std::string memory_type;
    // Unsigned and 0 by default, so set it explicitly: a zero left in place cannot be told from
    // one that was asked for.
    std::uint64_t max_results = 0;
    std::string working_directory;

    static constexpr auto fields = json::fields(
        json::required("session_id", &PreMemoryRecallEvent::session_id),
        json::required("query", &PreMemoryRecallEvent::query),
        json::required("memory_type", &PreMemoryRecallEvent::memory_type),
        json::required("max_results", &PreMemoryRecallEvent::max_results),
        json::required("working_directory", &PreMemoryRecallEvent::working_directory));
};

struct PostMemoryRecallEvent {
    std::string session_id;
    std::string query;
    std::string memory_type;
    // Zero is also the default, so a recall that found nothing and one that failed can look alike
    // here; success is the member that separates them.
    std::uint64_t facts_retrieved = 0;
    bool success = false;
    std::optional<std::string> error;

    static constexpr auto fields = json::fields(
        json::required("session_id", &PostMemoryRecallEvent::session_id),
        json::required("query", &PostMemoryRecallEvent::query),
        json::required("memory_type", &PostMemoryRecallEvent::memory_type),
        json::required("facts_retrieved", &PostMemoryRecallEvent::facts_retrieved),
        json::required("success", &PostMemoryRecallEvent::success),
        json::optional("error", &PostMemoryRecallEvent::error));
};

struct PrePlanningEvent {
    std::string session_id;
    std::string task_description;
    // Elements go through the text-carrying Codec, so one list can mix strings and objects: none
    // followed by custom with the text x gives ["none",{"custom":"x"}].
    std::vector<PlanningStrategy> available_strategies;
    // An empty optional and an optional holding JSON null are two different states, so test
    // has_value() before looking at the JSON.
    std::optional<nlohmann::json> constraints;

    static constexpr auto fields = json::fields(
        json::required("session_id", &PrePlanningEvent::session_id),
        json::required("task_description", &PrePlanningEvent::task_description),
        json::required("available_strategies", &PrePlanningEvent::available_strategies),
        json::optional("constraints", &PrePlanningEvent::constraints));
};

struct PostPlanningEvent {
    std::string session_id;
    std::string task_description;
    // Defaults to none, which is also a real strategy, so an unset value cannot be told from a
    // deliberate none.
    PlanningStrategy strategy_used;
    std::vector<std::string> subtasks;
    bool success = false;
    std::optional<std::string> error;

    static constexpr auto fields = json::fields(
        json::required("session_id", &PostPlanningEvent::session_id),
        json::required("task_description", &PostPlanningEvent::task_description),
        json::required("strategy_used", &PostPlanningEvent::strategy_used),
        json::required("subtasks", &PostPlanningEvent::subtasks),
        json::required("success", &PostPlanningEvent::success),
        json::optional("error", &PostPlanningEvent::error));
};

struct PreReasoningEvent {
    std::string session_id;
    ReasoningType reasoning_type;
    std::string problem_statement;
    // Has three states: no list, an empty list and a list with entries. The optional keeps the
    // first two apart, so do not fold them together when filling it.
    std::optional<std::vector<std::string>> hints;

    static constexpr auto fields = json::fields(
        json::required("session_id", &PreReasoningEvent::session_id),
        json::required("reasoning_type", &PreReasoningEvent::reasoning_type),
        json::required("problem_statement", &PreReasoningEvent::problem_statement),
        json::optional("hints", &PreReasoningEvent::hints));
};

struct PostReasoningEvent {
    std::string session_id;
    // Defaults to chain_of_thought, the zero value, so a forgotten assignment reads as a genuine
    // reasoning type.
    ReasoningType reasoning_type;
    std::string conclusion;
    std::uint64_t steps_count = 0;
    bool success = false;
    std::optional<std::string> error;

    static constexpr auto fields = json::fields(
        json::required("session_id", &PostReasoningEvent::session_id),
        json::required("reasoning_type", &PostReasoningEvent::reasoning_type),
        json::required("conclusion", &PostReasoningEvent::conclusion),
        json::required("steps_count", &PostReasoningEvent::steps_count),
        json::required("success", &PostReasoningEvent::success),
        json::optional("error", &PostReasoningEvent::error));
};

struct OnRateLimitEvent {
    std::string session_id;
    RateLimitType limit_type;
    std::uint64_t retry_after_ms = 0;
    // Free text and not a number, so it has to be parsed before it can be compared or added up.
    std::string current_usage;

    static constexpr auto fields = json::fields(
        json::required("session_id", &OnRateLimitEvent::session_id),
        json::required("limit_type", &OnRateLimitEvent::limit_type),
        json::required("retry_after_ms", &OnRateLimitEvent::retry_after_ms),
        json::required("current_usage", &OnRateLimitEvent::current_usage));
};

struct OnConfirmationEvent {
    std::string session_id;
    ConfirmationType confirmation_type;
    std::string message;
    // As with hints in PreReasoningEvent, no list and an empty list are distinct.
    std::optional<std::vector<std::string>> options;

    static constexpr auto fields = json::fields(
        json::required("session_id", &OnConfirmationEvent::session_id),
        json::required("confirmation_type", &OnConfirmationEvent::confirmation_type),
        json::required("message", &OnConfirmationEvent::message),
        json::optional("options", &OnConfirmationEvent::options));
};

// Alternative 22, the last of the 23. A kind appended after it needs its enumerator and both of
// its names appended at the end too.
struct IntentDetectionEvent {
    std::string session_id;
    std::string prompt;
    std::string workspace;
    std::optional<std::string> language_hint;

    static constexpr auto fields = json::fields(
        json::required("session_id", &IntentDetectionEvent::session_id),
        json::required("prompt", &IntentDetectionEvent::prompt),
        json::required("workspace", &IntentDetectionEvent::workspace),
        json::optional("language_hint", &IntentDetectionEvent::language_hint));
};
// One lifecycle event; the alternatives follow HookEventType.
struct HookEvent : std::variant<
    PreToolUseEvent,
    PostToolUseEvent,
    GenerateStartEvent,
    GenerateEndEvent,
    SessionStartEvent,
    SessionEndEvent,
    SkillLoadEvent,
    SkillUnloadEvent,
    PrePromptEvent,
    PostResponseEvent,
    OnErrorEvent,
    PreContextPerceptionEvent,
    PostContextPerceptionEvent,
    OnSuccessEvent,
    PreMemoryRecallEvent,
    PostMemoryRecallEvent,
    PrePlanningEvent,
    PostPlanningEvent,
    PreReasoningEvent,
    PostReasoningEvent,
    OnRateLimitEvent,
    OnConfirmationEvent,
    IntentDetectionEvent> {
    using variant::variant;

    // Works because alternatives and enumerators line up one to one: SkillLoadEvent is alternative
    // 6 and skill_load has the value 6. The 23 types are also distinct, which keeps std::get_if by
    // type unambiguous for the matcher.
    HookEventType event_type() const { return static_cast<HookEventType>(index()); }
    // The payload's session id; the empty text for the two skill events.
    std::string_view session_id() const;
    // Appends the compact JSON text to `out`.
    void serialize(std::string& out) const;
    // Starts from an empty string; use serialize to add the event to a buffer that already holds
    // text.
    std::string to_json_text() const;
};

}  // namespace zelvor::core::hooks

namespace zelvor::base::json {

// Text-carrying enumerations: the alternative's JSON name, or an object with one member.
template <zelvor::core::hooks::TextCarryingEnum T>
struct Codec<T> {
    // Index N - 1 is the alternative that carries text; the indexes from 0 to N - 2 are plain
    // names.
    static constexpr std::size_t N = T::kJsonNames.size();

    // Accepts the two shapes that write produces. out is changed only on the paths that return
    // true directly, so a rejected value leaves the former kind and text in place.
    static bool read(ValueRef v, T& out, ReadContext& c) {
        if (v.kind() == Kind::string) {
            // Stops one short of the end: a bare string has no room for the carried text, so
            // "custom" alone falls through to unknown_variant, although the name list passed along
            // includes it.
            for (std::size_t i = 0; i + 1 < N; ++i) {
                if (v.string() == T::kJsonNames[i]) {
                    out.kind = static_cast<decltype(out.kind)>(i);
                    // Drops the text of an earlier custom value when out is reused; otherwise it
                    // would linger under a plain kind.
                    out.text.clear();
                    return true;
                }
            }
            return c.unknown_variant(v.string(), T::kJsonNames, v.end());
        }
        // Refuses an empty object and one with two or more members, so the callback below deals
        // with a single member and sets kind and text once.
        if (v.kind() != Kind::object || v.size() != 1) return c.invalid_type(v, "string or map");
        return v.each_member([&](std::string_view key, ValueRef value, std::size_t key_end) {
            // A plain name used as a key, as in {"none":"x"}, is an unknown variant. The key is
            // checked before the value, so a wrong key is what gets reported when both are wrong.
            if (key != T::kJsonNames[N - 1]) return c.unknown_variant(key, T::kJsonNames, key_end);
            if (value.kind() != Kind::string) return c.invalid_type(value, "a string");
            out.kind = static_cast<decltype(out.kind)>(N - 1);
            out.text.assign(value.string());
            return true;
        });
    }
    // The inverse of read. The index is not checked, so kind must lie within the table. For
    // PlanningStrategy, graph_planning is 3 and 3 + 1 is not 5, so the plain name is written.
    static void write(Writer& w, const T& v) {
        auto i = static_cast<std::size_t>(v.kind);
        if (i + 1 == N) {
            // An empty text still gives the object form, {"custom":""}, which read needs to
            // recover the alternative.
            w.begin_object();
            w.key(T::kJsonNames[N - 1]);
            w.string(v.text);
            w.end_object();
        } else {
            w.string(T::kJsonNames[i]);
        }
    }
};

}  // namespace zelvor::base::json
