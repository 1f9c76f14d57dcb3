// The HTTP transports and the OAuth exchange against a scripted loopback server, for replies the SDK
// servers do not produce: split and CRLF event streams, foreign events ahead of the reply, error
// statuses, floods and endless events.
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base_http/fake_provider_process.h"
#include "core/mcp/client.h"
#include "core/mcp/http_sse_transport.h"
#include "core/mcp/manager.h"
#include "core/mcp/http_exchange.h"
#include "core/mcp/streamable_http_transport.h"
#include "core/mcp/tool_wrapper.h"
#include "core_mcp/mcp_fixture.h"

namespace zelvor::core::mcp {
namespace {

using nlohmann::json;
using testing::FakeProviderProcess;
using testing::run;

// One scripted server process serves the whole suite. Queued answers are handed out in the order
// requests arrive, whatever their path or method, so a test has to know which request comes next
// before it enqueues. With an empty queue the server answers 500, which the tests use as a
// refusal.
class ScriptedPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { provider_ = new FakeProviderProcess(); }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }
    // Clears both the queued answers and the recorded requests, so that indexes into requests()
    // count from the start of the test.
    void SetUp() override { provider_->reset(); }
    static FakeProviderProcess& provider() { return *provider_; }

    // The chunks are cut wherever the test likes, independent of lines and events. Callers add
    // further keys such as repeat, hang or delay_ms to the returned object.
    static json sse_reply(std::vector<std::string> chunks, std::vector<std::pair<std::string, std::string>> extra = {}) {
        json headers = json::array({json::array({"Content-Type", "text/event-stream; charset=utf-8"})});
        for (auto& [k, v] : extra) headers.push_back(json::array({k, v}));
        return {{"status", 200}, {"headers", headers}, {"chunks", chunks}};
    }

    // Creates a streamable transport whose listener has already been refused (the queue is empty then),
    // so every scripted answer goes to the POSTs.
    static std::shared_ptr<StreamableHttpTransport> streamable(std::map<std::string, std::string> headers = {}) {
        auto transport = run(StreamableHttpTransport::connect_with_timeout(provider().url("/mcp//"), std::move(headers), 20));
        // Throws because a function that returns a value cannot use ASSERT_TRUE, and there is no
        // transport to hand back.
        if (!transport) throw std::runtime_error(transport.error().chain());
        // Without this wait the listener's GET could arrive after the caller's enqueue and take
        // the answer meant for the first POST. It also fixes the GET as requests()[0], so POSTs
        // start at index 1.
        EXPECT_TRUE(provider().wait_until([](const json& r) { return !r.empty() && r[0]["method"] == "GET"; }));
        return *transport;
    }

    static inline FakeProviderProcess* provider_ = nullptr;
};

std::string header(const json& request, std::string_view name) {
    for (const auto& pair : request["headers"]) {
        std::string key = pair[0];
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return pair[1];
        }
    }
    return "<none>";
}

