// Wrapping server tools as agent tools, rendering results, and the client's request rules, over an
// in-memory transport.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/mcp/client.h"
#include "core/mcp/tool_wrapper.h"
#include "core/tools/registry.h"
#include "core_mcp/mcp_fixture.h"

namespace zelvor::core::mcp {
namespace {

using nlohmann::json;
using testing::run;

// Answers each request with the next scripted response (its id set to the request's unless given).
class ScriptedTransport final : public McpTransport {
public:
    explicit ScriptedTransport(std::vector<json> replies) : replies_(std::move(replies)) {}

    // Takes the replies in order, one for each request. The request is recorded before the check
    // for a missing reply, so it appears in sent even when the script has run out.
    rt::Task<base::Result<JsonRpcResponse>> request(JsonRpcRequest request) override {
        json reply;
        {
            std::lock_guard lock(mutex_);
            // Parsing the serialised text back records what would go over the wire, including
            // which optional fields were left out.
            sent.push_back(json::parse(to_text(request)));
            if (next_ >= replies_.size()) co_return base::Error("no scripted reply");
            reply = replies_[next_++];
        }
        // A scripted reply without an id gets the request's, so the scripts need not know how the
        // client numbers its requests.
        if (!reply.contains("id")) reply["id"] = request.id;
        co_return read_response(reply.dump());
    }
    // A notification goes into the same list as the requests but uses up no reply, so positions in
    // sent run ahead of positions in the script after the first one.
    rt::Task<base::Result<void>> notify(JsonRpcNotification notification) override {
        std::lock_guard lock(mutex_);
        sent.push_back(json::parse(to_text(notification)));
        co_return base::ok();
    }
    // The sending half is dropped along with the pair, so nothing can arrive on this receiver.
    rt::Receiver<McpNotification> notifications() override { return rt::channel<McpNotification>(1).second; }
    rt::Task<base::Result<void>> close() override { co_return base::ok(); }
    bool is_connected() const override { return true; }

