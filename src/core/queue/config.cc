/*
 * Turns a session's queue settings into JSON and back, and picks the lane for a tool call. Both
 * directions pass through a wire type derived from the config. Writing copies the config over the
 * wire object's own values. Reading starts from those values, lets the keys that are present
 * replace them, and then copies the base part out. A read error is passed on to the caller as it
 * came.
 */
#include "core/queue/config.h"

#include <array>

namespace zelvor::core::queue {

namespace {

// The stored form: the same members, but initialised to what a missing key reads as, which for the
// four concurrency limits differs from the default configuration.
struct QueueConfigWire : SessionQueueConfig {
    static constexpr std::string_view json_name = "SessionQueueConfig";

    // Runs after the base's member initialisers and overrides four of them: text without
    // "queryMaxConcurrency" reads as 12, while a config built in code starts at 4.
    QueueConfigWire() {
        control_max_concurrency = 4;
        query_max_concurrency = 12;
        execute_max_concurrency = 4;
        generate_max_concurrency = 2;
    }

    using W = SessionQueueConfig;
    // A member added to the config needs an entry here too, or it is lost on the way through JSON.
    static constexpr auto fields = json::fields(
        json::with_default("controlMaxConcurrency", &W::control_max_concurrency).with<json::Usize>(),
        json::with_default("queryMaxConcurrency", &W::query_max_concurrency).with<json::Usize>(),
        json::with_default("executeMaxConcurrency", &W::execute_max_concurrency).with<json::Usize>(),
        json::with_default("generateMaxConcurrency", &W::generate_max_concurrency).with<json::Usize>(),
        json::with_default("laneHandlers", &W::lane_handlers),
        json::with_default("enableDlq", &W::enable_dlq),
        json::optional("dlqMaxSize", &W::dlq_max_size).with<json::Usize>().write_null(),
        json::with_default("enableMetrics", &W::enable_metrics),
        json::with_default("enableAlerts", &W::enable_alerts),
        json::optional("defaultTimeoutMs", &W::default_timeout_ms).write_null(),
        json::optional("storagePath", &W::storage_path).write_null(),
        json::optional("retryPolicy", &W::retry_policy).write_null(),
        json::optional("rateLimit", &W::rate_limit).write_null(),
        json::optional("priorityBoost", &W::priority_boost).write_null(),
        json::optional("pressureThreshold", &W::pressure_threshold).with<json::Usize>().write_null(),
        json::with_default("laneTimeouts", &W::lane_timeouts));
};

QueueConfigWire to_wire(const SessionQueueConfig& config) {
    QueueConfigWire wire;
    // Assigns the whole base part, so the constructor's 4, 12, 4, 2 never reach the output: a
    // default config is written with 2, 4, 2, 1.
    static_cast<SessionQueueConfig&>(wire) = config;
    return wire;
}

SessionQueueConfig from_wire(const QueueConfigWire& wire) { return static_cast<const SessionQueueConfig&>(wire); }

}  // namespace

std::string_view lane_name(SessionLane lane) { return json::enum_name(lane); }

SessionLane from_tool_name(std::string_view tool_name) {
    static constexpr std::array<std::string_view, 8> kReadOnly = {"ls",     "read",      "glob",       "grep",
                                                                   "search", "web_fetch", "list_files", "web_search"};
    // The match is case-sensitive and on the whole name, so "Read" goes to Execute. A new
    // read-only tool has to be added to this list to share the Query lane.
    for (std::string_view name : kReadOnly) {
        if (name == tool_name) return SessionLane::Query;
    }
    return SessionLane::Execute;
}

std::string write_queue_config(const SessionQueueConfig& config, bool pretty) {
    QueueConfigWire wire = to_wire(config);
    return pretty ? json::write_pretty(wire) : json::write(wire);
}

base::Result<SessionQueueConfig> read_queue_config(std::string_view text) {
    base::Result<QueueConfigWire> wire = json::read<QueueConfigWire>(text);
    if (!wire) return std::move(wire).error();
    return from_wire(*wire);
}

base::Result<SessionQueueConfig> queue_config_from_value(const nlohmann::json& value) {
    base::Result<QueueConfigWire> wire = json::from_value<QueueConfigWire>(value);
    if (!wire) return std::move(wire).error();
    return from_wire(*wire);
}

nlohmann::ordered_json queue_config_to_value(const SessionQueueConfig& config) {
    return json::to_value(to_wire(config));
}

}  // namespace zelvor::core::queue
