// The client against the loopback harness over every transport: the handshake gate, decisions, the
// reply checks, time-outs, a dead harness, concurrent requests and the replies a reader skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "ahp/client.h"
#include "ahp/ahp_fixture.h"

namespace zelvor::ahp {
namespace {

using testing::HarnessServer;
using testing::run;
using testing::steered;
using testing::harness_log;

enum class Kind { stdio, unix_socket, http, ws, wss };

// Gives the last part of each parameterised test's name, so the names must be distinct and hold
// only characters that GoogleTest accepts there.
std::string kind_name(Kind k) {
    switch (k) {
        case Kind::stdio: return "stdio";
        case Kind::unix_socket: return "unix";
        case Kind::http: return "http";
        case Kind::ws: return "ws";
        case Kind::wss: return "wss";
    }
    return "?";
}

// The shared test CA for wss; SSL_CERT_FILE names it for the whole test process.
const testing::TestCa& test_ca() {
    // Made on the first call and then shared, so a run without wss tests needs no openssl. `dir`
    // is declared before `ca` and so outlives it; the certificate paths stay usable until the
    // process ends.
    static testing::TempTree dir;
    // The variable is set inside the initialiser, so it is in place once any caller holds the CA.
    // Harness asks for the CA in its constructor, which puts this before the first wss client is
    // made.
    static testing::TestCa ca = [] {
        testing::TestCa made = testing::make_test_ca(dir.root());
        ::setenv("SSL_CERT_FILE", made.ca_cert.c_str(), 1);
        return made;
    }();
    return ca;
}

// One harness of the given kind, and the Transport that reaches it.
class Harness {
public:
    // The arguments are built from the back: the log option goes in front of `extra`, then each
    // case puts its mode in front of that. For ws the harness gets: ws --log <path> <extra>.
    Harness(Kind kind, std::vector<std::string> extra = {}) : kind_(kind) {
        log_ = dir_.root() / "harness.log";
        extra.insert(extra.begin(), {"--log", log_.string()});
        switch (kind) {
            case Kind::stdio: {
                // No server here: the client starts this command itself when it connects, so the
                // harness is the client's own child.
                std::vector<std::string> args{testing::kHarness, "stdio"};
                args.insert(args.end(), extra.begin(), extra.end());
                transport_ = StdioTransportSpec{"python3", args};
                break;
            }
            case Kind::unix_socket: {
                std::string path = (dir_.root() / "harness.sock").string();
                extra.insert(extra.begin(), {"unix", path});
                // The constructor returns only after the READY line, so the harness has announced
                // itself before a client connects. The socket path was chosen here, so ready() is
                // not needed.
                server_.emplace(extra);
                transport_ = UnixSocketTransportSpec{path};
                break;
            }
            case Kind::http:
                extra.insert(extra.begin(), "http");
                server_.emplace(extra);
                // ready() is the text after "READY ", here the port the harness listens on; no
                // port is fixed in the tests.
                transport_ = HttpTransportSpec{"http://127.0.0.1:" + server_->ready() + "/ahp", std::nullopt};
                break;
            case Kind::ws:
                extra.insert(extra.begin(), "ws");
                server_.emplace(extra);
                transport_ = WebSocketTransportSpec{"ws://127.0.0.1:" + server_->ready() + "/ahp", std::nullopt};
                break;
            case Kind::wss: {
                const testing::TestCa& ca = test_ca();
                extra.insert(extra.begin(), {"ws", "--tls", ca.server_cert.string(), ca.server_key.string()});
                server_.emplace(extra);
                transport_ = WebSocketTransportSpec{"wss://127.0.0.1:" + server_->ready() + "/ahp", std::nullopt};
                break;
            }
        }
    }

    Transport transport() const { return transport_; }
    const std::filesystem::path& log_path() const { return log_; }

