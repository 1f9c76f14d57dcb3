// The MCP client against real servers built with the official SDK, over all three transports.
#include <algorithm>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "core/mcp/http_sse_transport.h"
#include "core/mcp/manager.h"
#include "core/mcp/streamable_http_transport.h"
#include "core/mcp/tool_wrapper.h"
#include "core_mcp/mcp_fixture.h"

namespace zelvor::core::mcp {
namespace {

using testing::run;
using testing::http_entry;
using testing::SdkHttpServer;

std::vector<std::string> tool_names(const std::vector<McpTool>& tools) {
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t.name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string call_text(const std::shared_ptr<McpManager>& manager, const std::string& full_name, nlohmann::json args) {
    auto result = run(manager->call_tool(full_name, std::move(args)));
    if (!result) return "error: " + result.error().message();
    return tool_result_to_string(*result);
}

struct TransportCase {
    const char* label;
    // Builds the entry for server `name`; the server object lives in the test.
    std::function<McpServerConfig(const std::string&)> entry;
};

class SdkPeer : public ::testing::Test {
protected:
    // Each server starts when a test first asks for it (an interpreter loading the SDK costs seconds of
    // CPU) and lives until the suite ends.
    static SdkHttpServer* streamable() {
        if (!streamable_) streamable_ = new SdkHttpServer("streamable-http");
        return streamable_;
    }
    static SdkHttpServer* message() {
        if (!message_) message_ = new SdkHttpServer("message-http");
        return message_;
    }
    static SdkHttpServer* sse() {
        if (!sse_) sse_ = new SdkHttpServer("sse");
        return sse_;
    }
    static void TearDownTestSuite() {
        delete streamable_;
        delete message_;
        delete sse_;
        streamable_ = nullptr;
        message_ = nullptr;
        sse_ = nullptr;
    }
    static std::vector<TransportCase> cases() {
        return {
            {"stdio", [](const std::string& n) { return testing::sdk_stdio_entry(n); }},
            {"streamable-http", [](const std::string& n) { return http_entry(n, streamable()->url("/mcp/"), true); }},
            {"http", [](const std::string& n) { return http_entry(n, message()->url(), false); }},
            // The SDK's own SSE transport: the stream announces where to post, and carries the replies.
            {"sse", [](const std::string& n) { return http_entry(n, sse()->url(), false); }},
        };
    }
    static inline SdkHttpServer* streamable_ = nullptr;
    static inline SdkHttpServer* message_ = nullptr;
    static inline SdkHttpServer* sse_ = nullptr;
};

// The checks every transport must pass, one case per transport: ctest runs the cases side by side, and
// the time-outs they wait for overlap instead of adding up.
class SdkPeerTransport : public SdkPeer, public ::testing::WithParamInterface<std::string> {
protected:
    TransportCase transport() const {
        for (const TransportCase& c : cases()) {
            if (c.label == GetParam()) return c;
        }
        ADD_FAILURE() << "no transport " << GetParam();
        return cases().front();
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, SdkPeerTransport, ::testing::Values("stdio", "streamable-http", "http", "sse"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_P(SdkPeerTransport, HandshakeListingAndCalls) {
    const TransportCase c = transport();
    auto manager = std::make_shared<McpManager>();
    run(manager->register_server(c.entry("fx")));
    auto connected = run(manager->connect("fx"));
    ASSERT_TRUE(connected) << connected.error().chain();

    auto tools = run(manager->get_server_tools("fx"));
    EXPECT_EQ(tool_names(tools), (std::vector<std::string>{"add", "ask", "big", "chatty", "crash", "echo", "fail", "media",
                                                           "slow", "whoami"}));
    auto echo = std::find_if(tools.begin(), tools.end(), [](const McpTool& t) { return t.name == "echo"; });
    ASSERT_NE(echo, tools.end());
    EXPECT_EQ(echo->description, "Echo the text back");
    EXPECT_EQ(echo->inputSchema["properties"]["text"]["type"], "string");

    EXPECT_EQ(call_text(manager, "mcp__fx__echo", {{"text", "hello there"}}), "hello there");
    EXPECT_EQ(call_text(manager, "mcp__fx__add", {{"a", 2}, {"b", 40}}), "42");
    // A log notification travels ahead of the reply on an event-stream answer.
    EXPECT_EQ(call_text(manager, "mcp__fx__chatty", {{"text", "after the log"}}), "after the log");
    // Audio and a resource link between the texts: shown by kind, the texts kept.
    EXPECT_EQ(call_text(manager, "mcp__fx__media", nlohmann::json::object()),
              "before\n[audio: audio/wav]\n[resource_link: file:///srv/report.pdf]\nafter");

    auto failed = run(manager->call_tool("mcp__fx__fail", nlohmann::json{{"message", "boom"}}));
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->isError);
    const std::string failure_text = tool_result_to_string(*failed);
    EXPECT_FALSE(failure_text.empty());

    // Through the agent-tool wrapper: the server's error becomes a failed output with its text.
    auto wrappers = create_mcp_tools("fx", tools, manager);
    auto fail_tool = std::find_if(wrappers.begin(), wrappers.end(), [](const auto& t) { return t->name() == "mcp__fx__fail"; });
    ASSERT_NE(fail_tool, wrappers.end());
    auto output = run((*fail_tool)->execute(nlohmann::json{{"message", "boom"}}, tools::ToolContext()));
    ASSERT_TRUE(output);
    EXPECT_FALSE(output->succeeded);
    EXPECT_EQ(output->content, failure_text);
    auto echo_tool = std::find_if(wrappers.begin(), wrappers.end(), [](const auto& t) { return t->name() == "mcp__fx__echo"; });
    ASSERT_NE(echo_tool, wrappers.end());
    EXPECT_EQ((*echo_tool)->description(), "Echo the text back");
    auto echoed = run((*echo_tool)->execute(nlohmann::json{{"text", "  padded  \n"}}, tools::ToolContext()));
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(echoed->succeeded);
    EXPECT_EQ(echoed->content, "  padded");

    auto status = run(manager->get_status());
    ASSERT_EQ(status.count("fx"), 1u);
    EXPECT_TRUE(status["fx"].connected);
    EXPECT_EQ(status["fx"].tool_count, 10u);
    EXPECT_FALSE(status["fx"].error);

    ASSERT_TRUE(run(manager->disconnect("fx")));
    auto after = run(manager->call_tool("mcp__fx__echo", nlohmann::json{{"text", "x"}}));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "MCP server not connected: fx");
}

TEST_P(SdkPeerTransport, SlowToolTimesOut) {
    const TransportCase c = transport();
    auto manager = std::make_shared<McpManager>();
    McpServerConfig entry = c.entry("slowpoke");
    // Long enough for an interpreter to start on a busy machine, far shorter than the pause.
    const bool stdio = std::string(c.label) == "stdio";
    entry.tool_timeout_secs = stdio ? 20 : 3;
    run(manager->register_server(entry));
    auto connected = run(manager->connect("slowpoke"));
    ASSERT_TRUE(connected) << connected.error().chain();
    auto result = run(manager->call_tool("mcp__slowpoke__slow", nlohmann::json{{"seconds", 60}}));
    ASSERT_FALSE(result);
    // Every transport says that the time limit ran out, and which one.
    EXPECT_EQ(result.error().message(), stdio ? "MCP request timed out after 20s" : "MCP request timed out after 3s");
    if (!stdio) {
        EXPECT_TRUE(result.error().is_timed_out()) << result.error().chain();
    }
    EXPECT_TRUE(run(manager->disconnect("slowpoke")));
}

// A result well past the old 8 MiB event bound arrives whole on every transport: as one stdio line, one
// event of a streamed reply, one JSON body and one event of the SDK's SSE stream.
TEST_P(SdkPeerTransport, LargeResultsArriveWhole) {
    const TransportCase c = transport();
    auto manager = std::make_shared<McpManager>();
    McpServerConfig entry = c.entry("large");
    entry.tool_timeout_secs = 120;
    run(manager->register_server(entry));
    auto connected = run(manager->connect("large"));
    ASSERT_TRUE(connected) << connected.error().chain();
    constexpr std::size_t kSize = 9 * 1000 * 1000;
    auto result = run(manager->call_tool("mcp__large__big", nlohmann::json{{"size", kSize}}));
    ASSERT_TRUE(result) << result.error().chain();
    ASSERT_FALSE(result->isError);
    std::string text = tool_result_to_string(*result);
    EXPECT_EQ(text.size(), kSize);
    EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(call_text(manager, "mcp__large__echo", {{"text", "after"}}), "after");
    EXPECT_TRUE(run(manager->disconnect("large")));
}

// A server that dies mid-call fails the call at once, over stdio (its output ends) and over HTTP.
TEST_F(SdkPeer, ServerCrashingMidCallFailsTheCall) {
    {
        auto manager = std::make_shared<McpManager>();
        run(manager->register_server(testing::sdk_stdio_entry("fragile", 60)));
        ASSERT_TRUE(run(manager->connect("fragile")));
        auto started = std::chrono::steady_clock::now();
        auto result = run(manager->call_tool("mcp__fragile__crash", nlohmann::json::object()));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Response channel closed");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        auto status = run(manager->get_status());
        EXPECT_TRUE(status["fragile"].connected);  // kept: the flag only tells whether close was called
    }
    {
        SdkHttpServer own("streamable-http");
        auto manager = std::make_shared<McpManager>();
        run(manager->register_server(http_entry("fragile", own.url("/mcp"), true, 20)));
        ASSERT_TRUE(run(manager->connect("fragile")));
        auto started = std::chrono::steady_clock::now();
        auto result = run(manager->call_tool("mcp__fragile__crash", nlohmann::json::object()));
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().is_timed_out()) << result.error().chain();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    }
}

// The SDK's SSE transport keeps a session only as long as its event stream: when the stream comes back
// (here: the server restarted on the same port) with a new endpoint, the session is initialised again
// and calls go on without the server being added anew.
TEST_F(SdkPeer, SseSessionIsInitialisedAgainWhenTheStreamComesBack) {
    std::optional<testing::ListeningServer> server;
    server.emplace("python3", std::vector<std::string>{testing::kSdkServer, "sse"}, true);
    const std::string port = std::to_string(server->port());
    auto manager = std::make_shared<McpManager>();
    run(manager->register_server(http_entry("again", server->url(), false, 20)));
    auto connected = run(manager->connect("again"));
    ASSERT_TRUE(connected) << connected.error().chain();
    EXPECT_EQ(call_text(manager, "mcp__again__echo", {{"text", "before"}}), "before");

    server.reset();
    server.emplace("python3", std::vector<std::string>{testing::kSdkServer, "sse", "--port", port}, true);
    std::string answer;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answer != "after" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        answer = call_text(manager, "mcp__again__echo", {{"text", "after"}});
    }
    EXPECT_EQ(answer, "after");
    EXPECT_TRUE(run(manager->disconnect("again")));
}

TEST_F(SdkPeer, StreamableSessionIsEndedByClose) {
    auto transport = run(StreamableHttpTransport::connect_with_timeout(streamable()->url("/mcp"), {}, 30));
    ASSERT_TRUE(transport) << transport.error().chain();
    auto client = std::make_shared<McpClient>("s", *transport);
    ASSERT_TRUE(run(client->initialize()));
    auto session = run((*transport)->session_id());
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->empty());
    ASSERT_TRUE(run((*transport)->close()));
    EXPECT_FALSE((*transport)->is_connected());
    auto after = run(client->list_tools());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "Transport not connected");