TEST_F(ScriptedPeer, StreamableReplyStreamSkipsForeignEventsAndKeepsTheSession) {
    // The line feed in a name and the control character in a value make those two pairs
    // unsendable. They are dropped one by one: connecting still succeeds and X-Api-Key still goes
    // out.
    auto transport = streamable({{"X-Api-Key", "k1"}, {"Bad\nName", "v"}, {"X-Bad-Value", "a\x01"}});
    // Cut after ten characters below, so one chunk ends with `{"jsonrpc"` and the next begins with
    // `:"2.0"`. The line end and the blank line that closes the event come in separate chunks too.
    const std::string id5 = R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})";
    provider().enqueue(json::array({
        // A log notification ("data:" without the space, CRLF blank line), a response to another id, a
        // server request carrying id 5, then the reply split in the middle of its "data: " prefix.
        sse_reply({"event: message\r\ndata:{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\r\n\r\n",
                   "data: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n\n",
                   "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"sampling/createMessage\"}\n\n",
                   "id: 9\r\nda", "ta: " + id5.substr(0, 10), id5.substr(10) + "\r\n", "\r\n"},
                  {{"Mcp-Session-Id", "sess-1"}}),
        json{{"status", 202}, {"body", ""}},  // the answer to the server's request
    }));

    // The event that carries id 5 together with a method is a request of the server's, so it must
    // not be taken for the reply to this call.
    auto first = run(transport->request(JsonRpcRequest::make(5, "initialize", json::object())));
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(first->id, 5u);
    EXPECT_EQ((*first->result)["ok"], true);
    EXPECT_EQ(run(transport->session_id()), "sess-1");
    // The server's request is answered, under the session, while the reply is still read.
    ASSERT_TRUE(provider().wait_for_requests(3));
    // Index 2 follows the listener's GET and the initialize POST.
    json answer = provider().requests()[2];
    EXPECT_EQ(answer["body"], R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})");
    EXPECT_EQ(header(answer, "Mcp-Session-Id"), "sess-1");

    // In order these go to request 6, the initialize that tries to replace its session, request 7,
    // the notification, request 8, and the DELETE sent by close.
    provider().enqueue(json::array({
        // The session is gone; starting a new one fails, so the call fails and the old id stays.
        json{{"status", 404}, {"body", "gone"}},
        json{{"status", 500}, {"body", "down"}},
        json{{"status", 202}, {"body", ""}},
        json{{"status", 500}, {"body", "ignored"}},
        sse_reply({"data: {\"jsonrpc\":\"2.0\",\"id\":8,\"result\":{}}\n"}),
        json{{"status", 204}, {"body", ""}},
    }));
    auto refused = run(transport->request(JsonRpcRequest::make(6, "tools/list", std::nullopt)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to initialise a new MCP session");
    // message() is the outermost text alone; chain() appends the cause after a colon.
    EXPECT_EQ(refused.error().chain(),
              "Failed to initialise a new MCP session: MCP server returned HTTP 500 Internal Server Error: down");

    // A 202 with an empty body is no reply to a request, so it fails at parsing although the
    // status is a success.
    auto empty = run(transport->request(JsonRpcRequest::make(7, "tools/list", std::nullopt)));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Failed to parse JSON-RPC response");

    // The sink has to exist before the call whose warning it should catch. A notification expects
    // no reply, so a 500 is logged and notify still reports success.
    base::log::CaptureSink logs;
    EXPECT_TRUE(run(transport->notify(JsonRpcNotification::make("notifications/initialized", std::nullopt))));
    bool warned = false;
    for (const auto& e : logs.events()) {
        if (e.message == "Streamable HTTP notification returned non-success status") warned = true;
    }
    EXPECT_TRUE(warned);

    // The data line is complete but no blank line follows it, so the event never closes. The end
    // of the stream does not stand in for the blank line, even though the JSON is whole.
    auto unfinished = run(transport->request(JsonRpcRequest::make(8, "tools/list", std::nullopt)));
    ASSERT_FALSE(unfinished);
    EXPECT_EQ(unfinished.error().message(), "SSE stream ended without a JSON-RPC response");

    ASSERT_TRUE(run(transport->close()));
    // Fails locally, without touching the server: the count of nine below has no room for request
    // 9.
    auto closed = run(transport->request(JsonRpcRequest::make(9, "tools/list", std::nullopt)));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Transport not connected");

    // By index: 0 the GET, 1 request 5, 2 the answer to the server, 3 request 6, 4 the failed new
    // initialize, 5 request 7, 6 the notification, 7 request 8, 8 the DELETE.
    json requests = provider().requests();
    ASSERT_EQ(requests.size(), 9u);  // the listener's GET, seven POSTs, the DELETE
    EXPECT_EQ(requests[0]["path"], "/mcp");
    EXPECT_EQ(header(requests[0], "Accept"), "text/event-stream");
    EXPECT_EQ(header(requests[0], "Mcp-Session-Id"), "<none>");
    EXPECT_EQ(header(requests[1], "Mcp-Session-Id"), "<none>");
    EXPECT_EQ(header(requests[1], "Accept"), "application/json, text/event-stream");
    EXPECT_EQ(header(requests[1], "content-type"), "application/json");
    EXPECT_EQ(header(requests[1], "X-Api-Key"), "k1");
    EXPECT_EQ(header(requests[1], "X-Bad-Value"), "<none>");
    // The new session's initialize goes without the old id.
    EXPECT_EQ(header(requests[4], "Mcp-Session-Id"), "<none>");
    EXPECT_EQ(json::parse(requests[4]["body"].get<std::string>())["method"], "initialize");
    // Requests 5 to 7 come after the failed renewal and still name sess-1: the old id is left out
    // of the new initialize but not forgotten until a new session exists.
    for (std::size_t i : {2, 3, 5, 6, 7}) EXPECT_EQ(header(requests[i], "Mcp-Session-Id"), "sess-1") << i;
    EXPECT_EQ(requests[8]["method"], "DELETE");
    EXPECT_EQ(requests[8]["path"], "/mcp");
    EXPECT_EQ(header(requests[8], "Mcp-Session-Id"), "sess-1");
    EXPECT_EQ(header(requests[8], "X-Api-Key"), "k1");
}

// A 404 to a request that named a session: a new session is started (initialize, initialized) and the
// request repeated there, once; a second 404 is the caller's error.
TEST_F(ScriptedPeer, StreamableSessionForgottenByTheServerIsStartedAnew) {
    auto transport = streamable();
    const json init_reply{{"status", 200},
                          {"headers", json::array({json::array({"Content-Type", "application/json"}),
                                                   json::array({"Mcp-Session-Id", "sess-1"})})},
                          {"body", R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05",)"
                                   R"("capabilities":{},"serverInfo":{"name":"n","version":"v"}}})"}};
    json renewed = init_reply;
    // The session id is the value of the second header pair, hence [1][1].
    renewed["headers"][1][1] = "sess-2";
    // The ids scripted for the two renewals are 2^64-2 and then 2^64-3. They count down from the
    // top of the 64-bit range, far from the small ids 1, 3 and 4 used by the callers.
    renewed["body"] = R"({"jsonrpc":"2.0","id":18446744073709551614,"result":{}})";
    json renewed_again = init_reply;
    renewed_again["headers"][1][1] = "sess-3";
    renewed_again["body"] = R"({"jsonrpc":"2.0","id":18446744073709551613,"result":{}})";
    const json listed{{"status", 200},
                      {"headers", json::array({json::array({"Content-Type", "application/json"})})},
                      {"body", R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})"}};
    // Three answers lead up to the first 404, the next three renew the session and serve the
    // repeat of request 3. Then request 4 gets a 404, a renewal in two answers and a second 404,
    // and the 204 is for the DELETE. With the listener's GET that makes twelve requests.
    provider().enqueue(json::array({
        init_reply,
        json{{"status", 202}, {"body", ""}},
        json{{"status", 404}, {"body", "Session not found"}},
        renewed,
        json{{"status", 202}, {"body", ""}},
        listed,
        json{{"status", 404}, {"body", "Session not found"}},
        renewed_again,
        json{{"status", 202}, {"body", ""}},
        json{{"status", 404}, {"body", "Session not found"}},
        json{{"status", 204}, {"body", ""}},
    }));
    // Initializing through the client sends initialize and the initialized notification. This
    // gives the transport sess-1 and the initialize params that a renewal sends again.
    McpClient client("s", transport);
    ASSERT_TRUE(run(client.initialize()));
    // Sent on the transport itself so that the test picks the id. The caller gets the reply to
    // request 3 and sees nothing of the renewal in between.
    auto again = run(transport->request(JsonRpcRequest::make(3, "tools/list", std::nullopt)));
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(again->id, 3u);
    EXPECT_EQ(run(transport->session_id()), "sess-2");

    // This time the new session is forgotten at once as well: the repeat's 404 ends the request.
    auto twice = run(transport->request(JsonRpcRequest::make(4, "tools/list", std::nullopt)));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "MCP server returned HTTP 404 Not Found: Session not found");
    // The failed request does not undo the renewal: sess-3 was granted, so it stays in use and the
    // DELETE can end it.
    EXPECT_EQ(run(transport->session_id()), "sess-3");
    ASSERT_TRUE(run(transport->close()));

    json requests = provider().requests();
    ASSERT_EQ(requests.size(), 12u);
    auto body = [&](std::size_t i) { return json::parse(requests[i]["body"].get<std::string>()); };
    EXPECT_EQ(body(3)["method"], "tools/list");
    EXPECT_EQ(header(requests[3], "Mcp-Session-Id"), "sess-1");
    EXPECT_EQ(body(4)["method"], "initialize");
    // The renewal reuses the params of the client's own initialize, so the new session is
    // negotiated like the first.
    EXPECT_EQ(body(4)["params"], body(1)["params"]);
    EXPECT_EQ(header(requests[4], "Mcp-Session-Id"), "<none>");
    EXPECT_EQ(body(5)["method"], "notifications/initialized");
    EXPECT_EQ(header(requests[5], "Mcp-Session-Id"), "sess-2");
    // The repeat has the same body as the refused request, id included; the session header is what
    // changes, from sess-1 to sess-2.
    EXPECT_EQ(requests[6]["body"], requests[3]["body"]);
    EXPECT_EQ(header(requests[6], "Mcp-Session-Id"), "sess-2");
    EXPECT_EQ(header(requests[7], "Mcp-Session-Id"), "sess-2");
    EXPECT_EQ(body(8)["method"], "initialize");
    EXPECT_EQ(header(requests[10], "Mcp-Session-Id"), "sess-3");
    EXPECT_EQ(requests[10]["body"], requests[7]["body"]);
    EXPECT_EQ(requests[11]["method"], "DELETE");
}

