// The hook executor against the loopback harness: set-up with the handshake, decisions mapped to hook
// results, events nobody waits for, and failing open.
#include <gtest/gtest.h>

#include <algorithm>

#include "ahp/client.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "core/agent/events.h"
#include "core/ahp_executor/executor.h"
#include "support/temp_tree.h"

#include "ahp/ahp_fixture.h"

namespace zelvor::core::ahp_executor {
namespace {

using testing::harness_log;
using testing::HarnessServer;
using testing::run;
using hooks::HookResult;

// Fires hook events at a harness server started for each test, over a Unix socket or loopback
// HTTP, and judges the outcome both from the returned HookResult and from the harness's own log.
// tool_call() puts instructions for the harness into the event's arguments, fire() blocks until
// the executor has a result, and events_of() picks the events out of the log. A client has to be
// greeted before an executor built on it is used. Events sent aside arrive after fire() has
// returned, so tests wait for the log before they count them.
struct Harness {
    explicit Harness(std::vector<std::string> extra = {}) {
        path = (dir.root() / "h.sock").string();
        log = dir.root() / "log";
        std::vector<std::string> args{"unix", path, "--log", log.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        server.emplace(args);
    }
    // Declared before server and therefore destroyed after it, so the directory with the socket
    // and the log exists as long as the server does.
    testing::TempTree dir;
    std::string path;
    std::filesystem::path log;
    std::optional<HarnessServer> server;
};

// Takes the steps of AhpHookExecutor::create one by one, so that a test can choose the client's
// time-out: connect, greet, then wrap the client. A failure throws, which ends the test with the
// message instead of handing out a null executor.
std::shared_ptr<AhpHookExecutor> make_executor(const Harness& h, std::uint64_t timeout_ms = 10000) {
    auto client = run(ahp::AhpClient::create_with_config(ahp::UnixSocketTransportSpec{h.path}, ahp::ClientConfig{timeout_ms}));
    if (!client) throw std::runtime_error(client.error().message());
    auto greeted = testing::greet(**client);
    if (!greeted) throw std::runtime_error(greeted.error().message());
    return std::make_shared<AhpHookExecutor>(*client, kIdleThresholdMs);
}

// The steering object goes into args under "harness", where the harness finds out how to answer:
// with a given result, late, or not at all. Passing {} makes it null, which steers nothing. The
// event is a pre_tool_use because fire() waits for the decision on that kind.
hooks::HookEvent tool_call(nlohmann::json steer) {
    hooks::PreToolUseEvent e;
    e.session_id = "s1";
    e.tool = "bash";
    e.args = {{"harness", std::move(steer)}};
    e.working_directory = "/w";
    return hooks::HookEvent(std::move(e));
}

HookResult fire(const std::shared_ptr<AhpHookExecutor>& executor, const hooks::HookEvent& event) {
    return run(executor->fire(event));
}

// Leaves out the handshake and log entries without a message. Whole messages are returned, so a
// caller can look at the id as well as at the params.
std::vector<nlohmann::json> events_of(const std::filesystem::path& log) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : harness_log(log)) {
        if (entry.contains("message") && entry["message"].value("method", "") == "ahp/event") out.push_back(entry["message"]);
    }
    return out;
}

TEST(AhpHookExecutor, SetUpHandshakesOnceAndStartsEmpty) {
    // The configuration in this reply differs on purpose from what is checked below: it offers a
    // time-out of 500 and a batch size of 1, yet the client stays at 10000 and the executor at 10.
    // The session token is a recognisable string, so the log can be searched for it at the end.
    Harness h({"--handshake", R"({"protocol_version":"1.0","harness_info":{"name":"n","version":"v","capabilities":[]},)"
                              R"("session_token":"zz-session-zz","config":{"timeout_ms":500,"batch_size":1,"max_depth":3}})"});
    auto made = run(AhpHookExecutor::create(ahp::UnixSocketTransportSpec{h.path}));
    ASSERT_TRUE(made) << made.error().message();
    auto executor = *made;
    EXPECT_EQ(executor->idle_threshold_ms(), 10000u);
    EXPECT_EQ(executor->batch_size(), 10u);
    EXPECT_EQ(executor->depth(), 0u);
    EXPECT_FALSE(executor->batching_enabled());
    EXPECT_EQ(executor->client()->config().timeout_ms, 10000u);
    EXPECT_EQ(executor->debug_string(),
              "AhpHookExecutor { agent_id: \"" + executor->agent_id() + "\", depth: 0, idle_threshold_ms: 10000 }");
    RuntimeSnapshot snapshot = executor->runtime_snapshot();
    EXPECT_EQ(snapshot.total_actions, 0u);
    EXPECT_EQ(snapshot.status, "active");

    ASSERT_TRUE(fire(executor, tool_call({})).is_continue());
    auto log = harness_log(h.log);
    // The first entry is the handshake and the second the event just fired.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0]["message"]["method"], "ahp/handshake");
    EXPECT_EQ(log[0]["message"]["params"]["agent_id"], executor->client()->agent_id());
    auto events = events_of(h.log);
    ASSERT_EQ(events.size(), 1u);
    // Events carry the executor's own agent id, not the one the handshake announced.
    EXPECT_EQ(events[0]["params"]["agent_id"], executor->agent_id());
    EXPECT_NE(executor->agent_id(), executor->client()->agent_id());
    EXPECT_EQ(events[0]["params"]["event_type"], "pre_action");
    EXPECT_EQ(events[0]["params"]["payload"]["hook_event"], "pre_tool_use");
    EXPECT_EQ(events[0]["params"]["payload"]["tool"], "bash");
    // The first event already reports 1: the action is counted before its message is put together.
    EXPECT_EQ(events[0]["params"]["context"]["session_stats"]["total_actions"], 1);
    for (const auto& entry : log) EXPECT_EQ(entry.dump().find("zz-session-zz"), std::string::npos);  // never sent back
}

TEST(AhpHookExecutor, AFailedHandshakeGivesNoExecutor) {
    Harness h({"--handshake-reply", R"({"jsonrpc":"2.0","error":{"code":1,"message":"denied"}})"});
    auto made = run(AhpHookExecutor::create(ahp::UnixSocketTransportSpec{h.path}));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "Protocol error: Handshake failed: denied");
    // No socket exists at this path, so the connection itself fails. The message goes on with
    // details that vary, hence the comparison of its beginning only.
    auto missing = run(AhpHookExecutor::create(ahp::UnixSocketTransportSpec{(h.dir.root() / "none").string()}));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("Transport error: Failed to connect to "));
}

