// core/store — the persisted session record.
// Owns: SessionData, SessionConfig, SessionState, ContextUsage, LlmConfigData and their
//       JSON forms (keys in declared order; unknown keys skipped on read).
// Not here: building a record from a live session (the session's persistence), where records are kept
//       (session_store.h).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/in_parts.h"
#include "base/json/json.h"
#include "core/context/prompts.h"
#include "core/agent/plan_records.h"
#include "core/confirmation/policy.h"
#include "core/config/loader.h"
#include "core/llm/types.h"
#include "core/permissions/policy.h"
#include "core/queue/config.h"
#include "core/security/config.h"
#include "core/telemetry/telemetry.h"

namespace zelvor::core::store {

namespace json = base::json;

// A value-initialised SessionState is unknown (0), while a new SessionData starts as active
// through its member initialiser.
enum class SessionState { unknown, active, paused, completed, error };
// Names pair with enumerators by position: paused has the value 2 and takes the third name,
// "Paused". Adding or moving an enumerator means changing this list in the same place, or states
// are stored under the wrong name.
constexpr auto json_enum(SessionState) {
    return json::enum_names<SessionState>("Unknown", "Active", "Paused", "Completed", "Error");
}

using context::PlanningMode;  // written "Auto", "Disabled", "Enabled"

// All four keys are required in a record. The percentage is stored as given; nothing here derives
// it from the two token counts or checks that they agree.
struct ContextUsage {
    std::uint64_t used_tokens = 0;
    std::uint64_t max_tokens = 0;
    float percent = 0.0f;
    std::uint64_t turns = 0;

    static constexpr auto fields = json::fields(
        json::required("used_tokens", &ContextUsage::used_tokens),
        json::required("max_tokens", &ContextUsage::max_tokens),
        json::required("percent", &ContextUsage::percent),
        json::required("turns", &ContextUsage::turns));
};

// The model selection. The API key is read when a record carries one but never written.
struct LlmConfigData {
    std::string provider;
    std::string model;
    // The field table below lists this key, so leaving it out of the output depends on the member
    // that holds the struct being tied to LlmConfigWithoutKey, as SessionData::llm_config is.
    // MemorySessionStore copies the struct itself, so there the key survives a save and load.
    std::optional<std::string> api_key;
    std::optional<std::string> base_url;

    static constexpr auto fields = json::fields(
        json::required("provider", &LlmConfigData::provider),
        json::required("model", &LlmConfigData::model),
        json::optional("api_key", &LlmConfigData::api_key),
        json::optional("base_url", &LlmConfigData::base_url).write_null());
};

// Writes LlmConfigData without its key.
struct LlmConfigWithoutKey {
    // Reading uses the full table and writing does not, so a round trip loses the key: a record
    // with provider "p", model "m" and api_key "k" loads with all three, and is written back with
    // "p", "m" and a null base_url.
    static bool read(json::ValueRef v, LlmConfigData& out, json::ReadContext& c) { return json::read_value(v, out, c); }
    static void write(json::Writer& w, const LlmConfigData& v);
};

// The queue settings in their own JSON form (camelCase keys, all written).
struct QueueConfigForm {
    static bool read(json::ValueRef v, queue::SessionQueueConfig& out, json::ReadContext& c);
    static void write(json::Writer& w, const queue::SessionQueueConfig& v);
};

// The session's settings, nested in SessionData under "config". The optional policies and configs
// keep "not set" apart from "set to default values", so code using them must test for presence
// first.
struct SessionConfig {
    std::string name;
    std::string workspace;
    std::optional<std::string> system_prompt;
    std::uint32_t max_context_length = 0;
    bool auto_compact = false;
    float auto_compact_threshold = 0.8f;
    config::StorageBackend storage_type = config::StorageBackend::file;
    std::optional<queue::SessionQueueConfig> queue_config;
    std::optional<confirmation::ConfirmationPolicy> confirmation_policy;
    std::optional<permissions::PermissionPolicy> permission_policy;
    std::optional<std::string> parent_id;
    std::optional<security::SecurityConfig> security_config;
    // The trailing underscore is needed because auto is a C++ keyword; in JSON the value is
    // "Auto".
    PlanningMode planning_mode = PlanningMode::auto_;
    bool goal_tracking = false;