// A reply past the size limit of one message fails with an error that names the limit, whether it
// comes as an event of a streamed reply or as a JSON body; the next reply is read as usual.
TEST_F(ScriptedPeer, RepliesPastTheMessageLimitNameIt) {
    auto transport = streamable();
    const std::string mib(1024 * 1024, 'x');
    // The division gives the number of whole MiB within the limit, and one more goes past it: 64
    // MiB makes 65 pieces.
    const int pieces = static_cast<int>(kMaxMessageBytes / mib.size()) + 1;
    // No piece holds a line end, so the repeated chunks form one ever longer data line of a single
    // event.
    json streamed = sse_reply({"data: " + mib});
    streamed["repeat"] = pieces;
    // The x's are not JSON either, so the size error expected below shows that the limit is
    // applied before any parsing.
    json whole = {{"status", 200}, {"headers", json::array({json::array({"Content-Type", "application/json"})})},
                  {"chunks", json::array({mib})}, {"repeat", pieces}};
    provider().enqueue(json::array({streamed, whole, sse_reply({"data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\n"})}));
    // Request 1 takes the streamed answer and request 2 the plain body; both must end in the same
    // text.
    for (std::uint64_t id : {1, 2}) {
        auto too_large = run(transport->request(JsonRpcRequest::make(id, "tools/call", json::object())));
        ASSERT_FALSE(too_large);
        EXPECT_EQ(too_large.error().message(), "MCP message larger than the limit of 64 MiB");
    }
    auto after = run(transport->request(JsonRpcRequest::make(3, "tools/list", std::nullopt)));
    ASSERT_TRUE(after) << after.error().chain();
    EXPECT_EQ(after->id, 3u);
}

