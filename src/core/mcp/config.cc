/*
 * Turns one JSON server entry into an McpServerConfig. McpServerConfig::deserialize takes the
 * known keys out of the object one by one: transport and name must be usable, while the other
 * top-level settings fall back to defaults when absent or badly typed. read_transport handles the
 * two ways to write a transport, a plain text with its settings beside it or a tagged object that
 * holds its own. The Spec structs describe the object forms to the JSON reader, and their values
 * are then moved into the public config types.
 */
#include "core/mcp/config.h"

#include <utility>

#include "base/json/json.h"

namespace zelvor::core::mcp {
namespace {

namespace json = base::json;

base::Error missing_field(std::string_view name) { return base::Error(fmt::format("missing field `{}`", name)); }

base::Error unknown_transport(std::string_view found) {
    return base::Error(fmt::format("unknown variant `{}`, expected one of `stdio`, `http`, `streamable-http`", found));
}

// Takes `key` out of the object; nullopt when absent.
std::optional<nlohmann::json> take(nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // The value is moved out before the erase, which invalidates the iterator.
    nlohmann::json out = std::move(*it);
    object.erase(it);
    return out;
}

// All or nothing: one item that is not a string empties the whole list, so ["a", 1] gives no
// strings rather than "a" alone. An absent value or one that is not an array gives an empty list
// too.
std::vector<std::string> lenient_strings(const std::optional<nlohmann::json>& v) {
    std::vector<std::string> out;
    if (!v || !v->is_array()) return out;
    for (const auto& item : *v) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Follows the rule of lenient_strings: {"A": "x", "B": 2} gives an empty map, not one with just A.
std::map<std::string, std::string> lenient_map(const std::optional<nlohmann::json>& v) {
    std::map<std::string, std::string> out;
    if (!v || !v->is_object()) return out;
    for (const auto& [key, item] : v->items()) {
        if (!item.is_string()) return {};
        out.emplace(key, item.get<std::string>());
    }
    return out;
}

// The object form of a transport, read by the JSON reader so its type errors are the usual ones.
struct StdioSpec {
    std::string command;
    std::vector<std::string> args;
    static constexpr std::string_view json_name = "Stdio";
    static constexpr auto fields =
        json::fields(json::required("command", &StdioSpec::command), json::with_default("args", &StdioSpec::args));
};
struct HttpSpec {
    std::string url;
    std::map<std::string, std::string> headers;
    static constexpr std::string_view json_name = "Http";
    static constexpr auto fields =
        json::fields(json::required("url", &HttpSpec::url), json::with_default("headers", &HttpSpec::headers));
};
struct StreamableSpec {
    std::string url;
    std::map<std::string, std::string> headers;
    static constexpr std::string_view json_name = "StreamableHttp";
    static constexpr auto fields =
        json::fields(json::required("url", &StreamableSpec::url), json::with_default("headers", &StreamableSpec::headers));
};
// The order of the alternatives matters: read_transport switches on the index, taking 0 as stdio,
// 1 as http and the rest as streamable-http. Keep this list, the tags and that switch in step.
struct TransportSpec : std::variant<StdioSpec, HttpSpec, StreamableSpec> {
    using variant::variant;
    static constexpr std::string_view json_name = "McpTransportConfig";
    static constexpr auto variants = json::tagged("type", json::tag("stdio", "Stdio"), json::tag("http", "Http"),
                                                  json::tag("streamable-http", "StreamableHttp"));
};

// An object without one of the four required fields does not parse, and read_oauth then treats the
// whole block as absent.
struct OAuthSpec {
    std::string auth_url;
    std::string token_url;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::vector<std::string> scopes;
    std::string redirect_uri;
    std::optional<std::string> access_token;
    static constexpr std::string_view json_name = "OAuthConfig";
    static constexpr auto fields = json::fields(
        json::required("auth_url", &OAuthSpec::auth_url), json::required("token_url", &OAuthSpec::token_url),
        json::required("client_id", &OAuthSpec::client_id), json::optional("client_secret", &OAuthSpec::client_secret),
        json::with_default("scopes", &OAuthSpec::scopes), json::required("redirect_uri", &OAuthSpec::redirect_uri),
        json::optional("access_token", &OAuthSpec::access_token));
};

// With a text transport, the settings come from the entry around it, as in {"transport": "stdio",
// "command": "run", "args": ["x"]}, and are removed from that entry. With an object transport, the
// entry is left untouched and command or url must be inside the object.
base::Result<McpTransportConfig> read_transport(nlohmann::json& entry, nlohmann::json transport) {
    McpTransportConfig out;
    if (transport.is_string()) {
        const std::string kind = transport.get<std::string>();
        if (kind == "stdio") {
            std::optional<nlohmann::json> command = take(entry, "command");
            // The command is the one stdio setting that can fail. A wrong type is reported as a
            // missing field, while bad args just become an empty list.
            if (!command || !command->is_string()) return missing_field("command");
            std::optional<nlohmann::json> args = take(entry, "args");
            out.kind = McpTransportConfig::Stdio{command->get<std::string>(), lenient_strings(args)};
            return out;
        }
        // The text form also takes the underscore spelling, which the tags of the object form do
        // not list.
        if (kind == "http" || kind == "streamable-http" || kind == "streamable_http") {
            std::optional<nlohmann::json> url = take(entry, "url");
            if (!url || !url->is_string()) return missing_field("url");
            std::optional<nlohmann::json> headers = take(entry, "headers");
            if (kind == "http") {
                out.kind = McpTransportConfig::Http{url->get<std::string>(), lenient_map(headers)};
            } else {
                out.kind = McpTransportConfig::StreamableHttp{url->get<std::string>(), lenient_map(headers)};
            }
            return out;
        }
        return unknown_transport(kind);
    }
    if (transport.is_object()) {
        base::Result<TransportSpec> spec = json::from_value<TransportSpec>(transport);
        if (!spec) return std::move(spec).error();
        switch (spec->index()) {
            case 0: {
                auto& s = std::get<0>(*spec);
                out.kind = McpTransportConfig::Stdio{std::move(s.command), std::move(s.args)};
                break;
            }
            case 1: {
                auto& s = std::get<1>(*spec);
                out.kind = McpTransportConfig::Http{std::move(s.url), std::move(s.headers)};
                break;
            }
            default: {
                auto& s = std::get<2>(*spec);
                out.kind = McpTransportConfig::StreamableHttp{std::move(s.url), std::move(s.headers)};
                break;
            }
        }
        return out;
    }
    return base::Error("transport must be a string or object");
}

// An unreadable block gives nullopt instead of an error, so the server entry still loads, without
// OAuth settings.
std::optional<OAuthConfig> read_oauth(const nlohmann::json& value) {
    base::Result<OAuthSpec> spec = json::from_value<OAuthSpec>(value);
    if (!spec) return std::nullopt;
    return OAuthConfig{std::move(spec->auth_url),     std::move(spec->token_url), std::move(spec->client_id),
                       std::move(spec->client_secret), std::move(spec->scopes),   std::move(spec->redirect_uri),
                       std::move(spec->access_token)};
}

// Absent, fractional, text and negative values give the default: "30", 2.5 and -5 all become 60,
// while 0 is kept as 0.
std::uint64_t read_timeout(const std::optional<nlohmann::json>& v) {
    if (!v || !v->is_number_integer()) return kDefaultToolTimeoutSecs;
    // is_number_integer is true for signed and unsigned numbers alike. Unsigned ones are read
    // first, so that values above the int64 maximum keep their size.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    std::int64_t n = v->get<std::int64_t>();
    return n < 0 ? kDefaultToolTimeoutSecs : static_cast<std::uint64_t>(n);
}

}  // namespace

base::Result<McpServerConfig> McpServerConfig::deserialize(nlohmann::json value) {
    if (!value.is_object()) {
        return base::Error(fmt::format("invalid type: {}, expected a map", json::describe(json::ValueRef(value))));
    }
    McpServerConfig out;
    std::optional<nlohmann::json> transport = take(value, "transport");
    // An explicit null counts as present here and fails later in read_transport with its own text.
    // Transport is read before name, so an entry lacking both reports the transport.
    if (!transport) return missing_field("transport");
    out.transport = ZV_TRY(read_transport(value, std::move(*transport)));

    std::optional<nlohmann::json> name = take(value, "name");
    if (!name || !name->is_string()) return missing_field("name");
    out.name = name->get<std::string>();

    std::optional<nlohmann::json> enabled = take(value, "enabled");
    // Just a real boolean can switch a server off; the text "false" leaves it enabled.
    out.enabled = enabled && enabled->is_boolean() ? enabled->get<bool>() : true;

    out.env = lenient_map(take(value, "env"));

    if (std::optional<nlohmann::json> oauth = take(value, "oauth")) out.oauth = read_oauth(*oauth);

    std::optional<nlohmann::json> timeout = take(value, "tool_timeout_secs");
    // The second spelling is looked up when the first key is absent, not when its value is bad:
    // "x" under the first and 30 under the second give 60.
    if (!timeout) timeout = take(value, "toolTimeoutSecs");
    out.tool_timeout_secs = read_timeout(timeout);
    return out;
}

}  // namespace zelvor::core::mcp