    // Failures throw instead of coming back as a Result, so a test whose subject lies further on
    // ends here with the reason. `timeout_ms` becomes the client's own limit for its requests.
    std::shared_ptr<AhpClient> connect(std::uint64_t timeout_ms = 10000) {
        auto made = run(AhpClient::create_with_config(transport_, ClientConfig{timeout_ms}));
        if (!made) throw std::runtime_error("connect: " + made.error().message());
        return *made;
    }
    // For tests about what follows the handshake. It retries through greet, so a limit of 300 ms
    // can be set for the test without failing on a harness that is slow to start.
    std::shared_ptr<AhpClient> connect_and_greet(std::uint64_t timeout_ms = 10000) {
        auto client = connect(timeout_ms);
        auto greeted = testing::greet(*client);
        if (!greeted) throw std::runtime_error("handshake: " + greeted.error().message());
        return client;
    }

private:
    Kind kind_;
    // Declared before server_, so it is destroyed after it: the harness is stopped while the
    // directory of its log and socket is still there.
    testing::TempTree dir_;
    std::filesystem::path log_;
    // Empty for stdio, where there is no server to stop.
    std::optional<HarnessServer> server_;
    Transport transport_;
};

// Two levels of failure: an error from the client comes back in the Result for the test to check,
// while a task that could not finish makes run throw.
base::Result<Decision> send_to(const std::shared_ptr<AhpClient>& client, AhpEvent event) {
    return run(client->send_event_full(std::move(event)));
}

// Gives the inner messages, without their log entries, in log order. An entry with no message, or
// a message with no method, is passed over.
std::vector<nlohmann::json> messages_with_method(const std::vector<nlohmann::json>& log, std::string_view method) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : log) {
        if (entry.contains("message") && entry["message"].value("method", "") == method) out.push_back(entry["message"]);
    }
    return out;
}

// Holds no state: each test builds its own Harness from the parameter, so the tests share no
// connection or log.
class ClientOverTransport : public ::testing::TestWithParam<Kind> {};

TEST_P(ClientOverTransport, EventsWaitForTheHandshake) {
    Harness harness(GetParam());
    auto client = harness.connect();
    // One kind that waits for an answer and one that is only a notification: the gate has to stop
    // both.
    for (EventType type : {EventType::pre_action, EventType::post_action}) {
        base::Result<Decision> refused = send_to(client, testing::make_event(type));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Protocol error: Handshake must complete before sending AHP operations");
        EXPECT_EQ(error_kind(refused.error()), AhpErrorKind::protocol);
    }
    base::Result<HandshakeResponse> greeted = run(client->handshake(handshake_capabilities()));
    ASSERT_TRUE(greeted) << greeted.error().message();
    EXPECT_EQ(greeted->harness_info.name, "loopback");
    base::Result<Decision> after = send_to(client, testing::make_event(EventType::pre_action, {{"marker", 1}}));
    ASSERT_TRUE(after) << after.error().message();

    auto log = harness_log(harness.log_path());
    ASSERT_FALSE(log.empty());
    // The handshake came first: nothing of the refused events reached the harness.
    const nlohmann::json& first = log.front()["message"];
    EXPECT_EQ(first["method"], "ahp/handshake");
    EXPECT_EQ(first["jsonrpc"], "2.0");
    EXPECT_EQ(first["params"]["protocol_version"], "2.4");
    EXPECT_EQ(first["params"]["session_id"], client->session_id());
    EXPECT_EQ(first["params"]["agent_id"], client->agent_id());
    EXPECT_EQ(first["params"]["agent_info"]["framework"], "zelvor-ahp");
    // Tied to the list that handshake_capabilities() returns; a capability added there changes
    // this count.
    EXPECT_EQ(first["params"]["agent_info"]["capabilities"].size(), 23u);
    auto events = messages_with_method(log, "ahp/event");
    // Three events were handed to the client but one was sent. The marker tells it from the two
    // refused ones, whose payload was empty.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["params"]["payload"]["marker"], 1);
    EXPECT_EQ(events[0]["params"]["event_type"], "pre_action");
}