TEST(AhpHookExecutor, DecisionsBecomeHookResults) {
    Harness h;
    auto executor = make_executor(h);
    // Wraps a decision so that the harness sends it back as its answer, and returns the bare
    // variant for std::get.
    auto result = [&](nlohmann::json decision) { return fire(executor, tool_call({{"result", decision}})).value; };

    auto allow = result({{"decision", "allow"}});
    ASSERT_TRUE(std::holds_alternative<HookResult::Continue>(allow));
    // A plain allow carries no data at all, which differs from data that is a JSON null.
    EXPECT_FALSE(std::get<HookResult::Continue>(allow).data);
    auto allow_data = result({{"decision", "allow"}, {"modified_payload", {{"a", 1}}}});
    EXPECT_EQ(std::get<HookResult::Continue>(allow_data).data, (nlohmann::json{{"a", 1}}));
    auto block = result({{"decision", "block"}, {"reason", "no"}});
    EXPECT_EQ(std::get<HookResult::Block>(block).reason, "no");
    auto modify = result({{"decision", "modify"}, {"modified_payload", "x"}});
    // A modify is also a Continue; the changed payload travels in data and may be any JSON value,
    // here a bare string.
    EXPECT_EQ(std::get<HookResult::Continue>(modify).data, nlohmann::json("x"));
    auto defer = result({{"decision", "defer"}, {"retry_after_ms", 75}});
    EXPECT_EQ(std::get<HookResult::Retry>(defer).delay_ms, 75u);
    auto escalate = result({{"decision", "escalate"}, {"reason", "r"}, {"escalation_target", "lead"}});
    EXPECT_EQ(std::get<HookResult::Escalate>(escalate).reason, "r");
    EXPECT_EQ(std::get<HookResult::Escalate>(escalate).escalation_target, "lead");

    // An answer that is no decision lets the action go on, with a warning.
    base::log::CaptureSink logs;
    // A block needs a reason, so this answer cannot be read as a decision. The caller gets a
    // Continue without data, not a Block.
    auto invalid = result({{"decision", "block"}});
    ASSERT_TRUE(std::holds_alternative<HookResult::Continue>(invalid));
    EXPECT_FALSE(std::get<HookResult::Continue>(invalid).data);
    bool warned = false;
    // The middle of the message is the parser's own wording, so only its two ends are compared.
    for (const auto& e : logs.events()) warned |= e.message.starts_with("AHP error: Serialization error: ") && e.message.ends_with(", allowing by default");
    EXPECT_TRUE(warned);
}

