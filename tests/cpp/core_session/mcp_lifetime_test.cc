// MCP servers of an agent or of a session end with their last owner: the stdio server's process is
// gone once the agent (or the session that made its own manager) is released.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "core/mcp/manager.h"
#include "core/session/agent.h"
#include "core/session/agent_session.h"
#include "core_session/support.h"
#include "support/source_tree.h"
#include "support/temp_tree.h"

namespace zelvor::core::session {
namespace {

using zelvor::testing::TempTree;

// A stdio server started through a shell that first writes its process id (the exec keeps it).
mcp::McpServerConfig pid_recording_server(const std::string& name, const std::filesystem::path& pid_file) {
    mcp::McpServerConfig server;
    server.name = name;
    server.transport.kind = mcp::McpTransportConfig::Stdio{
        "sh", {"-c", "echo $$ > '" + pid_file.string() + "'; exec python3 '" +
                      zelvor::testing::source_path("tests/fixtures/mcp/raw_stdio_server.py") + "'"}};
    return server;
}

int read_pid(const std::filesystem::path& file) {
    int pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

bool process_running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// True once the process is gone or only a zombie is left of it.
bool process_ended(int pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) return true;
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(McpLifetime, GlobalServerEndsWithTheAgentAndItsSessions) {
    TempTree tree;
    auto pid_file = tree.root() / "global.pid";
    auto config = load_code_config(testing::provider_acl("http://127.0.0.1:9"));
    ASSERT_TRUE(config);
    config->mcp_servers = {pid_recording_server("raw", pid_file)};
    auto agent = Agent::from_config(std::move(*config));
    ASSERT_TRUE(agent) << agent.error().chain();
    ASSERT_FALSE((*agent)->global_mcp_tools().empty());
    int pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);

    auto session = (*agent)->session(tree.root().string());
    ASSERT_TRUE(session);
    auto names = (*session)->tool_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "mcp__raw__echo"), names.end());
    EXPECT_EQ((*session)->mcp_manager, (*agent)->global_mcp());

    agent->reset();  // the session still holds the agent
    EXPECT_TRUE(process_running(pid));
    session->reset();
    EXPECT_TRUE(process_ended(pid));
}

TEST(McpLifetime, SessionOwnManagerEndsItsServers) {
    TempTree tree;
    auto pid_file = tree.root() / "session.pid";
    auto agent = Agent::create(testing::provider_acl("http://127.0.0.1:9"));
    ASSERT_TRUE(agent);
    auto session = (*agent)->session(tree.root().string());
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->owns_mcp_manager);
    auto added = rt::block_on((*session)->extension_runtime().add_mcp_server(pid_recording_server("raw", pid_file)));
    ASSERT_TRUE(added && *added) << (added ? added->error().chain() : added.error().chain());
    auto names = (*session)->tool_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "mcp__raw__echo"), names.end());
    auto loop_tools = (*session)->build_agent_loop()->config.tools;
    EXPECT_TRUE(std::any_of(loop_tools.begin(), loop_tools.end(), [](const auto& t) { return t.name == "mcp__raw__echo"; }));
    int pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    session->reset();
    EXPECT_TRUE(process_ended(pid));
}

TEST(McpLifetime, RefreshShowsLaterServersToLaterSessionsOnly) {
    TempTree tree;
    auto config = load_code_config(testing::provider_acl("http://127.0.0.1:9"));
    ASSERT_TRUE(config);
    config->mcp_servers = {pid_recording_server("raw", tree.root() / "a.pid")};
    auto agent = Agent::from_config(std::move(*config));
    ASSERT_TRUE(agent);
    auto connected = rt::block_on([](std::shared_ptr<mcp::McpManager> manager,
                                     mcp::McpServerConfig server) -> rt::Task<base::Result<void>> {
        co_await manager->register_server(std::move(server));
        co_return co_await manager->connect("extra");
    }((*agent)->global_mcp(), pid_recording_server("extra", tree.root() / "b.pid")));
    ASSERT_TRUE(connected && *connected);

    auto has_extra = [&](const std::shared_ptr<AgentSession>& session) {
        auto names = session->tool_names();
        return std::find(names.begin(), names.end(), "mcp__extra__echo") != names.end();
    };
    auto before = (*agent)->session(tree.root().string());
    ASSERT_TRUE(before);
    EXPECT_FALSE(has_extra(*before));
    ASSERT_TRUE((*agent)->refresh_mcp_tools());
    auto after = (*agent)->session(tree.root().string());
    ASSERT_TRUE(after);
    EXPECT_TRUE(has_extra(*after));
    EXPECT_FALSE(has_extra(*before));
}

TEST(McpLifetime, SessionServersJoinTheGlobalManagerAndTheSession) {
    TempTree tree;
    auto config = load_code_config(testing::provider_acl("http://127.0.0.1:9"));
    ASSERT_TRUE(config);
    config->mcp_servers = {pid_recording_server("raw", tree.root() / "global.pid")};
    auto agent = Agent::from_config(std::move(*config));
    ASSERT_TRUE(agent) << agent.error().chain();

    auto own = std::make_shared<mcp::McpManager>();
    mcp::McpServerConfig broken;
    broken.name = "broken";
    broken.transport.kind = mcp::McpTransportConfig::Stdio{"/nonexistent/mcp-server", {}};
    ASSERT_TRUE(rt::block_on([](std::shared_ptr<mcp::McpManager> own, mcp::McpServerConfig a,
                                mcp::McpServerConfig b) -> rt::Task<void> {
        co_await own->register_server(std::move(a));
        co_await own->register_server(std::move(b));
    }(own, pid_recording_server("sess", tree.root() / "session.pid"), broken)));

    base::log::CaptureSink sink;
    SessionOptions options;
    options.mcp_manager = own;
    auto session = (*agent)->session(tree.root().string(), std::move(options));
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)->mcp_manager, (*agent)->global_mcp());
    EXPECT_TRUE(testing::contains(testing::warnings(sink), "Failed to connect session-level MCP server - skipping"));
    auto status = rt::block_on((*agent)->global_mcp()->get_status());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->at("sess").connected);
    EXPECT_FALSE(status->at("broken").connected);
    auto names = (*session)->tool_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "mcp__sess__echo"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "mcp__raw__echo"), names.end());
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("mcp__sess__"); }),
              static_cast<std::ptrdiff_t>(status->at("sess").tool_count));
}

// A creation its caller gives up on (Ctrl-C in a host) while a global server has not answered its
// handshake ends at once, builds no agent and leaves no server process behind.
TEST(McpLifetime, AbandonedCreationEndsTheServersItStarted) {
    TempTree tree;
    auto pid_file = tree.root() / "mute.pid";
    auto config = load_code_config(testing::provider_acl("http://127.0.0.1:9"));
    ASSERT_TRUE(config);
    mcp::McpServerConfig mute;
    mute.name = "mute";
    mute.tool_timeout_secs = 600;
    mute.transport.kind = mcp::McpTransportConfig::Stdio{
        "sh", {"-c", "echo $$ > '" + pid_file.string() + "'; exec python3 -c 'import sys; sys.stdin.read()'"}};
    config->mcp_servers = {mute};

    const auto start = std::chrono::steady_clock::now();
    auto created = rt::block_on(Agent::from_config_async(std::move(*config)), [&] {
        return std::filesystem::exists(pid_file) &&
               std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500);
    });
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), base::ErrorKind::cancelled) << created.error().chain();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    int pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_ended(pid));
}

}  // namespace
}  // namespace zelvor::core::session
