// MCP servers added to a live session, against servers built with the official SDK.
#include <algorithm>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "core/error/code_error.h"
#include "core_controls/test_session.h"
#include "core_mcp/mcp_fixture.h"
#include "support/temp_tree.h"

namespace zelvor::core::controls {
namespace {

using test::run;
using test::TestSession;

// Reads the registry anew on each call, so it shows what is registered at that moment. The sorting
// lets callers compare two results directly and use binary_search on them.
std::vector<std::string> tool_names_with_prefix(const TestSession& session, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& d : session.tool_executor()->registry()->definitions()) {
        if (d.name.starts_with(prefix)) out.push_back(d.name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Adding a server connects it, registers its tools as mcp__, server name, __, tool name, and
// returns how many there are. The test follows one server through registration, log event, tool
// call, status and replacement.
TEST(McpControls, AddedServerToolsBecomeSessionTools) {
    testing::TempTree tree;
    TestSession session(tree.root());
    SessionExtensionRuntime extensions = SessionExtensionRuntime::from_session(session);
    EXPECT_TRUE(run(extensions.mcp_status()).empty());

    // Has to exist before the server is added, or the event checked below would be missed.
    base::log::CaptureSink logs;
    auto added = run(extensions.add_mcp_server(testing::sdk_stdio_entry("fx")));
    ASSERT_TRUE(added) << added.error().chain();
    std::vector<std::string> names = tool_names_with_prefix(session, "mcp__fx__");
    EXPECT_EQ(*added, names.size());
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "mcp__fx__echo"));
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "mcp__fx__add"));

    // Guards the checks inside the loop: without it they would pass unrun if no event had the
    // expected message.
    bool logged = false;
    for (const auto& e : logs.events()) {
        if (e.message != "MCP server added to live session") continue;
        logged = true;
        EXPECT_EQ(e.target, "zelvor_code_core::agent_api::session_extensions");
        EXPECT_EQ(std::get<std::string>(*e.field("server")), "fx");
        // std::get throws when the field holds another type, so this pins the stored type as well
        // as the number.
        EXPECT_EQ(std::get<std::uint64_t>(*e.field("tools")), *added);
    }
    EXPECT_TRUE(logged);

    // The new tools run through the session's executor and reach the server.
    auto echoed = run(DirectToolRuntime::from_session(session).tool("mcp__fx__echo", {{"text", "hi there"}}));
    ASSERT_TRUE(echoed) << echoed.error().chain();
    EXPECT_EQ(echoed->exit_code, 0);
    EXPECT_EQ(echoed->output, "hi there");

    auto status = run(extensions.mcp_status());
    ASSERT_EQ(status.size(), 1u);
    EXPECT_TRUE(status.at("fx").connected);
    EXPECT_TRUE(status.at("fx").enabled);
    EXPECT_EQ(status.at("fx").tool_count, *added);
    EXPECT_FALSE(status.at("fx").error);

    // Added again under the same name: replaced, the same tool names registered once.
    auto again = run(extensions.add_mcp_server(testing::sdk_stdio_entry("fx")));
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(*again, *added);
    // Equal to the list from the first add, so the second add neither duplicated a name nor lost a
    // tool.
    EXPECT_EQ(tool_names_with_prefix(session, "mcp__fx__"), names);
}

// Having no tools is not a failure: the add succeeds with 0 and still logs the event.
TEST(McpControls, ServerWithoutToolsAddsNothing) {
    testing::TempTree tree;
    TestSession session(tree.root());
    auto entry = testing::stdio_entry(
        "empty", {"-c", "from mcp.server.mcpserver import MCPServer\nMCPServer('empty').run('stdio')"});
    base::log::CaptureSink logs;
    auto added = run(SessionExtensionRuntime::from_session(session).add_mcp_server(entry));
    ASSERT_TRUE(added) << added.error().chain();
    EXPECT_EQ(*added, 0u);
    // The prefix leaves out the server name, so a tool registered under an unexpected server would
    // be caught too.
    EXPECT_TRUE(tool_names_with_prefix(session, "mcp__").empty());
    bool logged = false;
    for (const auto& e : logs.events()) logged |= e.message == "MCP server added to live session";
    EXPECT_TRUE(logged);
}