TEST(AhpHookExecutor, ASilentOrDeadHarnessFailsOpen) {
    Harness h;
    // The short time-out keeps the silent case quick; with the default it would take ten seconds.
    auto executor = make_executor(h, 300);
    auto silent = fire(executor, tool_call({{"silent", true}}));
    ASSERT_TRUE(std::holds_alternative<HookResult::Continue>(silent.value));
    auto dead = fire(executor, tool_call({{"exit", true}}));
    ASSERT_TRUE(std::holds_alternative<HookResult::Continue>(dead.value));
    // The harness has been told to exit by now. The block asked for here would show if an answer
    // still came, so a Continue means the lost connection lets the action go on as well.
    auto after = fire(executor, tool_call({{"result", {{"decision", "block"}, {"reason", "x"}}}}));
    ASSERT_TRUE(std::holds_alternative<HookResult::Continue>(after.value));
}

TEST(AhpHookExecutor, EventsNobodyWaitsForGoAside) {
    Harness h;
    auto executor = make_executor(h);
    hooks::PostToolUseEvent post;
    post.session_id = "s1";
    post.tool = "bash";
    // The harness would answer with a block after two seconds. Had fire() waited, it would have
    // broken both the 1500 ms limit and the expected Continue.
    post.args = {{"harness", {{"delay_ms", 2000}, {"result", {{"decision", "block"}, {"reason", "late"}}}}}};
    auto start = std::chrono::steady_clock::now();
    HookResult result = fire(executor, hooks::HookEvent(post));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    ASSERT_TRUE(std::holds_alternative<HookResult::Continue>(result.value));
    EXPECT_FALSE(std::get<HookResult::Continue>(result.value).data);
    // fire() returns without waiting for delivery, so the event may not be in the log yet when it
    // does.
    testing::wait_for_log(h.log, [](const auto& l) {
        for (const auto& e : l) {
            if (e.contains("message") && e["message"].value("method", "") == "ahp/event") return true;
        }
        return false;
    });
    auto sent = events_of(h.log);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"]["event_type"], "post_action");
    // In JSON-RPC a message without an id asks for no reply.
    EXPECT_FALSE(sent[0].contains("id"));  // a notification

    hooks::SkillLoadEvent skill;
    skill.skill_name = "s";
    EXPECT_TRUE(fire(executor, hooks::HookEvent(skill)).is_continue());
    // Both fired events count as actions, whether or not anybody waits for an answer.
    EXPECT_EQ(executor->runtime_snapshot().total_actions, 2u);
}