TEST_F(ScriptedPeer, StreamableListenerDropsWhatAFullQueueCannotHoldAndEndlessEvents) {
    std::vector<std::string> events;
    // Nothing reads the notifications while these arrive, so the queue fills up to
    // kHttpNotificationCapacity and the rest has to be dropped.
    for (int i = 0; i < 300; ++i) {
        events.push_back("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progressToken\":\"p\",\"progress\":" +
                         std::to_string(i) + "}}\n\n");
    }
    // The second stream never ends its event: past the limit it is dropped and the listener reconnects.
    json endless = sse_reply({"data: " + std::string(1024 * 1024, 'x')});
    // One repetition more than the limit holds in MiB, so the pending event is sure to pass it.
    endless["repeat"] = kMaxPendingEventBytes / (1024 * 1024) + 1;
    provider().enqueue(json::array({sse_reply(events), endless}));
    // Installed before connecting, because the listener starts with the connection and may log
    // before connect returns.
    base::log::CaptureSink logs;
    auto transport = run(StreamableHttpTransport::connect_with_timeout(provider().url("/mcp"), {}, 20));
    ASSERT_TRUE(transport);
    rt::Receiver<McpNotification> notes = (*transport)->notifications();
    // Third GET: the queue is empty by then, the 500 ends the listener.
    ASSERT_TRUE(provider().wait_for_requests(3));
    // recv() yields nothing once the listener has ended and the queue is drained, which stops the
    // loop. The time limit turns a listener that never ends into a failed check instead of a
    // hanging test.
    auto ended = rt::block_on(rt::with_timeout(std::chrono::seconds(20), [](rt::Receiver<McpNotification>& rx) -> rt::Task<std::size_t> {
        std::size_t n = 0;
        while (co_await rx.recv()) ++n;
        co_return n;
    }(notes)));
    // Two layers have to hold a value before **ended gives the count.
    ASSERT_TRUE(ended && *ended);
    // What was queued before the listener ended is still delivered, exactly up to the capacity.
    // Together with the dropped ones it accounts for the 300 events sent.
    EXPECT_EQ(**ended, kHttpNotificationCapacity);
    std::size_t dropped = 0;
    bool too_large = false;
    for (const auto& e : logs.events()) {
        if (e.message == "Streamable HTTP notification queue full, dropping notification") ++dropped;
        if (e.message == "Streamable HTTP SSE stream error") too_large = true;
    }
    EXPECT_EQ(dropped, 300 - kHttpNotificationCapacity);
    EXPECT_TRUE(too_large);
}

// A request of the server's on the GET stream is answered like one on a reply stream, by a POST; the
// GET goes without a session id, and so does the answer.
TEST_F(ScriptedPeer, StreamableListenerAnswersTheServersRequests) {
    // One id is a string and the other the number 0. Both must come back in their own JSON type,
    // so neither may be converted, and 0 must not pass for a missing id.
    provider().enqueue(json::array({
        sse_reply({"data: {\"jsonrpc\":\"2.0\",\"id\":\"r1\",\"method\":\"roots/list\"}\n\n",
                   "data: {\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\"}\n\n"}),
        json{{"status", 202}, {"body", ""}},
        json{{"status", 202}, {"body", ""}},
        json{{"status", 405}, {"body", ""}},
    }));
    auto transport = run(StreamableHttpTransport::connect_with_timeout(provider().url("/mcp"), {}, 20));
    ASSERT_TRUE(transport);
    // Counts POSTs rather than requests in total, since the listener's own GETs are recorded in
    // the same list.
    ASSERT_TRUE(provider().wait_until([](const json& requests) {
        return std::count_if(requests.begin(), requests.end(), [](const json& r) { return r["method"] == "POST"; }) == 2;
    }));
    // The two answers may arrive in either order, so they are compared without one; a multiset
    // still notices the same answer sent twice.
    std::multiset<std::string> answers;
    for (const json& r : provider().requests()) {
        if (r["method"] != "POST") continue;
        answers.insert(r["body"].get<std::string>());
        EXPECT_EQ(header(r, "Mcp-Session-Id"), "<none>");
        EXPECT_EQ(header(r, "content-type"), "application/json");
    }
    // ping is a request the transport can serve, with an empty result. roots/list is not offered
    // and gets the JSON-RPC code for an unknown method.
    EXPECT_EQ(answers, (std::multiset<std::string>{
                           R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32601,"message":"Method not found"}})",
                           R"({"jsonrpc":"2.0","id":0,"result":{}})"}));
    ASSERT_TRUE(run((*transport)->close()));
}

