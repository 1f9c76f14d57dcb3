// ahp — the records the client exchanges with a harness: events and their context, the handshake, the
// JSON-RPC envelopes, the injected context, and how each is read and written.
// Reading follows the strict rules of base/json: unknown members are skipped, absent or null optional
// members are none, and every wrong shape fails with the reader's exact text.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "base/json/json.h"

namespace zelvor::ahp {

// The numeric positions matter: json_enum pairs names with them and is_request_kind uses them as
// bit numbers. Inserting a kind in the middle shifts every later one, so both must be changed with
// it. A kind added at the end needs a name, and counts as a notification unless the mask and the
// limit are extended.
enum class EventType {
    handshake,
    pre_action,
    post_action,
    pre_prompt,
    post_response,
    session_start,
    session_end,
    error,
    query,
    heartbeat,
    idle,
    context_perception,
    success,
    memory_recall,
    planning,
    reasoning,
    rate_limit,
    confirmation,
    intent_detection,
    run_lifecycle,
    task_list,
    verification,
};

// Names pair with enumerators by position, so "handshake" is 0 and "verification" is 21. The
// parameter has no name because only its type matters, for picking the overload.
constexpr auto json_enum(EventType) {
    return json::enum_names<EventType>("handshake", "pre_action", "post_action", "pre_prompt", "post_response",
                                       "session_start", "session_end", "error", "query", "heartbeat", "idle",
                                       "context_perception", "success", "memory_recall", "planning", "reasoning",
                                       "rate_limit", "confirmation", "intent_detection", "run_lifecycle", "task_list",
                                       "verification");
}

// True for the kinds sent as a request whose reply carries a decision; the others go as notifications.
constexpr bool is_request_kind(EventType type) {
    auto position = static_cast<unsigned>(type);
    // Bit n of the mask is set when kind n expects a decision. For pre_prompt, 3, the shifted mask
    // ends in 1, so it is a request; post_response, 4, gives 0 and goes as a notification. The
    // limit 18 is intent_detection, the highest bit set; run_lifecycle, task_list and verification
    // lie above it. The test also keeps the shift count below the width of unsigned.
    return position <= 18 && ((0x7ED0Bu >> position) & 1u) != 0;
}

// Used in both EventContext and InjectedContext, so a field change touches the events sent as well
// as the context received.
struct Fact {
    std::string content;
    std::string source;
    float confidence = 0;

    static constexpr auto fields = json::fields(json::required("content", &Fact::content),
                                                json::required("source", &Fact::source),
                                                json::required("confidence", &Fact::confidence));
};

struct MemorySummary {
    std::string memory_type;
    std::uint64_t total_items = 0;
    std::vector<std::string> recent_topics;

    static constexpr auto fields = json::fields(json::required("memory_type", &MemorySummary::memory_type),
                                                json::required("total_items", &MemorySummary::total_items),
                                                json::required("recent_topics", &MemorySummary::recent_topics));
};

// All four counters are required, so a sender without a figure has to write 0, and the reader
// cannot tell that from a real zero.
struct SessionStats {
    std::uint64_t total_actions = 0;
    std::uint64_t total_tokens = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t error_count = 0;

    static constexpr auto fields = json::fields(json::required("total_actions", &SessionStats::total_actions),
                                                json::required("total_tokens", &SessionStats::total_tokens),
                                                json::required("duration_ms", &SessionStats::duration_ms),
                                                json::required("error_count", &SessionStats::error_count));
};

// The facts and the stats are required, the rest may be none. A context left at its defaults is
// still complete: no facts, zero stats and none elsewhere.
struct EventContext {
    std::optional<std::map<std::string, nlohmann::json>> capabilities;
    std::vector<Fact> recent_facts;
    std::optional<MemorySummary> memory_summary;
    SessionStats session_stats;
    std::optional<std::string> current_task;

    static constexpr auto fields =
        json::fields(json::optional("capabilities", &EventContext::capabilities).write_null(),
                     json::required("recent_facts", &EventContext::recent_facts),
                     json::optional("memory_summary", &EventContext::memory_summary).write_null(),
                     json::required("session_stats", &EventContext::session_stats),
                     json::optional("current_task", &EventContext::current_task).write_null());
};

// One event for the harness. `timestamp` is RFC 3339 UTC text; `payload` is the event's own data.
struct AhpEvent {
    // A default-constructed event is a heartbeat, which is_request_kind puts among the
    // notifications; set the kind before choosing how to send.
    EventType event_type = EventType::heartbeat;
    std::string session_id;
    std::string agent_id;
    std::string timestamp;
    std::uint32_t depth = 0;
    // Set to {} explicitly because a default nlohmann::json is null, and a payload left alone
    // would then be null instead of an empty object.
    nlohmann::json payload = nlohmann::json::object();
    EventContext context;
    std::optional<std::map<std::string, nlohmann::json>> metadata;

