// Reading MCP server entries: both transport forms, lenient fallbacks and the failure texts.
#include <gtest/gtest.h>

#include "core/mcp/config.h"

namespace zelvor::core::mcp {
namespace {

using nlohmann::json;

// Each text has to be valid JSON, because json::parse runs before deserialize and the refusal must
// come from deserialize. The rows also pin which fault is named when there are several: `{}` lacks
// both name and transport, and the transport is reported.
TEST(McpServerConfig, FailureTable) {
    struct Case {
        const char* text;
        const char* error;
    };
    // In the string form a command of the wrong type counts as absent, so 5 gives a missing field,
    // while the object form reports the wrong type of `args` itself. Variant names are matched by
    // exact case.
    const Case cases[] = {
        {R"([1])", "invalid type: sequence, expected a map"},
        {R"({"name":"x"})", "missing field `transport`"},
        {R"({})", "missing field `transport`"},
        {R"({"name":"x","transport":5})", "transport must be a string or object"},
        {R"({"name":"x","transport":null})", "transport must be a string or object"},
        {R"({"name":"x","transport":["stdio"]})", "transport must be a string or object"},
        {R"({"name":"x","transport":"STDIO","command":"c"})",
         "unknown variant `STDIO`, expected one of `stdio`, `http`, `streamable-http`"},
        {R"({"name":"x","transport":{"type":"streamable_http","url":"u"}})",
         "unknown variant `streamable_http`, expected one of `stdio`, `http`, `streamable-http`"},
        {R"({"name":"x","transport":{"url":"u"}})", "missing field `type`"},
        {R"({"name":"x","transport":{"type":1}})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"name":"x","transport":"stdio","command":5})", "missing field `command`"},
        {R"({"name":"x","transport":"http"})", "missing field `url`"},
        {R"({"name":"x","transport":{"type":"stdio"}})", "missing field `command`"},
        {R"({"name":"x","transport":{"type":"stdio","command":"c","args":"a"}})",
         "invalid type: string \"a\", expected a sequence"},
        {R"({"transport":"stdio","command":"c"})", "missing field `name`"},
        {R"({"name":5,"transport":"stdio","command":"c"})", "missing field `name`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = McpServerConfig::deserialize(json::parse(c.text));
        // A row that is accepted ends the test here, since the next line reads an error that
        // exists only after a failed read.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), c.error);
    }
}

TEST(McpServerConfig, StringFormDefaultsAndFallbacks) {
    // In the string form the transport's own fields, here command and args, stand beside `name` at
    // the top level of the entry.
    auto stdio = McpServerConfig::deserialize(json::parse(R"({"name":"fs","transport":"stdio","command":"srv","args":["-a","b"]})"));
    ASSERT_TRUE(stdio);
    const auto& s = std::get<McpTransportConfig::Stdio>(stdio->transport.kind);
    EXPECT_EQ(s.command, "srv");
    EXPECT_EQ(s.args, (std::vector<std::string>{"-a", "b"}));
    EXPECT_TRUE(stdio->enabled);
    EXPECT_TRUE(stdio->env.empty());
    EXPECT_FALSE(stdio->oauth);
    EXPECT_EQ(stdio->tool_timeout_secs, 60u);

    // A single bad element empties the whole container: ["a",1] gives no args rather than "a"
    // alone, and B's number costs A its place in env. The string "false" is no boolean, so enabled
    // keeps its default of true.
    auto lenient = McpServerConfig::deserialize(json::parse(
        R"({"name":"fs","transport":"stdio","command":"srv","args":["a",1],"env":{"A":"1","B":2},"enabled":"false"})"));
    ASSERT_TRUE(lenient);
    EXPECT_TRUE(std::get<McpTransportConfig::Stdio>(lenient->transport.kind).args.empty());
    EXPECT_TRUE(lenient->env.empty());
    EXPECT_TRUE(lenient->enabled);

    auto http = McpServerConfig::deserialize(json::parse(R"({"name":"h","transport":"http","url":"u","headers":{"a":"1","b":2}})"));
    ASSERT_TRUE(http);
    EXPECT_TRUE(std::get<McpTransportConfig::Http>(http->transport.kind).headers.empty());

    // The underscore spelling is accepted here, in the string form; FailureTable shows the object
    // form refusing it.
    auto streamable = McpServerConfig::deserialize(json::parse(R"({"name":"s","transport":"streamable_http","url":"u","enabled":false})"));
    ASSERT_TRUE(streamable);
    EXPECT_TRUE(std::holds_alternative<McpTransportConfig::StreamableHttp>(streamable->transport.kind));
    EXPECT_FALSE(streamable->enabled);

    // With the object form the fields are read from inside `transport`: the outer command of the
    // wrong type does no harm, and neither does the unknown key x.
    auto object = McpServerConfig::deserialize(json::parse(
        R"({"name":"o","transport":{"type":"streamable-http","url":"u","headers":{"k":"v"},"x":[]},"command":5})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(std::get<McpTransportConfig::StreamableHttp>(object->transport.kind).headers.at("k"), "v");
}

TEST(McpServerConfig, TimeoutTable) {
    struct Case {
        const char* extra;
        std::uint64_t expected;
    };
    // Only a non-negative integer counts; a string, 30.0 or -30 falls back to 60. The snake_case
    // key wins by being present, even when unusable, so "x" beside a camelCase 30 gives 60. Zero
    // is kept as zero, and the largest 64-bit value survives unchanged.
    const Case cases[] = {
        {R"("tool_timeout_secs":30)", 30},      {R"("toolTimeoutSecs":30)", 30},
        {R"("tool_timeout_secs":"30")", 60},    {R"("tool_timeout_secs":30.0)", 60},
        {R"("tool_timeout_secs":-30)", 60},     {R"("tool_timeout_secs":"x","toolTimeoutSecs":30)", 60},
        {R"("tool_timeout_secs":0)", 0},        {R"("tool_timeout_secs":18446744073709551615)", 18446744073709551615u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        auto read = McpServerConfig::deserialize(
            json::parse(std::string(R"({"name":"n","transport":"stdio","command":"c",)") + c.extra + "}"));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->tool_timeout_secs, c.expected);
    }
}

TEST(McpServerConfig, OAuthForms) {
    // Splices raw JSON in as the oauth value. The entry itself must still be read when that value
    // is malformed; just its oauth member is then empty.
    auto with = [](const char* oauth) {
        auto read = McpServerConfig::deserialize(
            json::parse(std::string(R"({"name":"n","transport":"stdio","command":"c","oauth":)") + oauth + "}"));
        EXPECT_TRUE(read);
        return read->oauth;
    };
    auto object = with(R"({"auth_url":"a","token_url":"t","client_id":"c","client_secret":null,"redirect_uri":"r","x":1})");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->token_url, "t");
    EXPECT_FALSE(object->client_secret);
    EXPECT_TRUE(object->scopes.empty());
    EXPECT_FALSE(with(R"({"auth_url":"a","token_url":"t","client_id":"c"})"));  // no redirect_uri
    // The array form goes by position: auth_url, token_url, client_id, client_secret, scopes,
    // redirect_uri, access_token.
    auto array = with(R"(["a","t","c",null,["s1","s2"],"r",null])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->scopes, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_FALSE(array->access_token);
    // The array needs exactly seven elements: four, six and eight are refused. Even a trailing
    // null access_token has to be written out, though the object form above may omit it.
    for (const char* bad : {R"(["a","t","c",null])", R"(["a","t","c",null,[],"r"])", R"(["a","t","c",null,[],"r",null,1])",
                            R"([1,"t","c",null,[],"r",null])", R"("oauth")"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(with(bad));
    }
}

}  // namespace
}  // namespace zelvor::core::mcp