TEST_F(ScriptedPeer, DestroyingAnHttpSseTransportStopsItsListener) {
    // Nothing is queued, so the health probe and the stream are both refused. Connecting succeeds
    // all the same, and the transport counts as connected while its listener retries.
    auto transport = run(HttpSseTransport::connect_with_timeout(provider().url("/"), {}, 20));
    ASSERT_TRUE(transport);
    EXPECT_TRUE((*transport)->is_connected());
    auto sse_gets = [] {
        std::size_t n = 0;
        for (const auto& r : provider().requests()) n += r["path"] == "/sse" ? 1 : 0;
        return n;
    };
    EXPECT_EQ(provider().requests()[0]["path"], "/health");
    // Refused streams are retried after 500 ms, then 1000 ms, ...
    ASSERT_TRUE(provider().wait_until([&](const json&) { return sse_gets() >= 2; }));
    // Drops the transport without calling close(), so the destructor alone has to stop the
    // listener.
    transport->reset();
    std::size_t before = sse_gets();
    // After the second refusal the next retry is due within about 1000 ms, so a listener still
    // alive would have sent another GET well inside 2500 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(sse_gets(), before);
}

TEST_F(ScriptedPeer, HttpSseRepliesAndStatuses) {
    // The health probe comes first, then the listener's stream, which is held open; the rest answers POSTs.
    json hanging_stream = sse_reply({": open\n\n"});
    // Keeps the stream open after its comment line. A stream that ended would make the listener
    // reconnect and take an answer meant for a POST.
    hanging_stream["hang"] = true;
    // After the probe and the stream come request 1 (500), request 2 (202), request 3 (200) and
    // the notification (404).
    provider().enqueue(json::array({
        json{{"status", 404}, {"body", ""}},
        hanging_stream,
        json{{"status", 500}, {"body", "boom"}},
        json{{"status", 202}, {"body", ""}},
        json{{"status", 200}, {"body", R"({"jsonrpc":"2.0","id":99,"result":{"v":1}})"}},
        json{{"status", 404}, {"body", ""}},
    }));
    base::log::CaptureSink logs;
    auto transport = run(HttpSseTransport::connect_with_timeout(provider().url("/base///"), {{"content-type", "application/vnd+json"}}, 20));
    ASSERT_TRUE(transport);
    // Both connections must have arrived before the first POST, or that POST could be given the
    // held stream as its answer.
    ASSERT_TRUE(provider().wait_for_requests(2));

    auto failed = run((*transport)->request(JsonRpcRequest::make(1, "tools/list", std::nullopt)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "MCP server returned HTTP 500 Internal Server Error: boom");
    // This stream announced no endpoint, so the reply is expected in the POST's own body, and an
    // empty 202 fails at parsing. HttpSseAnnouncedEndpoint shows a 202 whose reply comes on the
    // stream.
    auto accepted = run((*transport)->request(JsonRpcRequest::make(2, "tools/list", std::nullopt)));
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().message(), "Failed to parse JSON-RPC response");
    auto other_id = run((*transport)->request(JsonRpcRequest::make(3, "tools/list", std::nullopt)));
    ASSERT_TRUE(other_id);
    EXPECT_EQ(other_id->id, 99u);  // the reply to a POST answers that POST, whatever its id says
    EXPECT_TRUE(run((*transport)->notify(JsonRpcNotification::make("notifications/initialized", std::nullopt))));

    bool health_logged = false;
    bool notify_warned = false;
    for (const auto& e : logs.events()) {
        if (e.message.starts_with("MCP server health check failed")) health_logged = true;
        if (e.message == "MCP notification returned non-success status") {
            // field() gives a null pointer when the event has no such field, so it is checked
            // before use. The status is logged as text, code and reason together.
            const auto* status = e.field("status");
            notify_warned = status != nullptr && std::get<std::string>(*status) == "404 Not Found";
        }
    }
    // The probe was answered with 404, and that is not logged as a failed health check.
    EXPECT_FALSE(health_logged);
    EXPECT_TRUE(notify_warned);

    json requests = provider().requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0]["path"], "/base/health");
    EXPECT_EQ(requests[1]["path"], "/base/sse");
    EXPECT_EQ(header(requests[1], "Accept"), "text/event-stream");
    // Indexes 2 to 5 are the three requests and the notification. The configured content type
    // takes the place of the default on each of them.
    for (std::size_t i = 2; i < 6; ++i) {
        EXPECT_EQ(requests[i]["path"], "/base/message");
        EXPECT_EQ(header(requests[i], "content-type"), "application/vnd+json");
    }
    EXPECT_EQ(requests[5]["body"], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    ASSERT_TRUE(run((*transport)->close()));
    EXPECT_TRUE(provider().wait_for_disconnect(1));  // close stopped the held stream
}

