// python/options — the records behind the option, policy, store, transport, search and AHP value
// classes, their registration, and the conversions other parts of the module use.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "core/context/prompts.h"
#include "core/permissions/policy.h"
#include "core/queue/config.h"
#include "core/subagent/definition.h"
#include "python/options/fields.h"

namespace zelvor::python::opts {

struct PermissionPolicyRec {
    static constexpr const char* kClassName = "PermissionPolicy";
    std::vector<std::string> allow, deny, ask;
    std::string default_decision = "ask";
    bool enabled = true;
};

struct ConfirmationPolicyRec {
    static constexpr const char* kClassName = "ConfirmationPolicy";
    bool enabled = false;
    std::uint64_t default_timeout_ms = 30000;
    std::string timeout_action = "reject";
    std::vector<std::string> yolo_lanes;
};

struct WorkerAgentSpecRec {
    static constexpr const char* kClassName = "WorkerAgentSpec";
    std::string name;
    std::string description;
    std::string kind = "custom";
    bool hidden = false;
    std::optional<PermissionPolicyRec> permissions;
    std::optional<std::string> model;
    std::optional<std::string> prompt;
    std::optional<std::uint32_t> max_steps;
    std::optional<std::string> confirmation_inheritance;
};

struct SessionQueueConfigRec {
    static constexpr const char* kClassName = "SessionQueueConfig";
    core::queue::SessionQueueConfig config;
};

struct FileMemoryStoreRec {
    static constexpr const char* kClassName = "FileMemoryStore";
    std::string dir;
};
struct FileSessionStoreRec {
    static constexpr const char* kClassName = "FileSessionStore";
    std::string dir;
};
struct MemorySessionStoreRec {
    static constexpr const char* kClassName = "MemorySessionStore";
};
struct DefaultSecurityProviderRec {
    static constexpr const char* kClassName = "DefaultSecurityProvider";
};

struct StdioTransportRec {
    static constexpr const char* kClassName = "StdioTransport";
    std::string program;
    std::vector<std::string> args;
};
struct HttpTransportRec {
    static constexpr const char* kClassName = "HttpTransport";
    std::string url;
    std::optional<std::string> auth_token;
};
struct WebSocketTransportRec {
    static constexpr const char* kClassName = "WebSocketTransport";
    std::string url;
    std::optional<std::string> auth_token;
};
struct UnixSocketTransportRec {
    static constexpr const char* kClassName = "UnixSocketTransport";
    std::string path;
};

struct WebSearchParamsRec {
    static constexpr const char* kClassName = "WebSearchParams";
    std::string query;
    std::optional<std::vector<std::string>> engines;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> timeout;
    std::optional<std::string> proxy;
    std::optional<std::string> format;
};

// One skill registered with add_instruction or add_persona.
struct InlineSkill {
    std::string name;
    std::string kind;  // "instruction" or "persona"
    std::string content;
};

struct SessionOptionsRec {
    static constexpr const char* kClassName = "SessionOptions";
    std::optional<std::string> model;
    bool builtin_skills = false;
    std::vector<std::string> skill_dirs;
    std::vector<std::string> agent_dirs;
    std::vector<WorkerAgentSpecRec> worker_agents;
    std::optional<SessionQueueConfigRec> queue_config;
    std::optional<PermissionPolicyRec> permission_policy;
    std::optional<ConfirmationPolicyRec> confirmation_policy;
    bool auto_compact = false;
    std::optional<float> auto_compact_threshold;
    Held memory_store;
    Held session_store;
    Held security_provider;
    std::optional<std::string> role;
    std::optional<std::string> guidelines;
    std::optional<std::string> response_style;
    std::optional<std::string> extra;
    std::optional<std::uint64_t> max_tool_rounds;
    std::optional<std::string> planning_mode;
    std::optional<bool> planning;
    bool goal_tracking = false;
    std::optional<std::uint32_t> max_parse_retries;
    std::optional<std::uint64_t> tool_timeout_ms;
    std::optional<std::uint32_t> circuit_breaker_threshold;
    std::optional<float> temperature;
    std::optional<std::uint64_t> thinking_budget;
    std::optional<bool> continuation_enabled;
    std::optional<std::uint32_t> max_continuation_turns;
    std::optional<std::uint64_t> max_execution_time_ms;
    std::optional<std::string> session_id;
    bool auto_save = false;
    Held ahp_transport;
    std::vector<InlineSkill> inline_skills;
};

// Registration, one function per class, called by module.cc in the module's export order.
bool register_web_search_params(PyObject* module);
bool register_file_memory_store(PyObject* module);
bool register_file_session_store(PyObject* module);
bool register_memory_session_store(PyObject* module);
bool register_default_security_provider(PyObject* module);
bool register_stdio_transport(PyObject* module);
bool register_http_transport(PyObject* module);
bool register_websocket_transport(PyObject* module);
bool register_unix_socket_transport(PyObject* module);
bool register_permission_policy(PyObject* module);
bool register_confirmation_policy(PyObject* module);
bool register_worker_agent_spec(PyObject* module);
bool register_session_options(PyObject* module);
bool register_session_queue_config(PyObject* module);
bool register_search_config(PyObject* module);
bool register_search_engine_config(PyObject* module);
bool register_search_health_config(PyObject* module);
bool register_browser_backend(PyObject* module);
bool register_headless_config(PyObject* module);
bool register_ahp_event_type(PyObject* module);
bool register_fact(PyObject* module);
bool register_memory_summary(PyObject* module);
bool register_session_stats(PyObject* module);
bool register_idle_decision(PyObject* module);
bool register_ahp_event_context(PyObject* module);
bool register_target_hints(PyObject* module);
bool register_intent_detection_event(PyObject* module);
bool register_intent_detection_decision(PyObject* module);

// Conversions into core values. Each sets a Python ValueError and returns false when refused.
bool permission_policy_to_core(const PermissionPolicyRec& rec, core::permissions::PermissionPolicy& out);
bool worker_agent_spec_to_core(const WorkerAgentSpecRec& rec, core::subagent::WorkerAgentSpec& out);
// "auto", "enabled" (and its synonyms), "disabled" (and its synonyms), trimmed and case-folded.
bool parse_planning_mode(const std::string& text, core::context::PlanningMode& out);
// Exact lower-case lane and handler-mode names.
bool parse_lane(const std::string& text, core::queue::SessionLane& out);
bool parse_handler_mode(const std::string& text, core::queue::TaskHandlerMode& out);

// The arguments object of the web_search tool for one set of parameters: unset values left out.
nlohmann::json web_search_arguments(const WebSearchParamsRec& params);

// The record of a SessionOptions, WebSearchParams or WorkerAgentSpec object, or a TypeError
// "argument '{name}': ..." when `obj` is of another class.
bool session_options_arg(PyObject* obj, const char* name, SessionOptionsRec& out);
bool web_search_params_arg(PyObject* obj, const char* name, WebSearchParamsRec& out);
bool worker_agent_spec_arg(PyObject* obj, const char* name, WorkerAgentSpecRec& out);

}  // namespace zelvor::python::opts
