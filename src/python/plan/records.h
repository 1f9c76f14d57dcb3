// python/plan — the plain C++ half of the session options: the records behind the Python option,
// policy, store and transport classes, and their conversion into core values (no Python here, so
// the conversions are testable on their own).
// Uses: core/permissions, core/confirmation, core/subagent, core/queue, core/context, core/skills, ahp.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/queue/config.h"

namespace zelvor::python::plan {

// Rules stay as text here. A malformed one can sit in the record and is refused when
// permission_policy_to_core parses it.
struct PermissionPolicyRec {
    // Static, so it takes no room in a record, and lets code written for any record type ask that
    // type for its class name.
    static constexpr const char* kClassName = "PermissionPolicy";
    std::vector<std::string> allow, deny, ask;
    // Also the outcome of an untouched record: it converts to a policy without rules whose default
    // decision is ask.
    std::string default_decision = "ask";
    bool enabled = true;
};

// Like the permission record, it holds unchecked text: the action and the lanes are read in
// confirmation_policy_to_core.
struct ConfirmationPolicyRec {
    static constexpr const char* kClassName = "ConfirmationPolicy";
    bool enabled = false;
    // Milliseconds, so 30 seconds. Copied to the core policy whether or not `enabled` is set.
    std::uint64_t default_timeout_ms = 30000;
    std::string timeout_action = "reject";
    std::vector<std::string> yolo_lanes;
};

// `name` and `description` start empty, a state that worker_agent_spec_to_core refuses, so a
// default-constructed record can't be converted as it is.
struct WorkerAgentSpecRec {
    static constexpr const char* kClassName = "WorkerAgentSpec";
    std::string name;
    std::string description;
    std::string kind = "custom";
    bool hidden = false;
    // Unset and default differ: unset keeps the permissions of the core spec, while a default
    // PermissionPolicyRec replaces them with a policy that asks.
    std::optional<PermissionPolicyRec> permissions;
    std::optional<std::string> model;
    std::optional<std::string> prompt;
    std::optional<std::uint32_t> max_steps;
    // Exact text: "auto_approve", "deny_on_ask" or "inherit_parent". When unset, the core spec
    // keeps its own setting.
    std::optional<std::string> confirmation_inheritance;
};

// Holds the core's config directly, so build_session_options passes it on without a conversion
// that could fail.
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
// Has no fields: choosing the class is the whole setting.
struct MemorySessionStoreRec {
    static constexpr const char* kClassName = "MemorySessionStore";
};
struct DefaultSecurityProviderRec {
    static constexpr const char* kClassName = "DefaultSecurityProvider";
};

// Program and arguments stay separate and are copied to the transport spec as a list, with no
// joining into a command line.
struct StdioTransportRec {
    static constexpr const char* kClassName = "StdioTransport";
    std::string program;
    std::vector<std::string> args;
};
struct HttpTransportRec {
    static constexpr const char* kClassName = "HttpTransport";
    std::string url;
    // Becomes a bearer credential when set; the WebSocket record below treats its token the same
    // way.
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

// Optional fields separate "not given" from a given value such as 0, which web_search_arguments
// depends on to decide which keys to write.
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
    // Copied into the header of the text made by inline_skill_text.
    std::string kind;  // "instruction" or "persona"
    std::string content;
};

// Every field of a SessionOptions object except the Python objects it holds by reference.
struct SessionOptionsFields {
    // For this and the other optional fields, unset means the core's value is left alone by
    // build_session_options.
    std::optional<std::string> model;
    // The plain booleans here can switch a feature on but not off: false is handled the same as
    // not given.
    bool builtin_skills = false;
    std::vector<std::string> skill_dirs;
    std::vector<std::string> agent_dirs;
    std::vector<WorkerAgentSpecRec> worker_agents;
    std::optional<SessionQueueConfigRec> queue_config;
    std::optional<PermissionPolicyRec> permission_policy;
    std::optional<ConfirmationPolicyRec> confirmation_policy;
    bool auto_compact = false;
    // Applied on its own, even when `auto_compact` is false.
    std::optional<float> auto_compact_threshold;
    std::optional<std::string> role;
    std::optional<std::string> guidelines;
    std::optional<std::string> response_style;
    std::optional<std::string> extra;
    std::optional<std::uint64_t> max_tool_rounds;
    // Takes precedence over `planning`. Bad text here is an error even if `planning` is set.
    std::optional<std::string> planning_mode;
    // Three states: unset leaves the mode alone, true means enabled and false means disabled. The
    // automatic mode can be asked for through `planning_mode`.
    std::optional<bool> planning;
    bool goal_tracking = false;
    std::optional<std::uint32_t> max_parse_retries;
    std::optional<std::uint64_t> tool_timeout_ms;
    std::optional<std::uint32_t> circuit_breaker_threshold;
    std::optional<float> temperature;
    // Wider than the core's budget, so large values are capped during conversion.
    std::optional<std::uint64_t> thinking_budget;
    std::optional<bool> continuation_enabled;
    std::optional<std::uint32_t> max_continuation_turns;
    std::optional<std::uint64_t> max_execution_time_ms;
    std::optional<std::string> session_id;
    bool auto_save = false;
    // When this isn't empty, a new registry made from these skills is installed.
    std::vector<InlineSkill> inline_skills;
};

}  // namespace zelvor::python::plan