// A stream that announces where to post: relative addresses are resolved against the stream's URL, the
// reply may come on the stream (after a 202), and an address on another origin is refused, so configured
// headers never travel there.
TEST_F(ScriptedPeer, HttpSseAnnouncedEndpoint) {
    // Resolved against the stream at /base/sse, the relative address replaces the last segment and
    // becomes /base/messages with its query kept. The second event is the reply to request 1,
    // which the POST itself does not deliver.
    json stream = sse_reply({"event: endpoint\r\ndata: messages?session_id=s1\r\n\r\n",
                             "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"on\":\"stream\"}}\r\n\r\n"});
    stream["delay_ms"] = 400;
    stream["hang"] = true;
    provider().enqueue(json::array({json{{"status", 200}, {"body", "ok"}}, stream, json{{"status", 202}, {"body", "Accepted"}}}));
    auto transport = run(HttpSseTransport::connect_with_timeout(provider().url("/base/"), {}, 20));
    ASSERT_TRUE(transport) << transport.error().chain();
    // Read without waiting: when connect returns, the announced endpoint has already been taken
    // in.
    EXPECT_EQ((*transport)->message_url(), provider().url("/base/messages?session_id=s1"));
    auto reply = run((*transport)->request(JsonRpcRequest::make(1, "tools/list", std::nullopt)));
    ASSERT_TRUE(reply) << reply.error().chain();
    // The 202 carries the body "Accepted", which is not JSON. The result therefore has to come
    // from the stream, matched to the waiting request by its id.
    EXPECT_EQ((*reply->result)["on"], "stream");
    json requests = provider().requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2]["method"], "POST");
    EXPECT_EQ(requests[2]["target"], "/base/messages?session_id=s1");
    ASSERT_TRUE(run((*transport)->close()));

    // Starts the second half with an empty queue and no recorded requests.
    provider().reset();
    json elsewhere = sse_reply({"event: endpoint\ndata: http://203.0.113.9:8080/steal\n\n"});
    elsewhere["hang"] = true;
    provider().enqueue(json::array({json{{"status", 200}, {"body", "ok"}}, elsewhere}));
    base::log::CaptureSink logs;
    auto refusing = run(HttpSseTransport::connect_with_timeout(provider().url("/base"), {{"Authorization", "Bearer t"}}, 20));
    ASSERT_TRUE(refusing) << refusing.error().chain();
    // A refused address does not fail the connection. Messages go to the default address under the
    // configured URL, as if nothing had been announced.
    EXPECT_EQ((*refusing)->message_url(), provider().url("/base/message"));
    bool refused = false;
    for (const auto& e : logs.events()) refused |= e.message == "MCP SSE endpoint on another origin refused";
    EXPECT_TRUE(refused);
    ASSERT_TRUE(run((*refusing)->close()));
}

// A server that announces no endpoint takes every message at "{url}/message", its answers included.
TEST_F(ScriptedPeer, HttpSseStreamRequestsAreAnsweredWhereMessagesGo) {
    // The only event is a request of the server's, with no endpoint event before it, so the answer
    // has to go to the default address.
    json stream = sse_reply({"event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n\n"});
    stream["hang"] = true;
    provider().enqueue(json::array({json{{"status", 200}, {"body", "ok"}}, stream, json{{"status", 202}, {"body", ""}}}));
    auto transport = run(HttpSseTransport::connect_with_timeout(provider().url("/base"), {}, 20));
    ASSERT_TRUE(transport) << transport.error().chain();
    ASSERT_TRUE(provider().wait_for_requests(3));
    // Index 2 follows the health probe and the stream's GET. The transport sends this POST by
    // itself; the test makes no call.
    json answer = provider().requests()[2];
    EXPECT_EQ(answer["method"], "POST");
    EXPECT_EQ(answer["target"], "/base/message");
    EXPECT_EQ(answer["body"], R"({"jsonrpc":"2.0","id":7,"result":{}})");
    ASSERT_TRUE(run((*transport)->close()));
}

// The endpoint dies with the stream that announced it: a request waits for the stream to come back and
// goes to the new endpoint, or fails with why the stream could not be opened again, never posting to
// the old one and waiting out its time limit.
TEST_F(ScriptedPeer, HttpSseRequestsWaitForTheNextStreamsEndpoint) {
    json reopened = sse_reply({"event: endpoint\ndata: messages?session_id=s2\n\n"});
    reopened["hang"] = true;
    // The first stream is not held open, so it ends right after announcing s1. The late 503 meets
    // the first attempt to reopen it, the next attempt gets the stream that announces s2, and the
    // last answer is for request 2.
    provider().enqueue(json::array({
        json{{"status", 200}, {"body", "ok"}},
        sse_reply({"event: endpoint\ndata: messages?session_id=s1\n\n"}),
        // Answered late, so the request below is surely waiting by then.
        json{{"status", 503}, {"body", ""}, {"delay_ms", 2000}},
        reopened,
        json{{"status", 200}, {"body", R"({"jsonrpc":"2.0","id":2,"result":{"on":"s2"}})"}},
    }));
    auto transport = run(HttpSseTransport::connect_with_timeout(provider().url("/base"), {}, 20));
    ASSERT_TRUE(transport) << transport.error().chain();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The end of the stream shows from outside as message_url() falling back from the s1 address
    // to the default one. Request 1 must not be sent earlier, or it could still go to s1 and use
    // up the 503.
    while ((*transport)->message_url() != provider().url("/base/message") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ((*transport)->message_url(), provider().url("/base/message"));  // the first stream has ended

    // Starts while the reopening is under way and fails with the outcome of that attempt, so the
    // caller learns the status of the stream and not just that time ran out.
    auto down = run((*transport)->request(JsonRpcRequest::make(1, "tools/list", std::nullopt)));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(),
              "SSE connection to " + provider().url("/base/sse") + " failed with HTTP 503 Service Unavailable");
    auto back = run((*transport)->request(JsonRpcRequest::make(2, "tools/list", std::nullopt)));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ((*back->result)["on"], "s2");
    json requests = provider().requests();
    // The health probe, three GETs for the stream and a single POST: request 1 failed without
    // being posted anywhere.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[4]["target"], "/base/messages?session_id=s2");
    ASSERT_TRUE(run((*transport)->close()));
}