    // Keys declared required must be in a record, while with_default and optional ones may be
    // missing. A setting added later should be one of the latter two, or records saved before it
    // existed no longer load. Only system_prompt is marked to be written as null when unset.
    static constexpr auto fields = json::fields(
        json::required("name", &SessionConfig::name),
        json::required("workspace", &SessionConfig::workspace),
        json::optional("system_prompt", &SessionConfig::system_prompt).write_null(),
        json::required("max_context_length", &SessionConfig::max_context_length),
        json::required("auto_compact", &SessionConfig::auto_compact),
        json::with_default("auto_compact_threshold", &SessionConfig::auto_compact_threshold),
        json::with_default("storage_type", &SessionConfig::storage_type),
        json::optional("queue_config", &SessionConfig::queue_config).with<QueueConfigForm>(),
        json::optional("confirmation_policy", &SessionConfig::confirmation_policy),
        json::optional("permission_policy", &SessionConfig::permission_policy),
        json::optional("parent_id", &SessionConfig::parent_id),
        json::optional("security_config", &SessionConfig::security_config),
        json::with_default("planning_mode", &SessionConfig::planning_mode),
        json::with_default("goal_tracking", &SessionConfig::goal_tracking));
};

// One session as a plain value: copying it copies the history and all lists, and a loaded copy can
// be changed without touching the store until it is saved again. MemorySessionStore files it under
// its own id member.
struct SessionData {
    std::string id;
    SessionConfig config;
    SessionState state = SessionState::active;
    // May not be the whole history during a save: when SessionSave::messages is set, that shared
    // list is written in place of this one.
    std::vector<llm::Message> messages;
    ContextUsage context_usage;
    llm::TokenUsage total_usage;
    double total_cost = 0.0;
    std::optional<std::string> model_name;
    std::vector<telemetry::LlmCostRecord> cost_records;
    // Only the names are kept, as tool_names_from_definitions yields them; the definitions
    // themselves are not part of the record.
    std::vector<std::string> tool_names;
    bool thinking_enabled = false;
    // Unset and 0 are different: unset is written as null, 0 as a number. Nothing here ties it to
    // thinking_enabled.
    std::optional<std::uint64_t> thinking_budget;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<LlmConfigData> llm_config;
    std::vector<agent::Task> tasks;
    // Separate from config.parent_id: each has its own key and nothing in this struct keeps the
    // two equal, so code that sets one must consider the other.
    std::optional<std::string> parent_id;

    // A member missing from this table is neither read nor written, so a new one needs an entry
    // here too, optional or with a default if existing records are to stay readable.
    static constexpr auto fields = json::fields(
        json::required("id", &SessionData::id),
        json::required("config", &SessionData::config),
        json::required("state", &SessionData::state),
        json::required("messages", &SessionData::messages).with<json::InParts<llm::Message>>(),
        json::required("context_usage", &SessionData::context_usage),
        json::required("total_usage", &SessionData::total_usage),
        json::with_default("total_cost", &SessionData::total_cost),
        json::optional("model_name", &SessionData::model_name),
        json::with_default("cost_records", &SessionData::cost_records),
        json::required("tool_names", &SessionData::tool_names),
        json::required("thinking_enabled", &SessionData::thinking_enabled),
        json::optional("thinking_budget", &SessionData::thinking_budget).write_null(),
        json::required("created_at", &SessionData::created_at),
        json::required("updated_at", &SessionData::updated_at),
        json::optional("llm_config", &SessionData::llm_config).with<LlmConfigWithoutKey>(),
        json::with_default("tasks", &SessionData::tasks).alias("todos"),
        json::optional("parent_id", &SessionData::parent_id));

    // The names of the given tools, in order.
    static std::vector<std::string> tool_names_from_definitions(const std::vector<llm::ToolDefinition>& tools);
};

}  // namespace zelvor::core::store