    // The server has dropped the session: a request naming it is refused.
    auto http = base::http::Client::create();
    ASSERT_TRUE(http);
    base::http::Request probe;
    probe.url = streamable()->url("/mcp");
    probe.headers = {{"content-type", "application/json"},
                     {"Accept", "application/json, text/event-stream"},
                     {"Mcp-Session-Id", *session}};
    probe.body = R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})";
    auto reply = run(http->send(std::move(probe)));
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ(reply->status, 404);
}

TEST_F(SdkPeer, HttpSseListenerDeliversStreamNotifications) {
    auto transport = run(HttpSseTransport::connect_with_timeout(message()->url("///"), {}, 30));
    ASSERT_TRUE(transport) << transport.error().chain();
    EXPECT_EQ((*transport)->base_url(), message()->url());
    rt::Receiver<McpNotification> notes = (*transport)->notifications();
    auto first = rt::block_on(rt::with_timeout(std::chrono::seconds(20), notes.recv()));
    ASSERT_TRUE(first && *first && **first);
    const auto* log = std::get_if<McpNotification::LogMessage>(&(**first)->kind);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->level, "info");
    EXPECT_EQ(log->logger, "fixture");
    EXPECT_EQ(log->data, "stream open");

    // Handed out once: the second receiver reports the end at once.
    rt::Receiver<McpNotification> second = (*transport)->notifications();
    auto none = rt::block_on(second.recv());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    ASSERT_TRUE(run((*transport)->close()));
    ASSERT_TRUE(run((*transport)->close()));
    // The listener is gone, so the live receiver ends too.
    auto ended = rt::block_on(rt::with_timeout(std::chrono::seconds(20), notes.recv()));
    ASSERT_TRUE(ended && *ended);
    EXPECT_FALSE(**ended);
}

}  // namespace
}  // namespace zelvor::core::mcp
