// What the MCP protocol asks of a client beyond calling tools, against servers of both lines of the
// official SDK: answering the server's own requests, starting a new session for one the server has
// forgotten, and an event stream cut by a message past the limit.
#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/mcp/http_exchange.h"
#include "core/mcp/manager.h"
#include "core/mcp/tool_wrapper.h"
#include "core_mcp/mcp_fixture.h"

namespace zelvor::core::mcp {
namespace {

using testing::run;
using testing::http_entry;
using testing::SdkHttpServer;

std::string tool_text(McpManager& manager, const std::string& full_name, nlohmann::json args) {
    auto result = run(manager.call_tool(full_name, std::move(args)));
    if (!result) return "error: " + result.error().message();
    return tool_result_to_string(*result);
}

struct Peer {
    int sdk;
    std::string transport;
};

std::string peer_label(const ::testing::TestParamInfo<Peer>& info) {
    std::string name = "sdk" + std::to_string(info.param.sdk) + "_" + info.param.transport;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// One SDK server on one transport, connected as server "peer".
class SdkLine : public ::testing::TestWithParam<Peer> {
protected:
    void SetUp() override {
        python_ = testing::sdk_python(GetParam().sdk);
        if (python_.empty()) GTEST_SKIP() << "no venv of the SDK's 1.x line: run scripts/setup";
    }

    // Generous for a stdio child's start, far shorter than a test's own limit: a request nobody
    // answers shows as this time-out's text.
    static constexpr std::uint64_t kTimeout = 20;

    std::shared_ptr<McpManager> connect() {
        const Peer& peer = GetParam();
        McpServerConfig entry;
        if (peer.transport == "stdio") {
            entry = testing::stdio_entry("peer", {testing::kSdkServer, "stdio"}, kTimeout);
            std::get<McpTransportConfig::Stdio>(entry.transport.kind).command = python_;
        } else {
            const bool streamable = peer.transport.starts_with("streamable-http");
            server_.emplace(streamable ? "streamable-http" : "sse", python_);
            entry = http_entry("peer", server_->url(streamable ? "/mcp" : ""), streamable, kTimeout);
        }
        auto manager = std::make_shared<McpManager>();
        run(manager->register_server(entry));
        auto connected = run(manager->connect("peer"));
        if (!connected) ADD_FAILURE() << connected.error().chain();
        return manager;
    }

    std::string python_;
    std::optional<SdkHttpServer> server_;
};

// The SDK numbers its own requests from 0 or 1, so they collide with the client's ids: only the
// response answers the call, and every request of the server gets its answer on the call's channel.
TEST_P(SdkLine, ServerRequestsAreAnsweredAndNeverTakenForTheReply) {
    auto manager = connect();
    struct Case {
        const char* kind;
        int count;
        const char* outcome;
    };
    const Case cases[] = {
        {"ping", 12, "ok (12)"},
        {"sampling", 1, "error: Method not found (1)"},
        {"elicitation", 1, "error: Method not found (1)"},
        {"roots", 2, "error: Method not found (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(tool_text(*manager, "mcp__peer__ask", {{"kind", c.kind}, {"count", c.count}}), c.outcome);
    }
    EXPECT_EQ(tool_text(*manager, "mcp__peer__echo", {{"text", "still in step"}}), "still in step");
    EXPECT_TRUE(run(manager->disconnect("peer")));
}

// Not here: a stateless or JSON-answering streamable server has no channel for requests of its own
// (the 2.x line refuses to send them, the 1.x line sends them where no answer can reach the waiting
// call), so there is nothing for the client to answer.
INSTANTIATE_TEST_SUITE_P(Peers, SdkLine,
                         ::testing::Values(Peer{2, "stdio"}, Peer{2, "streamable-http"}, Peer{2, "sse"}, Peer{1, "stdio"},
                                           Peer{1, "streamable-http"}, Peer{1, "sse"}),
                         peer_label);

// A streamable HTTP server that no longer knows the session answers 404; the client starts a new one
// and repeats the call, whether the server forgot it (idle) or lost it (restarted on the same port).
class SdkForgottenSession : public ::testing::TestWithParam<Peer> {};

TEST_P(SdkForgottenSession, CallsGoOnInANewSession) {
    const std::string python = testing::sdk_python(GetParam().sdk);
    if (python.empty()) GTEST_SKIP() << "no venv of the SDK's 1.x line: run scripts/setup";
    const bool idle = GetParam().transport == "idle";
    std::optional<SdkHttpServer> server;
    std::vector<std::string> options;
    if (idle) options = {"--session-idle", "1"};
    server.emplace("streamable-http", python, options);
    auto manager = std::make_shared<McpManager>();
    run(manager->register_server(http_entry("again", server->url("/mcp"), true, 20)));
    auto connected = run(manager->connect("again"));
    ASSERT_TRUE(connected) << connected.error().chain();
    EXPECT_EQ(tool_text(*manager, "mcp__again__echo", {{"text", "first"}}), "first");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (idle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        } else {
            const std::string port = std::to_string(server->port());
            server.reset();
            server.emplace("streamable-http", python, std::vector<std::string>{"--port", port});
        }
        EXPECT_EQ(tool_text(*manager, "mcp__again__echo", {{"text", "later"}}), "later");
        EXPECT_EQ(tool_text(*manager, "mcp__again__add", {{"a", 1}, {"b", round}}), std::to_string(1 + round));
    }
    EXPECT_TRUE(run(manager->disconnect("again")));
}

INSTANTIATE_TEST_SUITE_P(Peers, SdkForgottenSession,
                         ::testing::Values(Peer{2, "idle"}, Peer{2, "restart"}, Peer{1, "idle"}, Peer{1, "restart"}),
                         peer_label);

// Over the SDK's SSE transport the reply travels on the event stream: one past the limit fails its call
// with the limit's text, and the next call goes to the endpoint of the stream that comes back.
class SdkSseLimit : public ::testing::TestWithParam<Peer> {};

TEST_P(SdkSseLimit, AReplyPastTheLimitFailsAndTheNextCallReachesTheNewStream) {
    const std::string python = testing::sdk_python(GetParam().sdk);
    if (python.empty()) GTEST_SKIP() << "no venv of the SDK's 1.x line: run scripts/setup";
    SdkHttpServer server("sse", python);
    auto manager = std::make_shared<McpManager>();
    run(manager->register_server(http_entry("huge", server.url(), false, 60)));
    auto connected = run(manager->connect("huge"));
    ASSERT_TRUE(connected) << connected.error().chain();
    auto result = run(manager->call_tool("mcp__huge__big", nlohmann::json{{"size", kMaxMessageBytes + 1024}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "MCP message larger than the limit of 64 MiB");
    // Within the limit of 60 s only when it is posted where the new stream answers.
    EXPECT_EQ(tool_text(*manager, "mcp__huge__echo", {{"text", "after"}}), "after");
    EXPECT_TRUE(run(manager->disconnect("huge")));
}

INSTANTIATE_TEST_SUITE_P(Peers, SdkSseLimit, ::testing::Values(Peer{2, "sse"}, Peer{1, "sse"}), peer_label);

}  // namespace
}  // namespace zelvor::core::mcp