TEST(MapDecision, PerceptionAndIntentAnswersKeepTheirData) {
    auto parse = [](const char* text) { return nlohmann::json::parse(text); };
    // The mapping is called directly here, without a harness. For a perception event the injected
    // context itself becomes the data of the Continue.
    auto allow = map_decision(ahp::EventType::context_perception,
                              parse(R"({"decision":"allow","injected_context":{"facts":[{"content":"c","source":"s","confidence":1}]}})"));
    // A reference into allow, which is a named local for that reason; it would dangle if the
    // result were a temporary.
    const auto& injected = std::get<HookResult::Continue>(allow.value).data;
    ASSERT_TRUE(injected);
    EXPECT_EQ((*injected)["facts"][0]["content"], "c");
    auto block = map_decision(ahp::EventType::context_perception, parse(R"({"decision":"block","reason":"r","metadata":{"k":1}})"));
    EXPECT_EQ(std::get<HookResult::Block>(block.value).reason, "r");
    auto refine = map_decision(ahp::EventType::context_perception,
                               parse(R"({"decision":"refine","refined_intent":"locate","scope_hints":["src"]})"));
    // The refined fields are gathered into one object. The target was not given and appears as an
    // explicit null, so a reader finds all three keys.
    EXPECT_EQ(std::get<HookResult::Continue>(refine.value).data,
              parse(R"({"refined_intent":"locate","refined_target":null,"scope_hints":["src"]})"));
    // Without an injected context, a modified payload serves as the data.
    auto modified = map_decision(ahp::EventType::context_perception, parse(R"({"decision":"allow","modified_payload":{"facts":[]}})"));
    EXPECT_EQ(std::get<HookResult::Continue>(modified.value).data, parse(R"({"facts":[]})"));

    auto intent = map_decision(ahp::EventType::intent_detection,
                               parse(R"({"decision":"allow","detected_intent":"fix","confidence":0.5,"target_hints":{"domain":"d"}})"));
    // The data repeats the answer's fields except the decision itself, which the Continue already
    // expresses.
    EXPECT_EQ(std::get<HookResult::Continue>(intent.value).data,
              parse(R"({"detected_intent":"fix","confidence":0.5,"target_hints":{"domain":"d"}})"));
    auto no_hints = map_decision(ahp::EventType::intent_detection, parse(R"({"decision":"allow","detected_intent":"x","confidence":1})"));
    EXPECT_EQ((*std::get<HookResult::Continue>(no_hints.value).data)["target_hints"], nullptr);

    auto invalid = map_generic_decision(parse(R"({"decision":"later"})"));
    // A decision name that is unknown to the generic mapping blocks, with a fixed reason. That is
    // the opposite of the executor test above, where an answer that cannot be read lets the action
    // go on.
    EXPECT_EQ(std::get<HookResult::Block>(invalid.value).reason, "Invalid decision payload");
}

}  // namespace
}  // namespace zelvor::core::ahp_executor

namespace zelvor::core::ahp_executor {
namespace {

TEST(AhpHookExecutor, RunFactsReachTheHarness) {
    Harness h;
    auto executor = make_executor(h);
    // Four agent events and one cancellation are recorded. The turn and the cancellation are
    // looked up again below by their payloads, since the order in the log is not fixed.
    agent::TurnStartEvent turn;
    turn.turn = 1;
    run(executor->record_agent_event(agent::AgentEvent(turn), "run-1", "s1"));
    agent::TextDeltaEvent delta;
    delta.text = "hi";
    run(executor->record_agent_event(agent::AgentEvent(delta), "run-1", "s1"));
    agent::TaskUpdatedEvent tasks;
    tasks.session_id = "s1";
    run(executor->record_agent_event(agent::AgentEvent(tasks), "run-1", "s1"));
    agent::EndEvent end;
    end.text = "done";
    run(executor->record_agent_event(agent::AgentEvent(end), "run-1", "s1"));
    run(executor->record_run_cancelled("run-2", "s1", "user"));

    // Six entries are the handshake made in make_executor and the five events expected below.
    auto log = testing::wait_for_log(h.log, [](const auto& l) { return l.size() >= 6; });
    // The harness logs notifications from several threads: compare without order.
    std::vector<std::string> kinds;
    std::optional<nlohmann::json> turn_fact, cancelled;
    for (const auto& e : events_of(h.log)) {
        kinds.push_back(e["params"]["event_type"]);
        const auto& payload = e["params"]["payload"];
        if (payload.contains("agent_event") && payload["agent_event"]["type"] == "turn_start") turn_fact = payload;
        // The cancellation is told from the other run_lifecycle events by its status, not by its
        // event type.
        if (payload.value("status", "") == "cancelled") cancelled = payload;
    }
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"run_lifecycle", "run_lifecycle", "run_lifecycle", "task_list", "verification"}));
    ASSERT_TRUE(turn_fact);
    EXPECT_EQ((*turn_fact)["run_id"], "run-1");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ((*cancelled)["reason"], "user");
    EXPECT_EQ((*cancelled)["run_id"], "run-2");
    EXPECT_EQ(executor->runtime_snapshot().total_actions, 4u);  // the delta counts, the cancellation does not
}

}  // namespace
}  // namespace zelvor::core::ahp_executor