// A failed add returns an error but leaves the server registered, so mcp_status() can still tell
// why it is unusable. The error returned and the one listed must agree.
TEST(McpControls, FailedAndDisabledServersStayListedWithTheirErrors) {
    struct Case {
        const char* label;
        mcp::McpServerConfig entry;
        // An empty prefix matches whatever follows, so for the server that exits only the fixed
        // opening of the message is checked.
        std::string error_prefix;  // of the connection error
    };
    mcp::McpServerConfig disabled = testing::sdk_stdio_entry("off");
    disabled.enabled = false;
    const Case cases[] = {
        // A server that dies at once fails the handshake as soon as its output closes.
        {"server exits at start", testing::stdio_entry("gone", {"/nonexistent/server.py"}, 60), ""},
        {"disabled", disabled, "MCP server is disabled: off"},
    };
    testing::TempTree tree;
    TestSession session(tree.root());
    // A server registered before any of these, by someone else sharing the manager.
    run(session.manager->register_server(testing::sdk_stdio_entry("other")));
    SessionExtensionRuntime extensions = SessionExtensionRuntime::from_session(session);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto added = run(extensions.add_mcp_server(c.entry));
        ASSERT_FALSE(added);
        CodeError error = CodeError::from_error(added.error());
        EXPECT_EQ(error.kind(), CodeErrorKind::tool);
        // The server's name takes the place of the tool name in the error, which is why
        // to_string() puts it between "Tool error: " and the message.
        EXPECT_EQ(error.tool_name(), c.entry.name);
        EXPECT_TRUE(error.message().starts_with("Failed to connect MCP server: " + c.error_prefix)) << error.message();
        EXPECT_TRUE(error.to_string().starts_with("Tool error: " + c.entry.name + ": Failed to connect MCP server: "));

        auto status = run(extensions.mcp_status());
        // at() throws for an absent key, so this line also proves that the failed server is
        // listed. The reference points into status, which must outlive it.
        const mcp::McpServerStatus& entry = status.at(c.entry.name);
        EXPECT_FALSE(entry.connected);
        EXPECT_EQ(entry.enabled, c.entry.enabled);
        EXPECT_EQ(entry.tool_count, 0u);
        ASSERT_TRUE(entry.error);
        // The status holds the bare cause and the add puts its own words before it. For "off" the
        // status text starts with "MCP server is disabled: off", and the returned message has
        // "Failed to connect MCP server: " in front of that.
        EXPECT_EQ("Failed to connect MCP server: " + *entry.error, error.message());
    }
    EXPECT_TRUE(tool_names_with_prefix(session, "mcp__").empty());
    auto status = run(extensions.mcp_status());
    // Three entries: "gone", "off" and "other". The last was registered but not connected, so it
    // is listed as unconnected and without an error.
    EXPECT_EQ(status.size(), 3u);
    EXPECT_FALSE(status.at("other").connected);
    EXPECT_FALSE(status.at("other").error);
}

// Removal takes away the server's tools and its connection but keeps its entry in the status list.
// It must go by server and not by name prefix, since one server's name can begin with another's.
TEST(McpControls, RemovedServerLeavesItsToolsAndStaysListed) {
    testing::TempTree tree;
    TestSession session(tree.root());
    SessionExtensionRuntime extensions = SessionExtensionRuntime::from_session(session);
    // "fx__b"'s tools begin with "mcp__fx__" too; removing "fx" must leave them.
    for (const char* name : {"fx", "fx__b"}) {
        auto added = run(extensions.add_mcp_server(testing::sdk_stdio_entry(name)));
        ASSERT_TRUE(added) << added.error().chain();
    }
    const std::vector<std::string> other = tool_names_with_prefix(session, "mcp__fx__b__");
    // Two empty lists would compare equal below and prove nothing, so there must be tools to lose.
    ASSERT_FALSE(other.empty());

    base::log::CaptureSink logs;
    auto removed = run(extensions.remove_mcp_server("fx"));
    ASSERT_TRUE(removed) << removed.error().chain();
    // This prefix matches the tools of both servers. Equality with the list taken earlier means
    // that all tools of "fx" are gone and all tools of "fx__b" remain.
    EXPECT_EQ(tool_names_with_prefix(session, "mcp__fx__"), other);

    bool logged = false;
    for (const auto& e : logs.events()) {
        if (e.message != "MCP server removed from live session") continue;
        logged = true;
        EXPECT_EQ(e.target, "zelvor_code_core::agent_api::session_extensions");
        EXPECT_EQ(std::get<std::string>(*e.field("server")), "fx");
        EXPECT_EQ(std::get<std::string>(*e.field("session_id")), session.session_id());
    }
    EXPECT_TRUE(logged);

    auto status = run(extensions.mcp_status());
    ASSERT_EQ(status.size(), 2u);
    EXPECT_FALSE(status.at("fx").connected);
    EXPECT_EQ(status.at("fx").tool_count, 0u);
    // A removal on request leaves no error behind, unlike a failed connection, so the two can be
    // told apart in the status.
    EXPECT_FALSE(status.at("fx").error);
    EXPECT_TRUE(status.at("fx__b").connected);
    // The other server still answers through its tools.
    auto echoed = run(DirectToolRuntime::from_session(session).tool("mcp__fx__b__echo", {{"text", "still here"}}));
    ASSERT_TRUE(echoed) << echoed.error().chain();
    EXPECT_EQ(echoed->output, "still here");

    // Removing again, or a name never added, changes nothing and is no error.
    for (const char* name : {"fx", "never-added"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(run(extensions.remove_mcp_server(name)));
    }
    // Still two entries: removing the unknown name did not create one, and the second removal of
    // "fx" did not drop its own.
    EXPECT_EQ(run(extensions.mcp_status()).size(), 2u);
    EXPECT_EQ(tool_names_with_prefix(session, "mcp__fx__"), other);
}

}  // namespace
}  // namespace zelvor::core::controls