    static constexpr auto fields = json::fields(json::required("event_type", &AhpEvent::event_type),
                                                json::required("session_id", &AhpEvent::session_id),
                                                json::required("agent_id", &AhpEvent::agent_id),
                                                json::required("timestamp", &AhpEvent::timestamp),
                                                json::required("depth", &AhpEvent::depth),
                                                json::required("payload", &AhpEvent::payload),
                                                json::required("context", &AhpEvent::context),
                                                json::optional("metadata", &AhpEvent::metadata).write_null());
};

// The event as a free-form value (keys sorted), as it travels in "params".
nlohmann::json write_event(const AhpEvent& event);

// ---- JSON-RPC envelopes -----------------------------------------------------------------------

struct AhpRequest {
    // Stays at this default in requests from make; reading replaces it with whatever the input
    // says.
    std::string jsonrpc = "2.0";
    // Empty in a default-constructed request; make fills it, so build requests through make when
    // replies are to be matched.
    std::string id;
    std::string method;
    nlohmann::json params;

    // A request with a fresh version-4 UUID as its id.
    static AhpRequest make(std::string method, nlohmann::json params);

    static constexpr auto fields = json::fields(json::required("jsonrpc", &AhpRequest::jsonrpc),
                                                json::required("id", &AhpRequest::id),
                                                json::required("method", &AhpRequest::method),
                                                json::required("params", &AhpRequest::params));
};

// Has no id member at all, which in JSON-RPC is what marks a message as a notification that gets
// no response.
struct AhpNotification {
    std::string jsonrpc = "2.0";
    std::string method;
    nlohmann::json params;

    static AhpNotification make(std::string method, nlohmann::json params);

    static constexpr auto fields = json::fields(json::required("jsonrpc", &AhpNotification::jsonrpc),
                                                json::required("method", &AhpNotification::method),
                                                json::required("params", &AhpNotification::params));
};

struct AhpErrorObject {
    // Signed, since the codes JSON-RPC reserves are negative, such as -32601 for an unknown
    // method.
    std::int32_t code = 0;
    std::string message;
    std::optional<nlohmann::json> data;

    static constexpr auto fields = json::fields(json::required("code", &AhpErrorObject::code),
                                                json::required("message", &AhpErrorObject::message),
                                                json::optional("data", &AhpErrorObject::data));
};

struct AhpResponse {
    // No "2.0" default, unlike in the request and notification envelopes: this is whatever the
    // peer sent, and reading requires it without comparing its value.
    std::string jsonrpc;
    // Must be a string, so a reply with a numeric or null id fails to read.
    std::string id;
    std::optional<nlohmann::json> result;  // null counts as absent
    // The record does not force exactly one of result and error. {"jsonrpc": "2.0", "id": "1"}
    // reads with both none, as does a null result without an error, so callers have to handle
    // neither and both.
    std::optional<AhpErrorObject> error;

    static constexpr auto fields = json::fields(json::required("jsonrpc", &AhpResponse::jsonrpc),
                                                json::required("id", &AhpResponse::id),
                                                json::optional("result", &AhpResponse::result),
                                                json::optional("error", &AhpResponse::error));
};

// One received line or message; errors end with " at line {} column {}".
base::Result<AhpResponse> read_response(std::string_view text);

// ---- handshake --------------------------------------------------------------------------------

struct AgentInfo {
    std::string framework;
    std::string version;
    std::vector<std::string> capabilities;

    static constexpr auto fields = json::fields(json::required("framework", &AgentInfo::framework),
                                                json::required("version", &AgentInfo::version),
                                                json::required("capabilities", &AgentInfo::capabilities));
};

struct HandshakeRequest {
    std::string protocol_version;
    AgentInfo agent_info;
    std::string session_id;
    std::string agent_id;

