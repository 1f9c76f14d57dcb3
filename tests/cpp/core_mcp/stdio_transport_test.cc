// The stdio transport against a hand-written server that produces what the SDK never does.
#include <chrono>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "core/mcp/client.h"
#include "core/mcp/stdio_transport.h"
#include "core/mcp/tool_wrapper.h"
#include "core_mcp/mcp_fixture.h"

namespace zelvor::core::mcp {
namespace {

using testing::run;

// The client is built over this same transport; the tests keep the concrete type as well, to reach
// the notifications and close() directly.
struct Connected {
    std::shared_ptr<StdioTransport> transport;
    std::shared_ptr<McpClient> client;
};

// Spawns the raw server, with the options placed after the script's path, and completes the
// handshake. It returns a value, so gtest's ASSERT macros cannot be used here; a failure is thrown
// instead and fails the test with the whole error chain as its text. The timeout goes to the
// transport and so bounds the handshake as well as the later calls.
Connected connect_raw(std::uint64_t timeout_secs, std::vector<std::string> options = {}) {
    std::vector<std::string> args{testing::kRawStdioServer};
    args.insert(args.end(), options.begin(), options.end());
    auto transport = StdioTransport::spawn_with_timeout("python3", std::move(args), {}, timeout_secs);
    if (!transport) throw std::runtime_error(transport.error().chain());
    auto client = std::make_shared<McpClient>("raw", *transport);
    auto init = run(client->initialize());
    if (!init) throw std::runtime_error(init.error().chain());
    return {*transport, client};
}

// Folds both outcomes into one string, so that one comparison checks either. The "error: " prefix
// marks a failed call; a result that arrives with isError set is rendered like any other.
std::string call(McpClient& client, const std::string& tool, nlohmann::json args = nlohmann::json::object()) {
    auto result = run(client.call_tool(tool, std::move(args)));
    if (!result) return "error: " + result.error().message();
    return tool_result_to_string(*result);
}

TEST(StdioTransport, HandshakeIdsAndPagedListing) {
    Connected c = connect_raw(20);
    EXPECT_TRUE(run(c.client->initialized()));
    auto caps = run(c.client->capabilities());
    ASSERT_TRUE(caps.tools);
    EXPECT_FALSE(caps.tools->listChanged);
    // The handshake does not fill the cache; list_tools does, so the size goes from 0 to 6.
    EXPECT_TRUE(run(c.client->get_cached_tools()).empty());
    auto tools = run(c.client->list_tools());
    ASSERT_TRUE(tools) << tools.error().chain();
    EXPECT_EQ(tools->size(), 6u);  // two pages
    EXPECT_EQ(run(c.client->get_cached_tools()).size(), 6u);
    EXPECT_EQ(call(*c.client, "echo", {{"text", "hi"}}), "hi");
}

// Every page of a paged tool list is read, in order; a server whose cursors never end is read up to
// the bound, and what it listed until then is kept.
TEST(StdioTransport, PagedToolListsAreReadToTheirEnd) {
    // Here tools is the number expected after all pages are joined, and bounded tells whether the
    // warning about the page limit must be logged.
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::size_t tools;
        bool bounded;
    };
    // The server has 6 tools of its own, so 994 extra ones make 1000, read as ten pages of 100.
    // The extra ones come last and count from t0, which makes t993 the final name.
    const Case cases[] = {
        {"a thousand tools, a hundred a page", {"--extra", "994", "--page", "100"}, 1000, false},
        {"one tool a page", {"--page", "1"}, 6, false},
        {"all on one page", {"--page", "50"}, 6, false},
        {"cursors without end", {"--endless"}, 6, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Declared before the connection, so it is already capturing when the server starts and is
        // destroyed after the client and transport.
        base::log::CaptureSink logs;
        Connected c = connect_raw(20, k.options);
        auto tools = run(c.client->list_tools());
        ASSERT_TRUE(tools) << tools.error().chain();
        ASSERT_EQ(tools->size(), k.tools);
        EXPECT_EQ(tools->front().name, "garbled");
        EXPECT_EQ(tools->back().name, k.tools == 1000 ? "t993" : "flood");
        // A page read twice in place of another could still give the right count; comparing the
        // number of distinct names rules that out.
        std::set<std::string> names;
        for (const McpTool& tool : *tools) names.insert(tool.name);
        EXPECT_EQ(names.size(), k.tools);
        EXPECT_EQ(run(c.client->get_cached_tools()).size(), k.tools);
        bool warned = false;
        for (const auto& e : logs.events()) {
            // The text holds both the bound of 256 pages and the 6 tools kept, so it can match in
            // the endless case alone. The other cases must stay without the warning.
            if (e.message == "MCP server 'raw' listed more than 256 pages of tools; keeping the first 6 tools") warned = true;
        }
        EXPECT_EQ(warned, k.bounded);
        EXPECT_EQ(call(*c.client, "echo", {{"text", "after the list"}}), "after the list");
    }
}

// The reply has to be found among lines that are not messages: such a line is logged as a warning
// and skipped, and the call still gets its answer.
TEST(StdioTransport, GarbageBlankLinesAndCrLfAroundTheReply) {
    base::log::CaptureSink logs;
    Connected c = connect_raw(20);
    rt::Receiver<McpNotification> notes = c.transport->notifications();
    EXPECT_EQ(call(*c.client, "garbled"), "survived");
    bool unknown_logged = false;
    for (const auto& e : logs.events()) {
        if (e.level == base::log::Level::warn && e.message == "Unknown MCP message: this is not json") unknown_logged = true;
    }
    EXPECT_TRUE(unknown_logged);
    // The progress notification among the garbage is a notification, not a response: it is queued.
    auto note = notes.try_recv();
    ASSERT_TRUE(note) << note.error().chain();
    EXPECT_EQ(*note, (McpNotification{McpNotification::Progress{"t", 1.0, std::nullopt}}));
    auto none = notes.try_recv();
    ASSERT_FALSE(none);
    // would_block means that the queue is empty but still open; a receiver whose channel has ended
    // reports closed instead.
    EXPECT_EQ(none.error().kind(), base::ErrorKind::would_block);
    EXPECT_EQ(call(*c.client, "echo", {{"text", "still fine"}}), "still fine");
}

TEST(StdioTransport, SilenceTimesOutAndALateReplyIsDropped) {
    Connected c = connect_raw(2);
    EXPECT_EQ(call(*c.client, "silent"), "error: MCP request timed out after 2s");
    // This reply comes after its request has been given up. The pause that follows lets it arrive
    // before the next call, which must then get its own answer and not the stale one.
    EXPECT_EQ(call(*c.client, "late"), "error: MCP request timed out after 2s");
    (void)rt::block_on(rt::sleep(std::chrono::milliseconds(1500)));
    EXPECT_EQ(call(*c.client, "echo", {{"text", "next"}}), "next");
}

// Zero is a real limit and does not mean waiting without end. It applies to requests, so the spawn
// still succeeds and the handshake is the first thing to fail.
TEST(StdioTransport, ZeroTimeoutFailsAtOnce) {
    auto transport = StdioTransport::spawn_with_timeout("python3", {testing::kRawStdioServer}, {}, 0);
    ASSERT_TRUE(transport);
    McpClient client("raw", *transport);
    auto init = run(client.initialize());
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().message(), "MCP request timed out after 0s");
}

TEST(StdioTransport, InvalidUtf8StopsTheReaderAndFailsWaitingRequests) {
    // A generous limit: with the reader gone no reply can come, so both calls must fail well before it.
    Connected c = connect_raw(60);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call(*c.client, "badutf8"), "error: Response channel closed");
    // The second call is made after the reader has stopped, and must fail in the same way instead
    // of waiting for its 60 s to run out.
    EXPECT_EQ(call(*c.client, "echo", {{"text", "x"}}), "error: Response channel closed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// The spawn succeeds because the interpreter does start. The end of the child's output is what
// fails the waiting handshake, so the error is the closed channel and not the 60 s time-out.
TEST(StdioTransport, AServerThatExitsAtOnceFailsTheHandshakeWithoutWaiting) {
    auto transport = StdioTransport::spawn_with_timeout("python3", {"-c", "pass"}, {}, 60);
    ASSERT_TRUE(transport);
    McpClient client("gone", *transport);
    auto started = std::chrono::steady_clock::now();
    auto init = run(client.initialize());
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().message(), "Response channel closed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// If a full queue made the reader wait, it would not get to the reply and the call would time out
// after 20 s.
TEST(StdioTransport, FloodOfNotificationsDoesNotHoldUpTheReply) {
    Connected c = connect_raw(20);
    rt::Receiver<McpNotification> notes = c.transport->notifications();
    EXPECT_EQ(call(*c.client, "flood"), "flooded");
    // Nobody reads them here: the queue holds what fits and the rest are dropped.
    std::size_t queued = 0;
    while (notes.try_recv()) ++queued;
    EXPECT_EQ(queued, kStdioQueueCapacity);
}

TEST(StdioTransport, CloseSpawnFailureAndSecondReceiver) {
    Connected c = connect_raw(20);
    auto second = c.transport->notifications();
    // The first call to notifications() hands out the real receiver; a later one gets a channel
    // that has already ended.
    auto third = c.transport->notifications();
    auto end = third.try_recv();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), base::ErrorKind::closed);
    EXPECT_TRUE(c.transport->is_connected());
    EXPECT_TRUE(run(c.transport->close()));
    // Closing twice is allowed, and the second close also reports success.
    EXPECT_TRUE(run(c.transport->close()));
    EXPECT_FALSE(c.transport->is_connected());
    auto after = run(c.client->list_tools());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "Transport not connected");
    // Notifications have no reply that could report a failure, so a closed transport must refuse
    // them at the send.
    auto note = run(c.transport->notify(JsonRpcNotification::make("x", std::nullopt)));
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().message(), "Transport not connected");

    auto missing = StdioTransport::spawn_with_timeout("/nonexistent/mcp-server", {"--a", "b\"c"}, {}, 5);
    ASSERT_FALSE(missing);
    // The arguments are shown as a quoted list with inner quotes escaped, so b"c appears as
    // "b\"c". The underlying spawn error is kept as the cause.
    EXPECT_EQ(missing.error().message(), R"(Failed to spawn MCP server: /nonexistent/mcp-server ["--a", "b\"c"])");
    EXPECT_TRUE(missing.error().cause());
}

// The inline child reads one line and answers with the variable's value, without any handshake, so
// the request goes straight to the transport.
TEST(StdioTransport, ChildGetsTheEntryEnvironment) {
    auto transport = StdioTransport::spawn_with_timeout(
        "python3", {"-c", "import os,sys; sys.stdin.readline(); print('{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"v\":\"' + os.environ['MCP_FIXTURE_VALUE'] + '\"}}', flush=True)"},
        {{"MCP_FIXTURE_VALUE", "from-entry"}}, 20);
    ASSERT_TRUE(transport);
    // The id must be 1, because the child's answer has that id written into it.
    auto reply = run((*transport)->request(JsonRpcRequest::make(1, "ping", std::nullopt)));
    ASSERT_TRUE(reply) << reply.error().chain();
    ASSERT_TRUE(reply->result);
    EXPECT_EQ((*reply->result)["v"], "from-entry");
}

}  // namespace
}  // namespace zelvor::core::mcp