    std::vector<json> sent;

private:
    // Guards sent and next_ while requests and notifications run; the tests read sent directly
    // once their calls have returned.
    std::mutex mutex_;
    std::vector<json> replies_;
    std::size_t next_ = 0;
};

// Leaves out the id on purpose, so that request() fills it in.
json ok(json result) { return {{"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

// The five replies serve, in order, the handshake, a good listing, a failed listing, a call with a
// null result and a call whose tool reports an error. Together with the initialized notification
// that makes six messages sent.
TEST(McpClient, RequestRulesAndCache) {
    auto transport = std::make_shared<ScriptedTransport>(std::vector<json>{
        ok(json::parse(R"({"protocolVersion":"2025-01-01","capabilities":{"logging":{"x":1}},"serverInfo":{"name":"s","version":"1"}})")),
        ok(json::parse(R"({"tools":[{"name":"t","inputSchema":true}]})")),
        {{"jsonrpc", "2.0"}, {"error", {{"code", -32601}, {"message", "Method not found"}}}, {"result", json::object()}},
        {{"jsonrpc", "2.0"}, {"result", nullptr}},
        ok(json::parse(R"({"content":[{"type":"text","text":"bad"}],"isError":true})")),
    });
    McpClient client("srv", transport);
    EXPECT_TRUE(run(client.get_cached_tools()).empty());
    ASSERT_TRUE(run(client.initialize()));
    ASSERT_TRUE(run(client.list_tools()));
    auto listed = run(client.list_tools());
    ASSERT_FALSE(listed);
    // The scripted reply carries both an error and a result; the error wins.
    EXPECT_EQ(listed.error().message(), "MCP list_tools error: Method not found (-32601)");
    EXPECT_EQ(run(client.get_cached_tools()).size(), 1u);  // the failed listing keeps the cache
    auto no_result = run(client.call_tool("t", std::nullopt));
    ASSERT_FALSE(no_result);
    EXPECT_EQ(no_result.error().message(), "No result");
    // A tool's own failure is a successful call whose result is flagged, unlike the protocol error
    // and the null result above.
    auto flagged = run(client.call_tool("t", json{{"k", 1}}));
    ASSERT_TRUE(flagged);
    EXPECT_TRUE(flagged->isError);

    ASSERT_EQ(transport->sent.size(), 6u);
    EXPECT_EQ(transport->sent[0]["id"], 1);
    EXPECT_EQ(transport->sent[1], json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    // The notification in between took no number, so the ids go 1, 2, 3, 4, 5 over the five
    // requests.
    EXPECT_EQ(transport->sent[2]["id"], 2);
    // Without arguments the key is left out of params altogether, not sent as null or an empty
    // object.
    EXPECT_EQ(transport->sent[4], json::parse(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"t"}})"));
    EXPECT_EQ(transport->sent[5]["params"]["arguments"], (json{{"k", 1}}));

    auto first = std::make_shared<ScriptedTransport>(std::vector<json>{{{"jsonrpc", "2.0"}, {"result", nullptr}}});
    McpClient fresh("x", first);
    auto init = run(fresh.initialize());
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().message(), "No result in response");
    // A handshake that fails must not leave the client marked as initialised.
    EXPECT_FALSE(run(fresh.initialized()));
}

// No server is registered with the manager: wrapping needs just the listed tools, and the missing
// connection shows when a wrapper is executed.
TEST(McpToolWrapper, NamesDescriptionsAndSchemas) {
    auto manager = std::make_shared<McpManager>();
    std::vector<McpTool> tools(3);
    tools[0] = McpTool{"read_file", std::nullopt, json{{"type", "object"}}};
    tools[1] = McpTool{"list", std::string(), json(true)};
    tools[2] = McpTool{"x", std::string("Lists"), nullptr};
    auto wrapped = create_mcp_tools("fs", tools, manager);
    ASSERT_EQ(wrapped.size(), 3u);
    EXPECT_EQ(wrapped[0]->name(), "mcp__fs__read_file");
    // A missing description gets this default, while an empty one, as in the next tool, is kept
    // empty.
    EXPECT_EQ(wrapped[0]->description(), "MCP tool");
    EXPECT_EQ(wrapped[1]->name(), "mcp__fs__list");
    EXPECT_EQ(wrapped[1]->description(), "");
    EXPECT_EQ(wrapped[1]->parameters(), json(true));
    EXPECT_EQ(wrapped[2]->description(), "Lists");
    auto out = run(wrapped[0]->execute(json::object(), tools::ToolContext()));
    // The failure is reported inside the output, so the task itself succeeds and the error text
    // lands in content.
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->succeeded);
    EXPECT_EQ(out->content, "MCP tool error: MCP server not connected: fs");
}

// Parts are joined by line breaks. A resource shows its inline text if it has one and its uri
// otherwise. White space is cut from the end of the whole text, the no-break space included, but
// kept at the start; isError does not change the rendering.
TEST(McpToolWrapper, ResultRenderingTable) {
    struct Case {
        const char* result;
        const char* text;
    };
    const Case cases[] = {
        {R"({"content":[{"type":"text","text":"hello"},{"type":"image","data":"AAAA","mimeType":"image/png"},)"
         R"({"type":"resource","resource":{"uri":"notes/a.txt"}}]})",
         "hello\n[Image: image/png]\n[Resource: notes/a.txt]"},
        {R"({"content":[]})", ""},
        {R"({"content":[{"type":"text","text":"  lead"},{"type":"text","text":"tail \n\t\u00a0 "}]})", "  lead\ntail"},
        {R"({"content":[{"type":"resource","resource":{"uri":"u","text":"inline"}}],"isError":true})", "inline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        auto read = read_call_tool_result(json::parse(c.result));
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(tool_result_to_string(*read), c.text);
    }
}

// Servers added and removed on several threads at once against one registry. Server names extend
// each other ("a", "a__b", ...), so one server's name prefix covers the next one's tools. A cycling
// server is added and removed by one thread only, which checks after each step that all its tools are
// there, then none: another server's removal must neither take them nor bring them back. A server
// that is re-added and removed by two racing threads must show all its tools or none at any moment.
TEST(McpToolWrapper, ServersAddedAndRemovedConcurrently) {
    // Each cycling server gets one thread that adds and removes it; each racing server gets three:
    // an adder, a remover and an observer.
    struct Case {
        const char* what;
        std::vector<std::string> cycling;
        std::vector<std::string> racing;
    };
    const Case cases[] = {
        {"servers whose names extend each other", {"a", "a__b", "a__b__c"}, {}},
        {"a re-add racing a removal beside a neighbour", {"a__b"}, {"a"}},
        {"a neighbour re-added and removed beside a cycling server", {"a"}, {"a__b"}},
    };
    constexpr int kRounds = 300;
    auto manager = std::make_shared<McpManager>();
    auto tools_of = [&](const std::string& server) {
        std::vector<McpTool> listed;
        for (const char* name : {"t0", "t1", "t2", "t3"}) listed.push_back(McpTool{name, std::nullopt, json::object()});
        return create_mcp_tools(server, std::move(listed), manager);
    };
    // Full names are compared, not prefixes, because mcp__a__ also begins the names of the tools
    // of a__b.
    auto names_of = [](const std::string& server) {
        std::set<std::string> names;
        for (const char* name : {"t0", "t1", "t2", "t3"}) names.insert("mcp__" + server + "__" + name);
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tools::ToolRegistry registry(std::filesystem::temp_directory_path(), 8, 1 << 20);
        std::atomic<bool> stop{false};
        std::atomic<int> faults{0};
        // Counts within a single list() snapshot, so the result reflects one moment: 4 when all
        // the server's tools are there, 0 when none is.
        auto present = [&](const std::string& server) {
            std::set<std::string> wanted = names_of(server);
            std::size_t found = 0;
            for (const std::string& name : registry.list()) found += wanted.count(name);
            return found;
        };
        std::vector<std::thread> threads;
        for (const std::string& server : c.cycling) {
            threads.emplace_back([&, server] {
                for (int i = 0; i < kRounds; ++i) {
                    registry.register_tools(tools_of(server));
                    if (present(server) != 4) ++faults;
                    unregister_server_tools(registry, server);
                    if (present(server) != 0) ++faults;
                }
            });
        }
        for (const std::string& server : c.racing) {
            threads.emplace_back([&, server] {
                for (int i = 0; i < kRounds; ++i) registry.register_tools(tools_of(server));
            });
            threads.emplace_back([&, server] {
                for (int i = 0; i < kRounds; ++i) unregister_server_tools(registry, server);
            });
            // Any count from 1 to 3 means that an addition or removal was visible half done.
            threads.emplace_back([&, server] {
                while (!stop) {
                    std::size_t n = present(server);
                    if (n != 0 && n != 4) ++faults;
                }
            });
        }
        // The cycling threads and the racing adders and removers end on their own; then the observers stop.
        std::vector<std::thread> observers;
        for (std::size_t i = 0; i < threads.size(); ++i) {
            // The cycling threads come first, followed by groups of three with the observer last.
            // With one cycling and one racing server the observer is thread 3, since (3 - 1) % 3
            // is 2. It loops until stop is set, so joining it here would hang.
            if (i >= c.cycling.size() && (i - c.cycling.size()) % 3 == 2) {
                observers.push_back(std::move(threads[i]));
            } else {
                threads[i].join();
            }
        }
        stop = true;
        for (std::thread& t : observers) t.join();
        EXPECT_EQ(faults.load(), 0);
        // Whether the last add or the last removal won the race is open, so the racing servers are
        // removed once more before the registry must be empty.
        for (const std::string& server : c.racing) unregister_server_tools(registry, server);
        EXPECT_TRUE(registry.list().empty());
    }
}

}  // namespace
}  // namespace zelvor::core::mcp