TEST_P(ClientOverTransport, DecisionsOfEveryKindArrive) {
    Harness harness(GetParam());
    auto client = harness.connect_and_greet();

    // The answer wanted travels inside the event's payload, so each call here scripts its own
    // reply. The event kinds vary, but all of them are kinds that wait for the harness.
    auto allow = send_to(client, steered(EventType::pre_action, {{"result", {{"decision", "allow"}, {"modified_payload", {{"x", 1}}}}}}));
    ASSERT_TRUE(allow) << allow.error().message();
    EXPECT_EQ(std::get<AllowDecision>(*allow).modified_payload, (nlohmann::json{{"x", 1}}));

    auto block = send_to(client, steered(EventType::pre_prompt, {{"result", {{"decision", "block"}, {"reason", "x"}}}}));
    ASSERT_TRUE(block) << block.error().message();
    EXPECT_EQ(std::get<BlockDecision>(*block).reason, "x");

    auto modify = send_to(client, steered(EventType::confirmation, {{"result", {{"decision", "modify"}, {"modified_payload", "new"}}}}));
    ASSERT_TRUE(modify) << modify.error().message();
    EXPECT_EQ(std::get<ModifyDecision>(*modify).modified_payload, "new");

    auto defer = send_to(client, steered(EventType::rate_limit, {{"result", {{"decision", "defer"}, {"retry_after_ms", 250}}}}));
    ASSERT_TRUE(defer) << defer.error().message();
    EXPECT_EQ(std::get<DeferDecision>(*defer).retry_after_ms, 250u);

    auto escalate = send_to(client, steered(EventType::query, {{"result", {{"decision", "escalate"}, {"reason", "r"}}}}));
    ASSERT_TRUE(escalate) << escalate.error().message();
    EXPECT_EQ(std::get<EscalateDecision>(*escalate).reason, "r");
    // A member the reply left out stays empty instead of becoming an empty string.
    EXPECT_FALSE(std::get<EscalateDecision>(*escalate).escalation_target);

    // Members a decision does not know still reach a caller that asks for the whole answer.
    nlohmann::json intent = {{"decision", "allow"}, {"detected_intent", "fix"}, {"confidence", 0.5}};
    auto answered = run(client->send_event(steered(EventType::intent_detection, {{"result", intent}})));
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_TRUE(std::holds_alternative<AllowDecision>(answered->decision));
    EXPECT_EQ(answered->result, intent);

    // An unknown decision, and a block without its reason. Both are well-formed JSON-RPC replies,
    // so the error is of the serialization kind, not protocol. The second goes over the same
    // client, which shows that a bad answer does not end the connection.
    for (nlohmann::json bad : {nlohmann::json{{"decision", "maybe"}}, nlohmann::json{{"decision", "block"}}}) {
        auto refused = send_to(client, steered(EventType::pre_action, {{"result", bad}}));
        ASSERT_FALSE(refused) << bad.dump();
        EXPECT_EQ(error_kind(refused.error()), AhpErrorKind::serialization);
        EXPECT_TRUE(refused.error().message().starts_with("Serialization error: ")) << refused.error().message();
    }
}

TEST_P(ClientOverTransport, RepliesAreCheckedInOrder) {
    Harness harness(GetParam());
    auto client = harness.connect_and_greet();
    struct Case {
        nlohmann::json reply;
        std::string error;
    };
    // Each row fixes which check wins. A wrong version is reported although the result is good; an
    // error is reported although a result stands beside it; a null result counts the same as none.
    std::vector<Case> cases = {
        {{{"jsonrpc", "1.0"}, {"result", {{"decision", "allow"}}}}, "Protocol error: Event failed: invalid JSON-RPC version 1.0"},
        {{{"jsonrpc", "2.0"}, {"result", {{"decision", "allow"}}}, {"error", {{"code", -1}, {"message", "nope"}}}},
         "Protocol error: Event failed: nope"},
        {{{"jsonrpc", "2.0"}, {"result", nullptr}}, "Protocol error: Event failed: missing result"},
        {{{"jsonrpc", "2.0"}}, "Protocol error: Event failed: missing result"},
    };
    for (const Case& c : cases) {
        auto got = send_to(client, steered(EventType::pre_action, {{"reply", c.reply}}));
        ASSERT_FALSE(got) << c.reply.dump();
        EXPECT_EQ(got.error().message(), c.error);
    }
}

