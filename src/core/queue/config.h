// core/queue — the plain types through which the system talks about a session's lane queue.
// Owns: SessionQueueConfig (stored in session records, camelCase JSON), SessionLane and the routing
// of a tool to a lane, TaskHandlerMode, LaneHandlerConfig, ExternalTask, ExternalTaskResult and the
// statistics records. Not here: the queue itself (session_lane_queue.h).
// Uses: base/json, base/util.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/json/json.h"
#include "base/util/clock.h"

namespace zelvor::core::queue {

enum class SessionLane : std::uint8_t { Control = 0, Query = 1, Execute = 2, Generate = 3 };
constexpr auto json_enum(SessionLane) {
    return json::enum_names<SessionLane>("Control", "Query", "Execute", "Generate");
}

// "Control", "Query", "Execute", "Generate".
std::string_view lane_name(SessionLane lane);
// Query for the read-only tools ("ls", "read", "glob", "grep", "search", "web_fetch", "list_files",
// "web_search", compared exactly), Execute for every other name.
SessionLane from_tool_name(std::string_view tool_name);

enum class TaskHandlerMode : std::uint8_t { Internal = 0, External = 1, Hybrid = 2 };
constexpr auto json_enum(TaskHandlerMode) {
    return json::enum_names<TaskHandlerMode>("Internal", "External", "Hybrid");
}

struct LaneHandlerConfig {
    TaskHandlerMode mode = TaskHandlerMode::Internal;
    std::uint64_t timeout_ms = 60000;  // how long an External command waits for its answer

    static constexpr auto fields = json::fields(json::required("mode", &LaneHandlerConfig::mode),
                                                json::required("timeout_ms", &LaneHandlerConfig::timeout_ms));
    friend bool operator==(const LaneHandlerConfig&, const LaneHandlerConfig&) = default;
};

// Carried and stored; nothing acts on these three records.
struct RetryPolicyConfig {
    std::string strategy;
    std::uint32_t max_retries = 3;
    std::uint64_t initial_delay_ms = 100;
    std::optional<std::uint64_t> fixed_delay_ms;

    static constexpr auto fields = json::fields(
        json::required("strategy", &RetryPolicyConfig::strategy),
        json::with_default("maxRetries", &RetryPolicyConfig::max_retries),
        json::with_default("initialDelayMs", &RetryPolicyConfig::initial_delay_ms),
        json::optional("fixedDelayMs", &RetryPolicyConfig::fixed_delay_ms).write_null());
    friend bool operator==(const RetryPolicyConfig&, const RetryPolicyConfig&) = default;
};

struct RateLimitConfig {
    std::string limit_type;
    std::optional<std::uint64_t> max_operations;

    static constexpr auto fields = json::fields(
        json::required("limitType", &RateLimitConfig::limit_type),
        json::optional("maxOperations", &RateLimitConfig::max_operations).write_null());
    friend bool operator==(const RateLimitConfig&, const RateLimitConfig&) = default;
};

struct PriorityBoostConfig {
    std::string strategy;
    std::optional<std::uint64_t> deadline_ms;

    static constexpr auto fields = json::fields(
        json::required("strategy", &PriorityBoostConfig::strategy),
        json::optional("deadlineMs", &PriorityBoostConfig::deadline_ms).write_null());
    friend bool operator==(const PriorityBoostConfig&, const PriorityBoostConfig&) = default;
};

// A session's queue settings. A value-initialised config is the default configuration (concurrency
// 2, 4, 2, 1); reading JSON gives missing concurrency keys other values (4, 12, 4, 2). JSON form:
// sixteen camelCase keys, always all written, absent values as null.
struct SessionQueueConfig {
    std::size_t control_max_concurrency = 2;
    std::size_t query_max_concurrency = 4;
    std::size_t execute_max_concurrency = 2;
    std::size_t generate_max_concurrency = 1;
    std::map<SessionLane, LaneHandlerConfig> lane_handlers;
    bool enable_dlq = false;
    std::optional<std::size_t> dlq_max_size;
    bool enable_metrics = false;
    bool enable_alerts = false;
    std::optional<std::uint64_t> default_timeout_ms;
    std::optional<std::string> storage_path;
    // Carried, written and read back; they change nothing in the lanes.
    std::optional<RetryPolicyConfig> retry_policy;
    std::optional<RateLimitConfig> rate_limit;
    std::optional<PriorityBoostConfig> priority_boost;
    std::optional<std::size_t> pressure_threshold;
    std::map<SessionLane, std::uint64_t> lane_timeouts;

    static SessionQueueConfig defaults() { return {}; }
    friend bool operator==(const SessionQueueConfig&, const SessionQueueConfig&) = default;
};

// Pretty (stored) and compact text; reading fails with the JSON reader's message.
std::string write_queue_config(const SessionQueueConfig& config, bool pretty = true);
base::Result<SessionQueueConfig> read_queue_config(std::string_view text);
base::Result<SessionQueueConfig> queue_config_from_value(const nlohmann::json& value);
nlohmann::ordered_json queue_config_to_value(const SessionQueueConfig& config);

// A command handed to an outside handler.
struct ExternalTask {
    std::string task_id;  // session id, "-", number
    std::string session_id;
    SessionLane lane = SessionLane::Execute;
    std::string command_type;  // the tool name for a tool call
    nlohmann::json payload;    // the tool call's arguments
    std::uint64_t timeout_ms = 0;
    base::util::Instant created_at;  // in memory only

    static constexpr auto fields = json::fields(
        json::required("task_id", &ExternalTask::task_id), json::required("session_id", &ExternalTask::session_id),
        json::required("lane", &ExternalTask::lane), json::required("command_type", &ExternalTask::command_type),
        json::required("payload", &ExternalTask::payload), json::required("timeout_ms", &ExternalTask::timeout_ms));
};

// The host's answer to one external task.
struct ExternalTaskResult {
    bool success = true;
    nlohmann::json result;  // null when the host gave none
    std::optional<std::string> error;
};

struct LaneStatus {
    SessionLane lane = SessionLane::Control;
    std::size_t pending = 0;
    std::size_t active = 0;
    std::size_t max_concurrency = 0;
    TaskHandlerMode handler_mode = TaskHandlerMode::Internal;

    static constexpr auto fields = json::fields(
        json::required("lane", &LaneStatus::lane), json::required("pending", &LaneStatus::pending).with<json::Usize>(),
        json::required("active", &LaneStatus::active).with<json::Usize>(),
        json::required("max_concurrency", &LaneStatus::max_concurrency).with<json::Usize>(),
        json::required("handler_mode", &LaneStatus::handler_mode));
    friend bool operator==(const LaneStatus&, const LaneStatus&) = default;
};

struct SessionQueueStats {
    std::size_t total_pending = 0;
    std::size_t total_active = 0;
    std::size_t external_pending = 0;
    std::map<std::string, LaneStatus> lanes;  // by lane display name

    static constexpr auto fields = json::fields(
        json::required("total_pending", &SessionQueueStats::total_pending).with<json::Usize>(),
        json::required("total_active", &SessionQueueStats::total_active).with<json::Usize>(),
        json::required("external_pending", &SessionQueueStats::external_pending).with<json::Usize>(),
        json::required("lanes", &SessionQueueStats::lanes));
};

}  // namespace zelvor::core::queue
