// Server names with "__", tool routing and withdrawal of exactly one server's tools.
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "core/mcp/manager.h"
#include "core/mcp/tool_wrapper.h"
#include "core/tools/registry.h"
#include "core_mcp/mcp_fixture.h"

namespace zelvor::core::mcp {
namespace {

using testing::run;

// The name must start with "mcp__", and the rest is split at its first "__", so "mcp__a__b__c"
// gives server a and tool b__c. Either part may be empty. The two error texts differ by step: one
// for a missing prefix, the other for a missing second separator.
TEST(McpToolNames, ParseTable) {
    struct Case {
        const char* full;
        const char* server;  // nullptr: an error with `error`
        const char* tool;
        const char* error;
    };
    const Case cases[] = {
        {"mcp__fs__read_file", "fs", "read_file", nullptr},
        {"mcp__a__b__c", "a", "b__c", nullptr},
        {"mcp____x", "", "x", nullptr},
        {"mcp__fs__", "fs", "", nullptr},
        {"mcp__fs", nullptr, nullptr, "Invalid MCP tool name format: mcp__fs"},
        {"mcp__", nullptr, nullptr, "Invalid MCP tool name format: mcp__"},
        {"mcp_fs__x", nullptr, nullptr, "Invalid MCP tool name: mcp_fs__x"},
        {"mcp", nullptr, nullptr, "Invalid MCP tool name: mcp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.full);
        auto parsed = McpManager::parse_tool_name(c.full);
        if (c.server == nullptr) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message(), c.error);
        } else {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->first, c.server);
            EXPECT_EQ(parsed->second, c.tool);
        }
    }
}

// The full name "mcp__a__b__echo" can mean tool echo of server a__b or tool b__echo of server a.
// Both servers are connected, so a wrapper that found its server by splitting the name would reach
// the wrong one.
TEST(McpRouting, WrappersReachServersWhoseNamesContainDoubleUnderscores) {
    auto manager = std::make_shared<McpManager>();
    run(manager->register_server(testing::raw_stdio_entry("a__b")));
    run(manager->register_server(testing::raw_stdio_entry("a")));
    // run throws only when the runtime itself fails; a failed connection comes back as the
    // manager's own result and has to be asserted here.
    ASSERT_TRUE(run(manager->connect("a__b")));
    ASSERT_TRUE(run(manager->connect("a")));

    auto registry = std::make_shared<tools::ToolRegistry>(std::filesystem::temp_directory_path(), 10, 1 << 20);
    for (const char* server : {"a__b", "a"}) {
        // Each wrapper is given its server's name apart from the full tool name, which is what
        // lets its call go to the right server.
        for (auto& tool : create_mcp_tools(server, run(manager->get_server_tools(server)), manager)) {
            registry->register_tool(std::move(tool));
        }
    }
    auto echo = registry->get("mcp__a__b__echo");
    ASSERT_NE(echo, nullptr);
    auto out = run(echo->execute(nlohmann::json{{"text", "routed"}}, tools::ToolContext()));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->succeeded) << out->content;
    EXPECT_EQ(out->content, "routed");
    // Splitting the full name, as the manager's own call does, names server "a" and tool "b__echo".
    auto split = run(manager->call_tool("mcp__a__b__echo", nlohmann::json{{"text", "x"}}));
    EXPECT_TRUE(split);  // server "a" answers its unknown tool "b__echo" like any call of the fixture

    // Every tool of a__b also starts with "mcp__a__", so withdrawing by name prefix would take
    // those tools as well. The checks below make sure they stay until their own server is
    // withdrawn.
    unregister_server_tools(*registry, "a");
    EXPECT_EQ(registry->get("mcp__a__echo"), nullptr);
    EXPECT_NE(registry->get("mcp__a__b__echo"), nullptr);
    EXPECT_NE(registry->get("mcp__a__b__garbled"), nullptr);
    unregister_server_tools(*registry, "a__b");
    EXPECT_EQ(registry->get("mcp__a__b__echo"), nullptr);

    // A disconnected server's wrapper fails with the manager's text.
    ASSERT_TRUE(run(manager->disconnect("a__b")));
    // echo was fetched before the withdrawal and is still held, so it can run although the
    // registry no longer lists it. The failure comes back as a completed call with succeeded false
    // and the text in content, not as a failed result.
    auto gone = run(echo->execute(nlohmann::json{{"text", "x"}}, tools::ToolContext()));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->succeeded);
    EXPECT_EQ(gone->content, "MCP tool error: MCP server not connected: a__b");
}

TEST(McpManagerState, UnknownDisabledAndReplacedServers) {
    auto manager = std::make_shared<McpManager>();
    auto missing = run(manager->connect("ghost"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "MCP server not found: ghost");
    // A failed connect to an unregistered name must not leave a status entry behind.
    EXPECT_TRUE(run(manager->get_status()).empty());

    // The script path does not exist, but it does not matter: a disabled entry is turned down
    // before anything is started, and the error below is the one for that refusal.
    McpServerConfig off = testing::stdio_entry("off", {"/nonexistent/never-started"});
    off.enabled = false;
    run(manager->register_server(off));
    auto disabled = run(manager->connect("off"));
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().message(), "MCP server is disabled: off");
    auto status = run(manager->get_status());
    // Checked first because indexing status with a missing name would add an empty entry, and the
    // checks below would then look at defaults.
    ASSERT_EQ(status.count("off"), 1u);
    EXPECT_FALSE(status["off"].enabled);
    EXPECT_FALSE(status["off"].connected);
    // The refused connect is recorded, so the status repeats its error text.
    EXPECT_EQ(status["off"].error, "MCP server is disabled: off");

    // Disconnecting a name that was never registered or connected counts as success, so callers
    // need not check first.
    EXPECT_TRUE(run(manager->disconnect("never-connected")));
    // The call looks only for a live connection, so a disabled server is reported as not
    // connected, not as disabled.
    auto not_connected = run(manager->call_tool("mcp__off__x", std::nullopt));
    ASSERT_FALSE(not_connected);
    EXPECT_EQ(not_connected.error().message(), "MCP server not connected: off");

    run(manager->register_server(testing::raw_stdio_entry("raw")));
    ASSERT_TRUE(run(manager->connect("raw")));
    ASSERT_TRUE(run(manager->connect("raw")));  // replaces the client
    // Six tools are one server's set; if the second connect had added a client beside the first,
    // the count would be twelve.
    EXPECT_EQ(run(manager->get_all_tools()).size(), 6u);
    // The configurations are off and raw: reconnecting adds no entry, and a disabled server still
    // counts.
    EXPECT_EQ(run(manager->all_configs()).size(), 2u);
    ASSERT_TRUE(run(manager->disconnect("raw")));
    EXPECT_TRUE(run(manager->get_all_tools()).empty());
    ASSERT_TRUE(run(manager->connect("raw")));  // the entry stays: it connects again
}

}  // namespace
}  // namespace zelvor::core::mcp
