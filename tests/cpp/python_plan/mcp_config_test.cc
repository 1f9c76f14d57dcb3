// MCP server entries as the Session's add methods build them: parameters and dicts.
#include <gtest/gtest.h>

#include "python/plan/mcp_config.h"

namespace zelvor::python::plan {
namespace {

namespace mcp = core::mcp;
using nlohmann::json;

// Builds MCP server configurations by two routes, a struct of parameters and a JSON object, and
// checks each against tables of cases. Both routes end in the same configuration, with the
// transport as a variant and the time-out in whole seconds, yet they round differently:
// milliseconds go down for parameters and up for objects. The object route also accepts several
// names for the time-out and several spellings of streamable-http. Refusals in the tables are
// compared word for word.
TEST(McpServerFromParams, TransportDecidesWhatIsRequiredAndUsed) {
    struct Case {
        const char* label;
        McpServerParams params;
        std::optional<std::string> refusal;
        int kind = 0;  // variant index when accepted
    };
    const Case cases[] = {
        {"unknown transport is reported before a missing setting", {"s", "ftp"},
         "Unknown transport 'ftp'. Use 'stdio', 'http', or 'streamable-http'"},
        {"names compare exactly", {"s", "HTTP", std::nullopt, std::nullopt, "http://x"},
         "Unknown transport 'HTTP'. Use 'stdio', 'http', or 'streamable-http'"},
        {"stdio needs a command", {"s", "stdio", std::nullopt, std::nullopt, "http://x"},
         "'command' is required for stdio transport"},
        {"http needs a url", {"s", "http", "cmd"}, "'url' is required for http transport"},
        {"streamable-http needs a url", {"s", "streamable-http"}, "'url' is required for streamable-http transport"},
        {"the underscore spelling too", {"s", "streamable_http"}, "'url' is required for streamable-http transport"},
        {"stdio", {"s", "stdio", "cmd", std::vector<std::string>{"-v"}, "http://ignored", std::map<std::string, std::string>{{"h", "v"}}},
         std::nullopt, 0},
        {"http", {"s", "http", "ignored", std::nullopt, "http://x"}, std::nullopt, 1},
        {"streamable_http", {"s", "streamable_http", std::nullopt, std::nullopt, "http://x"}, std::nullopt, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto config = mcp_server_from_params(c.params);
        if (c.refusal) {
            ASSERT_FALSE(config);
            EXPECT_EQ(config.error().message(), *c.refusal);
            continue;
        }
        ASSERT_TRUE(config) << config.error().chain();
        EXPECT_EQ(config->name, "s");
        EXPECT_TRUE(config->enabled);
        EXPECT_FALSE(config->oauth);
        // The numbers follow the order of the variant's alternatives, stdio 0, http 1 and
        // streamable-http 2, so reordering those breaks this check.
        ASSERT_EQ(static_cast<int>(config->transport.kind.index()), c.kind);
        if (auto* stdio = std::get_if<mcp::McpTransportConfig::Stdio>(&config->transport.kind)) {
            EXPECT_EQ(stdio->command, "cmd");
            EXPECT_EQ(stdio->args, std::vector<std::string>{"-v"});
        } else if (auto* http = std::get_if<mcp::McpTransportConfig::Http>(&config->transport.kind)) {
            EXPECT_EQ(http->url, "http://x");
            EXPECT_TRUE(http->headers.empty());
        }
    }
}

// 1999 ms gives 1 second by parameters and 2 by dict. Neither route goes below 1 second, even for
// 0, and an absent time-out means 60.
TEST(McpServerTimeouts, ParametersRoundDownDictsRoundUp) {
    struct Case {
        std::optional<std::uint64_t> ms;
        std::uint64_t from_params;
        std::uint64_t from_dict;
    };
    // The last row rules out overflow: UINT64_MAX leaves a remainder of 615 ms, so the dict route
    // adds one second. Rounding up by adding 999 first would wrap round to 998 and end in a tiny
    // time-out.
    const Case cases[] = {
        {std::nullopt, 60, 60}, {0, 1, 1}, {1, 1, 1}, {500, 1, 1}, {1000, 1, 1}, {1001, 1, 2},
        {1500, 1, 2}, {1999, 1, 2}, {2500, 2, 3}, {30000, 30, 30}, {UINT64_MAX, UINT64_MAX / 1000, UINT64_MAX / 1000 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms ? std::to_string(*c.ms) : "none");
        McpServerParams params{"s", "stdio", "cmd"};
        params.timeout_ms = c.ms;
        auto from_params = mcp_server_from_params(params);
        ASSERT_TRUE(from_params);
        EXPECT_EQ(from_params->tool_timeout_secs, c.from_params);

        json entry = {{"name", "s"}, {"transport", "stdio"}, {"command", "cmd"}};
        // Without a time-out the key is left out, not set to null.
        if (c.ms) entry["timeout_ms"] = *c.ms;
        auto from_dict = mcp_server_from_json(entry);
        ASSERT_TRUE(from_dict) << from_dict.error().chain();
        EXPECT_EQ(from_dict->tool_timeout_secs, c.from_dict);
    }
}

TEST(McpServerFromJson, AliasesSpellingsAndRefusals) {
    const json base = {{"name", "s"}, {"transport", "stdio"}, {"command", "cmd"}};
    // Works on a copy of base, so no case sees another's keys; update replaces a key that is
    // already there.
    auto with = [&](json extra) {
        json out = base;
        out.update(extra);
        return out;
    };
    struct Case {
        const char* label;
        json entry;
        std::variant<std::uint64_t, std::string> expected;  // time-out seconds, or the refusal
    };
    // Seconds win over milliseconds, and tool_timeout_secs over toolTimeoutSecs. Among the
    // millisecond names timeoutMs comes before tool_timeout_ms, so 3000 and 9000 give 3. The first
    // one present is final: timeoutMs -1 is refused although toolTimeoutMs 5 would do. The JSON
    // type counts, not the value, so 1500.0 is refused. Time-out faults lack the prefix that a
    // missing field or a bad transport gets.
    const Case cases[] = {
        {"an explicit toolTimeoutSecs wins", with({{"timeout_ms", 30000}, {"toolTimeoutSecs", 5}}), 5u},
        {"tool_timeout_secs beats everything", with({{"tool_timeout_secs", 7}, {"toolTimeoutSecs", 5}, {"timeoutMs", 1}}), 7u},
        {"timeoutMs alone", with({{"timeoutMs", 2000}}), 2u},
        {"toolTimeoutMs alone", with({{"toolTimeoutMs", 4001}}), 5u},
        // Only the first alias is taken: the later one stays in the object, where nothing reads it.
        {"first alias present wins", with({{"tool_timeout_ms", 9000}, {"timeoutMs", 3000}}), 3u},
        {"negative", with({{"timeout_ms", -5}}), "timeout_ms must be an integer"},
        {"fraction", with({{"timeout_ms", 1.5}}), "timeout_ms must be an integer"},
        {"whole float", with({{"timeout_ms", 1500.0}}), "timeout_ms must be an integer"},
        {"text", with({{"timeout_ms", "30"}}), "timeout_ms must be an integer"},
        {"bool", with({{"toolTimeoutMs", true}}), "toolTimeoutMs must be an integer"},
        {"a bad first alias is refused though a later one is fine", with({{"timeoutMs", -1}, {"toolTimeoutMs", 5}}),
         "timeoutMs must be an integer"},
        {"not an object", json::array({1}), "MCP server config must be a dict"},
        {"no transport", json{{"name", "s"}}, "Invalid MCP server config: missing field `transport`"},
        {"no name", json{{"transport", "stdio"}, {"command", "c"}}, "Invalid MCP server config: missing field `name`"},
        {"transport of another type", json{{"name", "s"}, {"transport", 3}},
         "Invalid MCP server config: transport must be a string or object"},
        {"unknown transport text", json{{"name", "s"}, {"transport", "ftp"}},
         "Invalid MCP server config: unknown variant `ftp`, expected one of `stdio`, `http`, `streamable-http`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto config = mcp_server_from_json(c.entry);
        // The alternative held in expected picks the branch: text means a refusal with that
        // message, a number means acceptance with that time-out.
        if (const auto* refusal = std::get_if<std::string>(&c.expected)) {
            ASSERT_FALSE(config);
            EXPECT_EQ(config.error().message(), *refusal);
        } else {
            ASSERT_TRUE(config) << config.error().chain();
            EXPECT_EQ(config->tool_timeout_secs, std::get<std::uint64_t>(c.expected));
        }
    }
}

// Both spellings must work in both places: as plain transport text with the url beside it, and as
// the type inside a transport object.
TEST(McpServerFromJson, StreamableSpellingsReadAsStreamableHttp) {
    const json entries[] = {
        {{"name", "s"}, {"transport", "streamableHttp"}, {"url", "http://127.0.0.1:1/mcp"}},
        {{"name", "s"}, {"transport", "streamable_http"}, {"url", "http://127.0.0.1:1/mcp"}},
        {{"name", "s"}, {"transport", {{"type", "streamableHttp"}, {"url", "http://127.0.0.1:1/mcp"}}}},
        {{"name", "s"}, {"transport", {{"type", "streamable_http"}, {"url", "http://127.0.0.1:1/mcp"}}}},
    };
    for (const json& entry : entries) {
        SCOPED_TRACE(entry.dump());
        auto config = mcp_server_from_json(entry);
        ASSERT_TRUE(config) << config.error().chain();
        auto* streamable = std::get_if<mcp::McpTransportConfig::StreamableHttp>(&config->transport.kind);
        ASSERT_NE(streamable, nullptr);
        EXPECT_EQ(streamable->url, "http://127.0.0.1:1/mcp");
    }
    // Other spellings are the reader's to refuse.
    auto camel_http = mcp_server_from_json({{"name", "s"}, {"transport", {{"type", "Http"}, {"url", "u"}}}});
    // The capital H is enough for a refusal; the leniency shown to streamable-http does not extend
    // to http.
    EXPECT_FALSE(camel_http);
}

}  // namespace
}  // namespace zelvor::python::plan