TEST_P(ClientOverTransport, AReplyForAnotherIdNeverAnswers) {
    Harness harness(GetParam());
    // Short because the kinds other than HTTP have to sit out the whole time-out before the test
    // can go on.
    auto client = harness.connect_and_greet(500);
    nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", "someone-else"}, {"result", {{"decision", "allow"}}}};
    auto got = send_to(client, steered(EventType::pre_action, {{"reply", reply}}));
    ASSERT_FALSE(got);
    if (GetParam() == Kind::http) {
        // One POST, one answer: the mismatch is seen at once.
        EXPECT_TRUE(got.error().message().starts_with("Protocol error: Event failed: response id mismatch, expected "))
            << got.error().message();
        EXPECT_TRUE(got.error().message().ends_with(", got someone-else")) << got.error().message();
    } else {
        // Here replies are matched to waiting requests by id. One for an unknown id is dropped and
        // the request keeps waiting, so the caller sees a time-out and not a mismatch.
        EXPECT_EQ(got.error().message(), "Timeout after 500ms");
        EXPECT_EQ(error_kind(got.error()), AhpErrorKind::timeout);
    }
}

TEST_P(ClientOverTransport, NotificationKindsAreAnsweredLocally) {
    Harness harness(GetParam());
    // The limit is what a wrongly waiting send would use up; the 450 ms bound below lies just
    // under it to catch that.
    auto client = harness.connect_and_greet(500);
    auto start = std::chrono::steady_clock::now();
    // The harness would never answer; notification kinds do not wait for it.
    auto got = send_to(client, steered(EventType::post_action, {{"silent", true}, {"result", {{"decision", "block"}, {"reason", "x"}}}}));
    ASSERT_TRUE(got) << got.error().message();
    // The steering asks for a block, so an allow can only have been made by the client.
    EXPECT_TRUE(std::holds_alternative<AllowDecision>(*got));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    // The send returns without waiting for the harness, so the log may not have the event yet and
    // has to be polled.
    auto log = testing::wait_for_log(harness.log_path(), [](const auto& l) { return messages_with_method(l, "ahp/event").size() == 1; });
    auto events = messages_with_method(log, "ahp/event");
    ASSERT_EQ(events.size(), 1u);
    // In JSON-RPC a message without an id is a notification, to which no reply is due.
    EXPECT_FALSE(events[0].contains("id"));
    EXPECT_EQ(events[0]["params"]["event_type"], "post_action");
}

TEST_P(ClientOverTransport, ASilentHarnessTimesOut) {
    Harness harness(GetParam());
    auto client = harness.connect_and_greet(300);
    auto got = send_to(client, steered(EventType::pre_action, {{"silent", true}}));
    ASSERT_FALSE(got);
    // Over HTTP the limit belongs to the HTTP request itself, so running out of time appears as a
    // transport error with that label.
    if (GetParam() == Kind::http) {
        EXPECT_TRUE(got.error().message().starts_with("Transport error: HTTP request failed: ")) << got.error().message();
    } else {
        EXPECT_EQ(got.error().message(), "Timeout after 300ms");
    }
}

TEST_P(ClientOverTransport, ADeadHarnessFailsEverySend) {
    Harness harness(GetParam());
    // Gives each send one second at most, which leaves the 8 s bound below wide room for a busy
    // machine.
    auto client = harness.connect_and_greet(1000);
    // Steers the harness to exit instead of answering, so this request loses its peer while it
    // waits.
    auto first = send_to(client, steered(EventType::pre_action, {{"exit", true}}));
    ASSERT_FALSE(first);
    // Later sends fail too (time-out or a transport error), within the client's time-out.
    auto start = std::chrono::steady_clock::now();
    auto later = send_to(client, testing::make_event(EventType::pre_action));
    ASSERT_FALSE(later);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    auto note = send_to(client, testing::make_event(EventType::heartbeat));
    (void)note;  // a notification may still be written into a closing connection; it must not hang
}

// A send bounded here, so that a send that hangs fails the test instead of stalling it.
base::Result<Decision> send_within(const std::shared_ptr<AhpClient>& client, AhpEvent event,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto sending = client->send_event_full(std::move(event));
    // An overrun of `limit` comes back as an error in the same Result as the client's own
    // time-out. Tests that must tell the two apart compare the message or use different lengths.
    return run(rt::with_timeout(limit, std::move(sending)));
}

bool is_http(Kind kind) { return kind == Kind::http; }