    static constexpr auto fields = json::fields(json::required("protocol_version", &HandshakeRequest::protocol_version),
                                                json::required("agent_info", &HandshakeRequest::agent_info),
                                                json::required("session_id", &HandshakeRequest::session_id),
                                                json::required("agent_id", &HandshakeRequest::agent_id));
};

// Every member present; keys in ascending byte order once the value is written.
nlohmann::json write_handshake_request(const HandshakeRequest& request);

// The 23 capability names announced in the handshake, in order.
std::vector<std::string> handshake_capabilities();

struct HarnessInfo {
    std::string name;
    std::string version;
    std::vector<std::string> capabilities;

    static constexpr auto fields = json::fields(json::required("name", &HarnessInfo::name),
                                                json::required("version", &HarnessInfo::version),
                                                json::required("capabilities", &HarnessInfo::capabilities));
};

// Each setting may be missing on its own. None means that the harness gave no value, which is not
// the same as 0, so test the optional before using the number.
struct HarnessConfig {
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::size_t> batch_size;
    std::optional<std::uint32_t> max_depth;

    static constexpr auto fields =
        json::fields(json::optional("timeout_ms", &HarnessConfig::timeout_ms),
                     json::optional("batch_size", &HarnessConfig::batch_size).with<json::Usize>(),
                     json::optional("max_depth", &HarnessConfig::max_depth));
};

// Settings can be missing at two levels: config as a whole, or a single value inside a present
// config, as in {"config": {}}. Check both before using timeout_ms.
struct HandshakeResponse {
    std::string protocol_version;
    HarnessInfo harness_info;
    std::optional<std::string> session_token;
    std::optional<HarnessConfig> config;

    static constexpr auto fields = json::fields(json::required("protocol_version", &HandshakeResponse::protocol_version),
                                                json::required("harness_info", &HandshakeResponse::harness_info),
                                                json::optional("session_token", &HandshakeResponse::session_token),
                                                json::optional("config", &HandshakeResponse::config));
};

// ---- injected context -------------------------------------------------------------------------

struct FileContentSnippet {
    std::string path;
    std::string snippet;
    // A float with no range set by the record; the score does not reorder anything here, and a
    // list of snippets keeps the order in which it arrived.
    float relevance_score = 0;

    static constexpr auto fields = json::fields(json::required("path", &FileContentSnippet::path),
                                                json::required("snippet", &FileContentSnippet::snippet),
                                                json::required("relevance_score", &FileContentSnippet::relevance_score));
};

struct ProjectSummary {
    std::string project_name;
    std::optional<std::string> language;
    // Null or missing gives none, while [] gives an empty list.
    std::optional<std::vector<std::string>> key_files;
    std::string structure_description;

    static constexpr auto fields =
        json::fields(json::required("project_name", &ProjectSummary::project_name),
                     json::optional("language", &ProjectSummary::language).write_null(),
                     json::optional("key_files", &ProjectSummary::key_files).write_null(),
                     json::required("structure_description", &ProjectSummary::structure_description));
};

// Only facts is required, but nested records are strict in turn: a project_summary without
// structure_description makes the whole context fail to read, not just that part.
struct InjectedContext {
    std::vector<Fact> facts;
    std::optional<std::vector<FileContentSnippet>> file_contents;
    std::optional<ProjectSummary> project_summary;
    std::optional<std::vector<std::string>> knowledge;
    std::optional<std::vector<std::string>> suggestions;

    static constexpr auto fields =
        json::fields(json::required("facts", &InjectedContext::facts),
                     json::optional("file_contents", &InjectedContext::file_contents).write_null(),
                     json::optional("project_summary", &InjectedContext::project_summary).write_null(),
                     json::optional("knowledge", &InjectedContext::knowledge).write_null(),
                     json::optional("suggestions", &InjectedContext::suggestions).write_null());
};

// Free-form values of records, keys sorted.
template <class T>
nlohmann::json to_free_form(const T& record) {
    // Goes through text to change the object type: ordered_json keeps insertion order, while
    // nlohmann::json stores members in a sorted map. {"b": 1, "a": 2} comes back as {"a": 2, "b":
    // 1}, and nested objects are sorted the same way. Strings must be UTF-8: dump throws on other
    // bytes, which surfaces as an exception and not as a base::Result.
    nlohmann::ordered_json ordered = json::to_value(record);
    return nlohmann::json::parse(ordered.dump());
}

}  // namespace zelvor::ahp