namespace zelvor::core::ahp_executor {
namespace {

TEST(AhpHookExecutor, AFailedAsideSendIsOneWarning) {
    // The handshake is still answered, or make_executor would throw; it is the events that get no
    // reply.
    Harness h({"--silent-events"});
    auto executor = make_executor(h, 300);
    base::log::CaptureSink logs;
    hooks::OnRateLimitEvent limited;
    limited.session_id = "s1";
    HookResult result = fire(executor, hooks::HookEvent(limited));
    ASSERT_TRUE(result.is_continue());
    // The warning comes from the background send once its 300 ms have run out, long after fire()
    // has returned. The loop polls for it and gives up after ten seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto warnings = [&] {
        std::vector<std::string> out;
        for (const auto& e : logs.events()) {
            if (e.message.starts_with("AHP fire-and-forget error: ")) out.push_back(e.message);
        }
        return out;
    };
    while (warnings().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(warnings(), std::vector<std::string>{"AHP fire-and-forget error: Timeout after 300ms"});
    // A failed send that nobody waited for leaves the error count in the snapshot alone; the log
    // is where it shows.
    EXPECT_EQ(executor->runtime_snapshot().error_count, 0u);
}

}  // namespace
}  // namespace zelvor::core::ahp_executor

namespace zelvor::core::ahp_executor {
namespace {

// An executor over HTTP to a harness that answers nothing at all, notifications included.
struct SilentHttpHarness {
    // The initialiser of server uses dir, which works because members are initialised in the order
    // they are declared, dir first.
    SilentHttpHarness() : server(std::vector<std::string>{"http", "--silent-all", "--log", (dir.root() / "log").string()}) {}
    testing::TempTree dir;
    HarnessServer server;