TEST_P(ClientOverTransport, AHarnessThatDiesFailsEveryLaterSendAtOnce) {
    // The harness exits by itself after its first event, so what follows meets a peer that is
    // already gone, not one that dies during a request.
    Harness harness(GetParam(), {"--exit-after-events", "1"});
    // Longer than both the 5 s of send_within and the 4 s checked below, so a send that waits for
    // its time-out cannot pass as a quick failure.
    auto client = harness.connect_and_greet(10000);
    (void)send_within(client, testing::make_event(EventType::post_action));  // the harness exits on it
    // Time for the harness to exit and for the client to notice before the first timed send.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Requests and notifications in turn: none waits for the time-out, none hangs.
    for (int i = 0; i < 6; ++i) {
        EventType type = i % 2 == 0 ? EventType::pre_action : EventType::post_action;
        auto start = std::chrono::steady_clock::now();
        auto got = send_within(client, testing::make_event(type));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(4)) << "send " << i;
        // A notification may still succeed, as it needs no reply; if it fails, it must not be by
        // time-out. Requests are held to more below.
        if (!got) {
            EXPECT_FALSE(got.error().is_timed_out()) << "send " << i << " hung";
        }
        if (type == EventType::pre_action) {
            ASSERT_FALSE(got) << "send " << i;
            // The first request may still meet the connection while it goes down, so its text is
            // left open. From then on the client knows it is closed. HTTP is left out because its
            // failures carry their own text.
            if (!is_http(GetParam()) && i > 0) {
                EXPECT_EQ(got.error().message(), "Connection closed") << "send " << i;
            }
        }
    }
}

TEST_P(ClientOverTransport, AHarnessThatStopsReadingFailsTheWriteWithinTheTimeOut) {
    if (is_http(GetParam())) GTEST_SKIP() << "the HTTP client's own time limit covers the whole request";
    Harness harness(GetParam(), {"--stop-reading"});
    auto client = harness.connect_and_greet(500);
    // More than any pipe or socket buffer holds, so the write itself has to wait for the harness.
    auto big = testing::make_event(EventType::pre_action, {{"text", std::string(16 * 1024 * 1024, 'x')}});
    auto start = std::chrono::steady_clock::now();
    // The outer limit is far above the client's 500 ms, so the text below shows that the client's
    // own limit ended the write.
    auto got = send_within(client, std::move(big), std::chrono::seconds(20));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Timeout after 500ms");
    // Well under the 20 s a hung write would take (the 16 MiB message is written first, slowly on a
    // busy machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // Part of a message went out: the connection cannot carry another, so later sends fail at once.
    start = std::chrono::steady_clock::now();
    auto later = send_within(client, testing::make_event(EventType::pre_action));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "Connection closed");
    // A notification needs no reply but still has to be written, so on a closed connection it
    // fails as a request does.
    auto note = send_within(client, testing::make_event(EventType::post_action));
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().message(), "Connection closed");
    // Failed at once, not after a wait of their own (their texts show they did not time out).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A figure of /proc/self/status ("VmHWM", the peak resident memory, or "VmRSS", the current one), in bytes.
std::uint64_t resident_bytes(std::string_view field) {
    // Read from Linux's proc file system. Where the file or the field is missing, the loop finds
    // nothing and the result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon must follow directly, so a field whose name merely begins with `field` does
        // not match.
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            // The figure is in kB after some white space; stoull skips the space and stops at the
            // unit. A line "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152.
            return std::stoull(line.substr(field.size() + 1)) * 1024;
        }
    }
    return 0;
}

TEST_P(ClientOverTransport, ALineWithNoEndFailsTheConnectionWithoutGrowingTheHost) {
    if (GetParam() != Kind::stdio && GetParam() != Kind::unix_socket) {
        GTEST_SKIP() << "an HTTP reply and a WebSocket message have bounds of their own";
    }
    Harness harness(GetParam());
    // A minute for the client and 90 s for the send below: if the flood were not noticed, the
    // client's time-out would come first, with a text other than the one expected.
    auto client = harness.connect_and_greet(60000);
    // The peak belongs to the whole process and does not fall when memory is freed, so the
    // difference below counts only growth beyond what earlier tests reached.
    const std::uint64_t peak_before = resident_bytes("VmHWM");
    const std::uint64_t held_before = resident_bytes("VmRSS");
    // Four times the most one line may hold, with no line feed: the harness counts as gone at once
    // (well before the minute the request may wait), and the host never held it all: at most the
    // bound and a copy of it while its buffer grew. Afterwards that is given back.
    const std::uint64_t flood = 4 * kMaxLineBytes;
    auto got = send_within(client, steered(EventType::pre_action, {{"endless_line", flood}}), std::chrono::seconds(90));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Connection closed");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer keeps freed blocks aside and its own shadow beside them: the figures are its, not ours.
    EXPECT_LT(resident_bytes("VmHWM") - peak_before, 3 * kMaxLineBytes);
    // The current figure, unlike the peak, falls again when memory is given back. Half a line's
    // bound is left for other growth, so a full line still held would fail here.
    EXPECT_LT(resident_bytes("VmRSS"), held_before + kMaxLineBytes / 2);
#else
    (void)peak_before;
    (void)held_before;
#endif
    auto later = send_within(client, testing::make_event(EventType::pre_action));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "Connection closed");
}