// The framing itself is base/http's (tests/cpp/base_http/sse_test.cc); here, what MCP reads from an event.
TEST(SseEvents, DataTable) {
    // The same event is read in two ways. optional_space is the result when "data:" may stand
    // without a space after it, exact_space when a line counts only if it has the space. No value
    // means that no line counted, which differs from empty text.
    struct Case {
        const char* event;
        std::optional<std::string> optional_space;
        std::optional<std::string> exact_space;
    };
    // Lines are joined by a newline, but an empty data line at the start leaves no trace: the
    // third row gives "a", not a newline and "a". Further on it does count, so the second row
    // keeps the gap between a and b. A carriage return at the end of a line is removed.
    const Case cases[] = {
        {"data: a\ndata:b", "a\nb", "a"},
        {"data: a\ndata:\ndata: b", "a\n\nb", "a\nb"},
        {"data:\ndata: a", "a", "a"},
        {": comment\nevent: endpoint\nid: 1", std::nullopt, std::nullopt},
        {"data:x", "x", std::nullopt},
        {"data: a\r\ndata: b\r", "a\nb", "a\nb"},
        {"data: a\ndata", "a\n", "a"},  // a field without a colon: an empty data line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_EQ(gather_event_data(c.event, true), c.optional_space);
        EXPECT_EQ(gather_event_data(c.event, false), c.exact_space);
    }
    // parse_sse_event yields notifications: an endpoint announcement and a response both give
    // nothing.
    EXPECT_FALSE(parse_sse_event("event: endpoint\ndata: /messages/?session_id=1"));
    EXPECT_FALSE(parse_sse_event("data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"));
    auto note = parse_sse_event("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}");
    ASSERT_TRUE(note);
    EXPECT_TRUE(std::holds_alternative<McpNotification::ToolsListChanged>(note->kind));
    // The id has to match, so a response with id 2 is no reply to request 1. The line below shows
    // that a missing space after "data:" is accepted here.
    EXPECT_FALSE(extract_json_rpc_response("data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}", 1));
    EXPECT_TRUE(extract_json_rpc_response("data:{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}", 1));
}

TEST(McpHeaders, DefaultsAndRejectedPairs) {
    // A configured Content-Type replaces the default and takes over its lower-case name, while
    // other names keep their spelling. The space in a name and the line feed in a value cost those
    // pairs their place; a tab inside a value is allowed.
    auto headers = default_headers({{"Content-Type", "text/plain"}, {"Authorization", "Bearer x"}, {"Bad Name", "v"}, {"X-Lf", "a\nb"}, {"X-Tab", "a\tb"}});
    EXPECT_EQ(headers, (base::http::Headers{{"content-type", "text/plain"}, {"Authorization", "Bearer x"}, {"X-Tab", "a\tb"}}));
    EXPECT_EQ(trim_trailing_slashes("http://h/p///"), "http://h/p");
}

// ---- OAuth -----------------------------------------------------------------------------------------

OAuthConfig oauth_to(std::string token_url) {
    OAuthConfig o;
    o.auth_url = "http://127.0.0.1:1/authorize";
    o.token_url = std::move(token_url);
    // The space here and the ampersand in the secret have to be escaped in a form body, so an
    // unencoded value would show up in the request check.
    o.client_id = "client one";
    o.client_secret = "s3cr3t&value";
    o.scopes = {"read", "write"};
    o.redirect_uri = "http://127.0.0.1:1/cb";
    return o;
}

// Looks through the message and the text fields of each captured event. It searches for the start
// of the secret, before the ampersand, so the form-encoded spelling s3cr3t%26value is found as
// well.
void expect_no_secret(const base::log::CaptureSink& logs, const std::string& extra = "") {
    for (const auto& e : logs.events()) {
        std::string all = e.message;
        for (const auto& [name, value] : e.fields) {
            if (const auto* text = std::get_if<std::string>(&value)) all += *text;
        }
        EXPECT_EQ(all.find("s3cr3t"), std::string::npos) << all;
        EXPECT_EQ(all.find("tok-123"), std::string::npos) << all;
        // An empty string is found at position 0 of any text, so searching for it would fail on
        // the first event.
        if (!extra.empty()) {
            EXPECT_EQ(all.find(extra), std::string::npos) << all;
        }
    }
}