    std::shared_ptr<AhpHookExecutor> executor(std::uint64_t timeout_ms) {
        // ready() supplies the port for the URL, so the address is put together only once the
        // server has one.
        std::string url = "http://127.0.0.1:" + server.ready() + "/ahp";
        auto client = run(ahp::AhpClient::create_with_config(ahp::HttpTransportSpec{url, std::nullopt}, ahp::ClientConfig{timeout_ms}));
        if (!client) throw std::runtime_error(client.error().message());
        auto greeted = testing::greet(**client);
        if (!greeted) throw std::runtime_error(greeted.error().message());
        return std::make_shared<AhpHookExecutor>(*client, kIdleThresholdMs);
    }
};

TEST(AhpHookExecutor, RunFactsNeverWaitForTheHarness) {
    SilentHttpHarness h;
    // A single send that was waited for would take up to 3000 ms, twice the limit of 1500 ms set
    // for all four calls together.
    auto executor = h.executor(3000);
    auto start = std::chrono::steady_clock::now();
    agent::TurnStartEvent turn;
    turn.turn = 1;
    agent::EndEvent end;
    end.text = "done";
    for (const agent::AgentEvent& event : {agent::AgentEvent(turn), agent::AgentEvent(turn), agent::AgentEvent(end)}) {
        run(executor->record_agent_event(event, "run-1", "s1"));
    }
    run(executor->record_run_cancelled("run-1", "s1", "user"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // The three agent events count, the same turn start twice included; the cancellation does not.
    EXPECT_EQ(executor->runtime_snapshot().total_actions, 3u);
}

// Continue is also what failing open gives, so only a Block shows that the harness's own decision
// was used.
bool blocked(const HookResult& result) { return std::holds_alternative<HookResult::Block>(result.value); }

// Over a line transport a time-out is the client's own; over HTTP it is the HTTP request's time limit.
class AfterATimeOut : public ::testing::TestWithParam<std::string> {};

TEST_P(AfterATimeOut, RequestsGoWithoutWaitingUntilTheHarnessAnswersAgain) {
    testing::TempTree dir;
    auto log = dir.root() / "log";
    std::shared_ptr<AhpHookExecutor> executor;
    std::optional<HarnessServer> server;
    ahp::Transport transport;
    // Only the server's arguments and the transport differ; from the client on, both variants run
    // the same steps.
    if (GetParam() == "unix") {
        std::string path = (dir.root() / "h.sock").string();
        server.emplace(std::vector<std::string>{"unix", path, "--log", log.string()});
        transport = ahp::UnixSocketTransportSpec{path};
    } else {
        server.emplace(std::vector<std::string>{"http", "--log", log.string()});
        transport = ahp::HttpTransportSpec{"http://127.0.0.1:" + server->ready() + "/ahp", std::nullopt};
    }
    auto client = run(ahp::AhpClient::create_with_config(transport, ahp::ClientConfig{1500}));
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(testing::greet(**client));
    executor = std::make_shared<AhpHookExecutor>(*client, kIdleThresholdMs);

    nlohmann::json block = {{"decision", "block"}, {"reason", "no"}};
    // This call uses up the full 1500 ms and leaves the executor regarding the harness as silent,
    // which the next steps depend on.
    HookResult first = fire(executor, tool_call({{"silent", true}}));
    ASSERT_TRUE(first.is_continue());
    // The harness has not answered in time: the next request goes to it but fails open at once ...
    auto start = std::chrono::steady_clock::now();
    // An answer after 700 ms is within the client's time-out, so the harness does recover. A
    // fire() that waited would take at least those 700 ms and return a Block; the 500 ms limit and
    // the expected Continue rule out both.
    HookResult second = fire(executor, tool_call({{"delay_ms", 700}, {"result", block}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(second.is_continue());
    // ... and once the harness has answered it, requests wait for its decisions again.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool answered = false;
    // The late answer comes in at an unknown moment, so the same question is repeated every 50 ms.
    // Until then these calls fail open too; the first Block shows that decisions are waited for
    // again.
    while (!answered && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        answered = blocked(fire(executor, tool_call({{"result", block}})));
    }
    EXPECT_TRUE(answered);
    // At least four entries: the handshake, the silent request, the delayed one and one or more
    // from the loop above.
    auto sent = testing::wait_for_log(log, [](const auto& l) { return l.size() >= 4; });
    EXPECT_GE(events_of(log).size(), 3u);  // the request that went without waiting reached the harness

    // A new run gives a harness that fell silent its time-out again.
    ASSERT_TRUE(fire(executor, tool_call({{"silent", true}})).is_continue());
    EXPECT_TRUE(fire(executor, tool_call({{"silent", true}})).is_continue());
    // The start event clears the silent state. Without it the next call would fail open at once
    // and no Block could come back, since no request has been answered since the harness fell
    // silent.
    run(executor->record_agent_event(agent::AgentEvent(agent::StartEvent{}), "run-2", "s1"));
    EXPECT_TRUE(blocked(fire(executor, tool_call({{"result", block}}))));
}

INSTANTIATE_TEST_SUITE_P(Transports, AfterATimeOut, ::testing::Values("unix", "http"));

}  // namespace
}  // namespace zelvor::core::ahp_executor