TEST_P(ClientOverTransport, ConcurrentRequestsGetTheirOwnReplies) {
    Harness harness(GetParam());
    auto client = harness.connect_and_greet();
    // Sent first but answered about 400 ms later than the other, so the replies arrive in the
    // opposite order to the requests.
    auto slow = steered(EventType::pre_action, {{"delay_ms", 400}, {"result", {{"decision", "block"}, {"reason", "first"}}}});
    auto fast = steered(EventType::pre_action, {{"result", {{"decision", "block"}, {"reason", "second"}}}});
    // Takes everything by value and captures nothing: a coroutine's frame keeps its parameters,
    // but captures would stay in the lambda object.
    auto both = [](std::shared_ptr<AhpClient> c, AhpEvent a, AhpEvent b) -> rt::Task<std::pair<base::Result<Decision>, base::Result<Decision>>> {
        // Both are spawned before either is joined, so the two requests are under way together;
        // awaiting them in turn would test nothing about matching.
        auto first = rt::spawn(c->send_event_full(std::move(a)));
        auto second = rt::spawn(c->send_event_full(std::move(b)));
        auto r2 = co_await second.join();
        auto r1 = co_await first.join();
        // Joined second first, but returned in sending order, so r1 belongs to the slow request.
        co_return std::make_pair(std::move(*r1), std::move(*r2));
    };
    auto job = both(client, slow, fast);
    auto [r1, r2] = run(std::move(job));
    ASSERT_TRUE(r1) << r1.error().message();
    ASSERT_TRUE(r2) << r2.error().message();
    EXPECT_EQ(std::get<BlockDecision>(*r1).reason, "first");
    EXPECT_EQ(std::get<BlockDecision>(*r2).reason, "second");
    auto events = messages_with_method(harness_log(harness.log_path()), "ahp/event");
    ASSERT_EQ(events.size(), 2u);
    // Distinct ids are what lets each reply find its own request.
    EXPECT_NE(events[0]["id"], events[1]["id"]);
}

TEST_P(ClientOverTransport, UnreadableRepliesAreSkipped) {
    if (GetParam() == Kind::http) GTEST_SKIP() << "one reply per request";
    Harness harness(GetParam());
    auto client = harness.connect_and_greet();
    // A complete, valid reply except for its id. If the client took the first decision to arrive,
    // the reason would be "stray" and the last check would fail.
    nlohmann::json stray = {{"jsonrpc", "2.0"}, {"id", "nobody"}, {"result", {{"decision", "block"}, {"reason", "stray"}}}};
    // Four texts sent ahead of the real answer: an empty one, one that is not JSON, one with a
    // numeric id and no result, and one for an unknown id. The reader has to pass over each and
    // keep the connection open.
    nlohmann::json steer = {{"before", {"", "plain text", R"({"jsonrpc":"2.0","id":7})", stray.dump()}},
                            {"result", {{"decision", "block"}, {"reason", "mine"}}}};
    // Binary messages and fragments exist only in WebSocket: a binary message is to be skipped,
    // while a reply split into fragments is to be joined and read.
    if (GetParam() == Kind::ws || GetParam() == Kind::wss) {
        steer["binary_before"] = true;
        steer["fragment"] = true;
    }
    auto got = send_to(client, steered(EventType::pre_action, steer));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::get<BlockDecision>(*got).reason, "mine");
}

