/*
 * Converts between JSON-RPC text and the typed messages the MCP client works with. Outgoing
 * messages are built and serialised here; incoming text is parsed once, sorted into request,
 * notification or response by the members it has, and then read as that type. Params and results
 * pass through generic JSON values on their way to and from their own structs, and notifications
 * are further narrowed to the kinds the client knows. The codec at the end lets tool content of an
 * unknown kind be kept instead of failing the whole result.
 */
#include "core/mcp/protocol.h"

#include <utility>

#include "base/json/document.h"
#include "base/json/json.h"
#include "base/json/read_context.h"

namespace zelvor::core::mcp {

JsonRpcRequest JsonRpcRequest::make(std::uint64_t id, std::string method, std::optional<nlohmann::json> params) {
    JsonRpcRequest out;
    out.id = id;
    out.method = std::move(method);
    out.params = std::move(params);
    return out;
}

JsonRpcNotification JsonRpcNotification::make(std::string method, std::optional<nlohmann::json> params) {
    JsonRpcNotification out;
    out.method = std::move(method);
    out.params = std::move(params);
    return out;
}

std::string to_text(const JsonRpcRequest& request) { return base::json::write(request); }
std::string to_text(const JsonRpcNotification& notification) { return base::json::write(notification); }
std::string to_text(const JsonRpcReply& reply) { return base::json::write(reply); }

// Echoes the id so that the server can match the reply, and sets exactly one of result and error:
// "ping" gets an empty object, every other method the method-not-found error.
JsonRpcReply answer_server_request(const JsonRpcServerRequest& request) {
    JsonRpcReply reply;
    reply.id = request.id;
    if (request.method == "ping") {
        reply.result = nlohmann::json::object();
    } else {
        reply.error = JsonRpcError{kMethodNotFound, "Method not found", std::nullopt};
    }
    return reply;
}

base::Result<JsonRpcResponse> read_response(std::string_view text) { return base::json::read<JsonRpcResponse>(text); }

base::Result<JsonRpcNotification> read_notification(std::string_view text) {
    return base::json::read<JsonRpcNotification>(text);
}

namespace {

// Reads a T from the document already parsed, so read_incoming can look at the members first
// without parsing twice. `text` must be the text `doc` was parsed from.
template <class T>
base::Result<IncomingMessage> read_as(const base::json::Document& doc, std::string_view text) {
    T out{};
    base::json::ReadContext c(text);
    if (!base::json::read_value(base::json::ValueRef(doc.root()), out, c)) return c.take_error();
    return IncomingMessage(std::move(out));
}

}  // namespace

// Sorts by members: {"id":7,"method":"ping"} is a server request, {"method":"x"} a notification,
// {"id":7,"result":{}} a response. An object with none of method, result and error is refused as
// invalid input.
base::Result<IncomingMessage> read_incoming(std::string_view text) {
    base::Result<base::json::Document> doc = base::json::Document::parse(text);
    if (!doc) return std::move(doc).error();
    const base::json::ValueRef root(doc->root());
    if (root.kind() != base::json::Kind::object) return read_as<JsonRpcResponse>(*doc, text);  // its type error
    bool method = false;
    bool id = false;
    bool answer = false;
    // Every member is visited before deciding, since JSON members may come in any order. An id of
    // null counts as no id, whereas "result": null still marks an answer, because only the key's
    // presence is tested.
    root.each_member([&](std::string_view key, base::json::ValueRef value, std::size_t) {
        if (key == "method") method = true;
        if (key == "id" && !value.is_null()) id = true;
        if (key == "result" || key == "error") answer = true;
        return true;
    });
    // `method` outranks `answer`: a message carrying both a method and a result is read as a
    // request or notification, never as a response.
    if (method) return id ? read_as<JsonRpcServerRequest>(*doc, text) : read_as<JsonRpcNotification>(*doc, text);
    if (answer) return read_as<JsonRpcResponse>(*doc, text);
    return base::Error("neither a request, a notification nor a response", base::ErrorKind::invalid_input);
}

nlohmann::json to_params(const InitializeParams& params) { return nlohmann::json(base::json::to_value(params)); }
nlohmann::json to_params(const CallToolParams& params) { return nlohmann::json(base::json::to_value(params)); }

InitializeParams client_initialize_params() {
    InitializeParams params;
    params.protocolVersion = std::string(kProtocolVersion);
    params.clientInfo.name = std::string(kClientName);
    params.clientInfo.version = std::string(kClientVersion);
    return params;
}

base::Result<InitializeResult> read_initialize_result(const nlohmann::json& value) {
    return base::json::from_value<InitializeResult>(value);
}
base::Result<ListToolsResult> read_list_tools_result(const nlohmann::json& value) {
    return base::json::from_value<ListToolsResult>(value);
}
base::Result<CallToolResult> read_call_tool_result(const nlohmann::json& value) {
    return base::json::from_value<CallToolResult>(value);
}

namespace {

// Returns a pointer into `params`, valid only while that value lives unchanged. Absent params,
// params that are not an object and a missing key all give nullptr; a member that is present but
// null gives a pointer to the null value.
const nlohmann::json* member(const std::optional<nlohmann::json>& params, const char* key) {
    if (!params || !params->is_object()) return nullptr;
    auto it = params->find(key);
    return it == params->end() ? nullptr : &*it;
}

// A member of another type is treated as absent, so callers choose a default instead of handling
// an error.
std::optional<std::string> text_member(const std::optional<nlohmann::json>& params, const char* key) {
    const nlohmann::json* v = member(params, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Accepts integers as well as fractions; an integer beyond 2^53 may lose precision as a double.
std::optional<double> number_member(const std::optional<nlohmann::json>& params, const char* key) {
    const nlohmann::json* v = member(params, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

}  // namespace

// Never reports an error. A method it does not know, and a message or progress notification
// without params, become Unknown with the method and params kept.
McpNotification McpNotification::from_json_rpc(const JsonRpcNotification& n) {
    const std::string& method = n.method;
    if (method == "notifications/tools/list_changed") return {ToolsListChanged{}};
    if (method == "notifications/resources/list_changed") return {ResourcesListChanged{}};
    if (method == "notifications/prompts/list_changed") return {PromptsListChanged{}};
    if (method == "notifications/message" && n.params) {
        LogMessage log;
        log.level = text_member(n.params, "level").value_or("info");
        log.logger = text_member(n.params, "logger");
        const nlohmann::json* data = member(n.params, "data");
        // `data` may be any JSON value and is passed on as it is; a missing one becomes null and
        // cannot then be told from an explicit null.
        log.data = data != nullptr ? *data : nlohmann::json(nullptr);
        return {std::move(log)};
    }
    if (method == "notifications/progress" && n.params) {
        Progress p;
        p.progress_token = text_member(n.params, "progressToken").value_or("");
        p.progress = number_member(n.params, "progress").value_or(0.0);
        // Left empty when missing, so that an unknown total stays distinct from a total of 0.
        p.total = number_member(n.params, "total");
        return {std::move(p)};
    }
    return {Unknown{method, n.params}};
}

}  // namespace zelvor::core::mcp

namespace zelvor::base::json {

namespace {

// Has to match the kinds of KnownToolContent: one missing from this list would be taken for
// OtherContent and never reach the tagged reader.
bool is_known_content_kind(std::string_view tag) { return tag == "text" || tag == "image" || tag == "resource"; }

// The item as OtherContent when its tag is a text naming no known kind.
std::optional<core::mcp::OtherContent> other_content(ValueRef v) {
    // In the array form the first element is the tag, so ["audio", "x"] gives type "audio" and the
    // remaining elements are dropped. The size is tested before element 0 is touched.
    if (v.kind() == Kind::array) {
        if (v.size() == 0 || v.element(0).kind() != Kind::string || is_known_content_kind(v.element(0).string())) {
            return std::nullopt;
        }
        return core::mcp::OtherContent{std::string(v.element(0).string()), std::nullopt, std::nullopt};
    }
    if (v.kind() != Kind::object) return std::nullopt;
    core::mcp::OtherContent out;
    // Counting the tags exposes a repeated "type", which would otherwise pass with its last value.
    // {"type":"audio","mimeType":"audio/wav"} counts one text tag and is kept as OtherContent; a
    // mimeType or uri that is not text is skipped without failing the item.
    std::size_t tags = 0;
    bool tag_is_text = false;
    v.each_member([&](std::string_view key, ValueRef value, std::size_t) {
        const bool text = value.kind() == Kind::string;
        if (key == "type") {
            ++tags;
            tag_is_text = text;
            if (text) out.type = std::string(value.string());
        } else if (key == "mimeType" && text) {
            out.mimeType = std::string(value.string());
        } else if (key == "uri" && text) {
            out.uri = std::string(value.string());
        }
        return true;
    });
    // A missing, repeated or non-text tag is the tagged reader's to report.
    if (tags != 1 || !tag_is_text || is_known_content_kind(out.type)) return std::nullopt;
    return out;
}

}  // namespace

// Tries the unknown kinds first; whatever other_content declines, be it a known kind or a
// malformed tag, goes to the tagged reader, which reports failures through `c`. `out` is assigned
// only on success.
bool Codec<core::mcp::ToolContent>::read(ValueRef v, core::mcp::ToolContent& out, ReadContext& c) {
    if (std::optional<core::mcp::OtherContent> other = other_content(v)) {
        out = std::move(*other);
        return true;
    }
    core::mcp::KnownToolContent known;
    if (!read_value(v, known, c)) return false;
    // The alternative held by `known` is moved across on its own, because the two types are
    // distinct variants that share these alternatives.
    std::visit([&](auto& item) { out = std::move(item); }, static_cast<core::mcp::KnownToolContent::variant&>(known));
    return true;
}

// The counterpart of read: an OtherContent is written from its own fields, so members dropped
// while reading do not come back, while a known item is wrapped in KnownToolContent again so that
// it goes out in the tagged form.
void Codec<core::mcp::ToolContent>::write(Writer& w, const core::mcp::ToolContent& v) {
    std::visit(
        [&]<class Item>(const Item& item) {
            if constexpr (std::is_same_v<Item, core::mcp::OtherContent>) {
                write_value(w, item);
            } else {
                write_value(w, core::mcp::KnownToolContent(item));
            }
        },
        static_cast<const core::mcp::ToolContent::variant&>(v));
}

}  // namespace zelvor::base::json