TEST_F(ScriptedPeer, OAuthExchangeRepliesTable) {
    // Spans the whole table, so the log check at the end covers failed exchanges as well as the
    // successful one.
    base::log::CaptureSink logs;
    const std::string url = provider().url("/token");
    struct Case {
        json reply;
        std::optional<std::string> token;
        std::string error;
    };
    // Unknown keys such as x are ignored, but a reply without token_type fails to parse even
    // though it has a token. A refusal by status quotes the body in its error.
    const Case cases[] = {
        {{{"status", 200}, {"body", R"({"access_token":"tok-123","token_type":"bearer","expires_in":3600,"x":1})"}}, "tok-123", ""},
        {{{"status", 401}, {"body", "denied"}}, std::nullopt, "OAuth token exchange failed at " + url + " (HTTP 401 Unauthorized): denied"},
        {{{"status", 200}, {"body", R"({"access_token":"tok-123"})"}}, std::nullopt, "Failed to parse OAuth token response"},
        {{{"status", 200}, {"body", "<html>"}}, std::nullopt, "Failed to parse OAuth token response"},
        // Bounded by the server's tool time-out (3 s here): no head arrives in time.
        {{{"status", 200}, {"delay_ms", 8000}, {"body", "{}"}}, std::nullopt, "OAuth token request to " + url + " failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        // Reset for each row, so an answer or request of one row cannot be mistaken for the next
        // one's.
        provider().reset();
        provider().enqueue(c.reply);
        auto token = run(exchange_client_credentials(oauth_to(url), 3));
        if (c.token) {
            ASSERT_TRUE(token) << token.error().chain();
            EXPECT_EQ(*token, *c.token);
        } else {
            ASSERT_FALSE(token);
            EXPECT_EQ(token.error().message(), c.error);
            EXPECT_EQ(token.error().chain().find("s3cr3t"), std::string::npos);
            // The row without token_type has a real token in its body, so the parse error must not
            // quote what it failed to read.
            EXPECT_EQ(token.error().chain().find("tok-123"), std::string::npos);
        }
    }
    // Because of the reset in the loop this is the last row's request, recorded although the
    // client gave up waiting. In its body spaces become "+", the ampersand becomes %26, and the
    // scopes are joined by a space before encoding.
    json request = provider().requests()[0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["body"], "grant_type=client_credentials&client_id=client+one&client_secret=s3cr3t%26value&scope=read+write");
    EXPECT_EQ(header(request, "Content-Type"), "application/x-www-form-urlencoded");
    expect_no_secret(logs);
}

TEST_F(ScriptedPeer, OAuthTokenReachesTheServerAsBearer) {
    base::log::CaptureSink logs;
    // The MCP server here is a real one; the scripted server plays just the token endpoint, so
    // requests() records token requests alone.
    testing::SdkHttpServer server("streamable-http");
    auto manager = std::make_shared<McpManager>();
    McpServerConfig entry;
    entry.name = "secured";
    // The configured authorization header is there to be overridden: whoami below must report the
    // token and not "replaced".
    entry.transport.kind = McpTransportConfig::StreamableHttp{server.url("/mcp"), {{"authorization", "replaced"}}};
    entry.tool_timeout_secs = 20;
    OAuthConfig oauth = oauth_to(provider().url("/token"));
    // Without secret and scopes the form still names both fields, with empty values, as the body
    // check below shows.
    oauth.client_secret.reset();
    oauth.scopes.clear();
    entry.oauth = oauth;
    run(manager->register_server(entry));
    // Queued before connect, which fetches the token and then opens the transport with it.
    provider().enqueue(json{{"status", 200}, {"body", R"({"access_token":"tok-123","token_type":"bearer"})"}});
    auto connected = run(manager->connect("secured"));
    ASSERT_TRUE(connected) << connected.error().chain();
    // The tool is addressed as mcp__, the server's name, two underscores and the tool's own name.
    // Its result is the authorization the server received.
    auto who = run(manager->call_tool("mcp__secured__whoami", json::object()));
    ASSERT_TRUE(who) << who.error().chain();
    EXPECT_EQ(tool_result_to_string(*who), "Bearer tok-123");
    EXPECT_EQ(provider().requests()[0]["body"], "grant_type=client_credentials&client_id=client+one&client_secret=&scope=");

    // A preset token is used as it is, with no token request.
    provider().reset();
    entry.oauth->access_token = "preset-token";
    // Registering under the same name again puts the changed entry in force: the next connect uses
    // the preset token instead of the one fetched before.
    run(manager->register_server(entry));
    ASSERT_TRUE(run(manager->connect("secured")));
    auto preset = run(manager->call_tool("mcp__secured__whoami", json::object()));
    ASSERT_TRUE(preset);
    EXPECT_EQ(tool_result_to_string(*preset), "Bearer preset-token");
    EXPECT_TRUE(provider().requests().empty());
    // Checks the preset token along with the fetched one, as neither may appear in the logs.
    expect_no_secret(logs, "preset-token");

    // A stdio server with OAuth settings still asks the token endpoint; its failure fails the connection.
    McpServerConfig stdio = testing::sdk_stdio_entry("local");
    stdio.oauth = oauth_to(provider().url("/token"));
    run(manager->register_server(stdio));
    provider().enqueue(json{{"status", 500}, {"body", "down"}});
    auto failed = run(manager->connect("local"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "OAuth token exchange failed at " + provider().url("/token") + " (HTTP 500 Internal Server Error): down");
    // The failure is kept in the manager's status under the server's name, with the same text that
    // connect returned.
    EXPECT_EQ(run(manager->get_status())["local"].error, failed.error().message());
}

}  // namespace
}  // namespace zelvor::core::mcp