// Runs each TEST_P above once per kind; a skip inside a test leaves out the kinds it does not fit.
// The lambda puts the transport's name into the test name in place of an index.
INSTANTIATE_TEST_SUITE_P(Transports, ClientOverTransport,
                         ::testing::Values(Kind::stdio, Kind::unix_socket, Kind::http, Kind::ws, Kind::wss),
                         [](const auto& info) { return kind_name(info.param); });

TEST(AhpClientIdentity, EachClientAndRequestHasItsOwnIds) {
    // A socket server, so both clients reach one harness; with stdio each would start its own.
    Harness harness(Kind::unix_socket);
    auto a = harness.connect();
    auto b = harness.connect();
    EXPECT_NE(a->session_id(), b->session_id());
    EXPECT_NE(a->agent_id(), b->agent_id());
    EXPECT_NE(a->session_id(), a->agent_id());
    EXPECT_EQ(a->session_id().size(), 36u);
    EXPECT_EQ(a->config().timeout_ms, 10000u);
    // The ids come from make() itself, so requests differ even without a client, and with the same
    // method and parameters.
    AhpRequest r1 = AhpRequest::make("m", nullptr);
    AhpRequest r2 = AhpRequest::make("m", nullptr);
    EXPECT_NE(r1.id, r2.id);
    EXPECT_EQ(r1.jsonrpc, "2.0");
}

TEST(AhpClientHandshake, FailuresCarryTheHandshakeLabel) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
        // Short only where the time-out is what the case is about.
        std::uint64_t timeout_ms = 10000;
    };
    // The first option scripts the whole reply, --handshake only its result. Faults in the reply
    // carry the handshake label, while a result of the wrong shape and a time-out keep their own
    // texts.
    std::vector<Case> cases = {
        {{"--handshake-reply", R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"go away"}})"},
         "Protocol error: Handshake failed: go away"},
        {{"--handshake-reply", R"({"jsonrpc":"2.0","result":null})"}, "Protocol error: Handshake failed: missing result"},
        {{"--handshake-reply", R"({"jsonrpc":"1.0","result":{}})"}, "Protocol error: Handshake failed: invalid JSON-RPC version 1.0"},
        {{"--handshake", "42"}, "Serialization error: invalid type: integer `42`, expected struct HandshakeResponse"},
        {{"--handshake-silent"}, "Timeout after 400ms", 400},
    };
    for (const Case& c : cases) {
        Harness harness(Kind::unix_socket, c.args);
        auto client = harness.connect(c.timeout_ms);
        // Called directly and not through greet, which would repeat the silent case for up to a
        // minute.
        auto got = run(client->handshake(handshake_capabilities()));
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().message(), c.error);
        EXPECT_FALSE(client->handshake_complete());
        // A failed handshake leaves the gate shut: the client refuses events just as if none had
        // been tried.
        auto refused = send_to(client, testing::make_event(EventType::pre_action));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Protocol error: Handshake must complete before sending AHP operations");
    }
}

TEST(AhpClientHandshake, AnyVersionAndConfigAreAccepted) {
    // The version differs from the 2.4 the client sends, and the time-out from the 10000 ms it is
    // created with, so a client that insisted on the one or adopted the other would fail below.
    Harness harness(Kind::stdio, {"--handshake", R"({"protocol_version":"9.9","harness_info":{"name":"n","version":"v","capabilities":[]},)"
                                                 R"("session_token":"secret","config":{"timeout_ms":500,"batch_size":1,"max_depth":3}})"});
    auto client = harness.connect();
    auto got = run(client->handshake(handshake_capabilities()));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->protocol_version, "9.9");
    EXPECT_EQ(client->config().timeout_ms, 10000u);  // the harness's config changes nothing here
    // An event that gets through shows the gate is open, and gives the log a message sent after
    // the token was known.
    ASSERT_TRUE(send_to(client, testing::make_event(EventType::pre_action)));
    // Searches the whole text of each entry, so the token would be found in whatever member it was
    // put.
    for (const auto& entry : harness_log(harness.log_path())) {
        EXPECT_EQ(entry.dump().find("secret"), std::string::npos);  // the token is never sent back
    }
}

}  // namespace
}  // namespace zelvor::ahp
