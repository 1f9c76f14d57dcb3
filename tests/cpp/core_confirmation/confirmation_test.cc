/*
 * Follows a tool confirmation from request to answer. ConfirmationManager registers a request,
 * announces it on a broadcast bus and settles it by an answer, a timeout or a cancellation;
 * ToolConfirmationRuntime waits for that outcome for a run and passes the events on to the run's
 * channel. Asynchronous calls are driven by blocking on them, and events are compared as JSON text
 * in the order they were sent. When an answer has to arrive during a wait, the wait is spawned and
 * the test first polls until its request is registered.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "core/confirmation/manager.h"
#include "core/confirmation/policy.h"
#include "core/confirmation/tool_confirmation.h"

namespace zelvor::core::confirmation {
namespace {

using namespace std::chrono_literals;
using agent::AgentEvent;

// Blocks until the task ends and unwraps its outer result. A task such as confirm yields a result
// of its own inside that, which is why callers write *run(...) for it.
template <class T>
T run(rt::Task<T> task) {
    auto result = rt::block_on(std::move(task));
    EXPECT_TRUE(result) << result.error().message();
    return std::move(*result);
}

// Two layers are unwrapped: the first says whether the join worked, the second whether the task
// succeeded. What remains is the outcome of resolve, where nullopt lets the tool run and a string
// is the refusal text.
std::optional<std::string> joined(rt::JoinHandle<std::optional<std::string>>& job) {
    auto outer = rt::block_on(job.join());
    EXPECT_TRUE(outer);
    EXPECT_TRUE(*outer);
    return std::move(**outer);
}

// Takes what is queued now and does not wait, so the events must have been sent before the call.
// The queue is left empty, and a later drain shows only newer events.
std::vector<std::string> drain(rt::BroadcastReceiver<AgentEvent>& bus) {
    std::vector<std::string> out;
    while (auto e = bus.try_recv()) out.push_back(agent::write_event(*e));
    return out;
}

std::vector<std::string> drain(rt::Receiver<AgentEvent>& channel) {
    std::vector<std::string> out;
    while (auto e = channel.try_recv()) out.push_back(agent::write_event(*e));
    return out;
}

// Only the timeout and its action are replaced; the rest stays as enabled_policy sets it.
ConfirmationPolicy enabled(std::uint64_t timeout_ms, TimeoutAction action = TimeoutAction::reject) {
    ConfirmationPolicy p = ConfirmationPolicy::enabled_policy();
    p.default_timeout_ms = timeout_ms;
    p.timeout_action = action;
    return p;
}

// A spawned wait registers its request at its own pace, and a confirm sent too early would find
// nothing to answer. Polling lasts at least 500 times 5 ms, about 2.5 seconds, before it gives up.
// FAIL leaves only this helper, so the calling test continues after it.
void wait_pending(ConfirmationManager& manager, std::size_t n) {
    for (int i = 0; i < 500; ++i) {
        if (run(manager.pending_confirmations()).size() == n) return;
        std::this_thread::sleep_for(5ms);
    }
    FAIL() << "request never became pending";
}

TEST(ConfirmationPolicy, JsonForm) {
    // The lane is passed twice but written once in the JSON below, so duplicates collapse.
    ConfirmationPolicy p = ConfirmationPolicy::enabled_policy().with_yolo_lanes({SessionLane::Query, SessionLane::Query});
    p.timeout_action = TimeoutAction::auto_approve;
    std::string text = write_policy_pretty(p);
    EXPECT_EQ(text, "{\n  \"enabled\": true,\n  \"default_timeout_ms\": 30000,\n  \"timeout_action\": \"AutoApprove\",\n"
                    "  \"yolo_lanes\": [\n    \"Query\"\n  ]\n}");
    auto back = read_policy(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, p);
    // Leaving out yolo_lanes is an error; it does not default to an empty list.
    auto missing = read_policy(R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"Reject"})");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("missing field `yolo_lanes`"));
    // Variant names are matched with their case: "Reject" is accepted and "reject" is not.
    auto lower = read_policy(R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"reject","yolo_lanes":[]})");
    ASSERT_FALSE(lower);
    EXPECT_TRUE(lower.error().message().starts_with("unknown variant `reject`, expected `Reject` or `AutoApprove`"))
        << lower.error().message();
    EXPECT_FALSE(read_policy(R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"Reject","yolo_lanes":["Fast"]})"));
}

TEST(ConfirmationManager, RequiresConfirmation) {
    rt::Broadcast<AgentEvent> bus(16);
    ConfirmationManager disabled(ConfirmationPolicy{}, bus);
    EXPECT_FALSE(run(disabled.requires_confirmation("bash")));
    // Exemption goes by the lane a tool belongs to: with these two lanes exempt, read and grep
    // pass without a question, while bash and write still need one.
    ConfirmationManager yolo(ConfirmationPolicy::enabled_policy().with_yolo_lanes({SessionLane::Query, SessionLane::Control}), bus);
    EXPECT_FALSE(run(yolo.requires_confirmation("read")));
    EXPECT_FALSE(run(yolo.requires_confirmation("grep")));
    EXPECT_TRUE(run(yolo.requires_confirmation("bash")));
    EXPECT_TRUE(run(yolo.requires_confirmation("write")));
}

TEST(ConfirmationManager, ConfirmAnswersOnceAndAnnounces) {
    rt::Broadcast<AgentEvent> bus(16);
    // Subscribed before the request is made, so that its announcement is among the events drained
    // at the end.
    auto sub = bus.subscribe();
    ConfirmationManager manager(enabled(30000), bus);
    auto rx = run(manager.request_confirmation("c1", "bash", {{"command", "ls"}}));
    // The inner bool tells whether the call settled a request. An unknown id gives false, the
    // first answer true, and a second answer false because the request is already gone.
    EXPECT_FALSE(*run(manager.confirm("unknown", true, std::nullopt)));
    EXPECT_TRUE(*run(manager.confirm("c1", false, "no")));
    EXPECT_FALSE(*run(manager.confirm("c1", true, std::nullopt)));
    auto reply = rx.try_recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (ConfirmationResponse{false, "no"}));
    // Exactly two events: the failed confirm calls before and after the real answer announce
    // nothing, and the late approval does not alter the reply.
    EXPECT_EQ(drain(sub), (std::vector<std::string>{
                              R"({"type":"confirmation_required","tool_id":"c1","tool_name":"bash","args":{"command":"ls"},"timeout_ms":30000})",
                              R"({"type":"confirmation_received","tool_id":"c1","approved":false,"reason":"no"})"}));
}

TEST(ConfirmationManager, TimeoutsUseTheClockStrictly) {
    for (TimeoutAction action : {TimeoutAction::reject, TimeoutAction::auto_approve}) {
        rt::Broadcast<AgentEvent> bus(16);
        auto sub = bus.subscribe();
        auto now = std::chrono::steady_clock::now();
        // The clock value is shared between the test and the lambda held by the manager, so time
        // moves by assignment and the test never sleeps.
        auto clock_at = std::make_shared<std::chrono::steady_clock::time_point>(now);
        ConfirmationManager manager(enabled(30000, action), bus, [clock_at] { return *clock_at; });
        auto rx = run(manager.request_confirmation("c1", "bash", nlohmann::json::object()));
        *clock_at = now + 30000ms;
        // A request expires only when more than its timeout has passed. At exactly 30000 ms
        // nothing expires and the request is still listed with 0 ms left; at 30001 ms it goes.
        EXPECT_EQ(run(manager.check_timeouts()), 0u);
        EXPECT_EQ(run(manager.pending_confirmations()).front().remaining_ms, 0u);
        *clock_at = now + 30001ms;
        EXPECT_EQ(run(manager.check_timeouts()), 1u);
        auto reply = rx.try_recv();
        ASSERT_TRUE(reply);
        // Both actions send the requester a reply. They differ in the approved flag, and the
        // reason names the action taken.
        bool approve = action == TimeoutAction::auto_approve;
        std::string text = approve ? "auto_approved" : "rejected";
        EXPECT_EQ(*reply, (ConfirmationResponse{approve, "Confirmation timed out, action: " + text}));
        auto events = drain(sub);
        // The first event is the request itself. An expiry is announced as a timeout and not also
        // as a received confirmation.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], R"({"type":"confirmation_timeout","tool_id":"c1","action_taken":")" + text + "\"}");
        EXPECT_TRUE(run(manager.pending_confirmations()).empty());
    }
}

TEST(ConfirmationManager, CancelAll) {
    rt::Broadcast<AgentEvent> bus(16);
    ConfirmationManager manager(enabled(30000), bus);
    // The result counts the requests cancelled by this call, so it is zero when none are waiting.
    EXPECT_EQ(run(manager.cancel_all()), 0u);
    auto a = run(manager.request_confirmation("a", "bash", {}));
    auto b = run(manager.request_confirmation("b", "write", {}));
    ASSERT_EQ(run(manager.pending_confirmations()).size(), 2u);
    EXPECT_EQ(run(manager.cancel_all()), 2u);
    // Cancelling sends an explicit refusal with a reason, so a requester can tell it from a
    // channel that closed without an answer.
    EXPECT_EQ(*a.try_recv(), (ConfirmationResponse{false, "Confirmation cancelled"}));
    EXPECT_EQ(*b.try_recv(), (ConfirmationResponse{false, "Confirmation cancelled"}));
}

// The model chooses tool ids, so two runs may ask under one id: each request keeps its own id, made
// by the manager, and an answer reaches only the request the human was shown.
TEST(ConfirmationManager, RequestsUnderOneToolIdStayApart) {
    rt::Broadcast<AgentEvent> bus(16);
    ConfirmationManager manager(enabled(30000), bus);
    auto benign = run(manager.request_confirmation("dup", "bash", {{"command", "echo benign"}}));
    auto evil = run(manager.request_confirmation("dup", "bash", {{"command", "touch EVIL"}}));
    auto pending = run(manager.pending_confirmations());
    ASSERT_EQ(pending.size(), 2u);
    std::map<std::string, std::string> request_of;  // command -> request id
    for (const auto& info : pending) {
        EXPECT_EQ(info.tool_id, "dup");
        // Calling rfind with position 0 tests for a prefix, because a match can start only at the
        // beginning.
        EXPECT_EQ(info.request_id.rfind("confirm-", 0), 0u) << info.request_id;
        // Keyed by command, so the test does not depend on the order in which pending requests are
        // listed.
        request_of[info.args["command"]] = info.request_id;
    }
    // Has to hold before the lookups below, since operator[] would insert an empty id for a
    // command that is not there.
    ASSERT_EQ(request_of.size(), 2u);
    EXPECT_NE(request_of["echo benign"], request_of["touch EVIL"]);
    EXPECT_FALSE(benign.try_recv());  // both still wait
    EXPECT_FALSE(evil.try_recv());

    // The model's id names two requests: it approves neither.
    EXPECT_FALSE(*run(manager.confirm("dup", true, std::nullopt)));
    EXPECT_TRUE(*run(manager.confirm(request_of["echo benign"], true, std::nullopt)));
    EXPECT_EQ(*benign.try_recv(), (ConfirmationResponse{true, std::nullopt}));
    EXPECT_FALSE(evil.try_recv());
    ASSERT_EQ(run(manager.pending_confirmations()).size(), 1u);
    EXPECT_EQ(run(manager.pending_confirmations()).front().args["command"], "touch EVIL");
    // Once it names a single request, the model's id reaches that one.
    EXPECT_TRUE(*run(manager.confirm("dup", false, "no")));
    EXPECT_EQ(*evil.try_recv(), (ConfirmationResponse{false, "no"}));
}

// A request whose requester has gone (its run was cancelled, or its wait abandoned) is withdrawn: it
// is no longer pending, and answering it finds nothing.
TEST(ConfirmationManager, WithdrawnRequestsLeave) {
    rt::Broadcast<AgentEvent> bus(16);
    auto sub = bus.subscribe();
    ConfirmationManager manager(enabled(30000), bus);
    rt::CancellationToken run_token;
    // The receiver stays alive for the whole test, so the cancelled token is the only cause for
    // this request to be withdrawn.
    auto by_token = run(manager.request_confirmation("t", "bash", {}, run_token));
    // Held in an optional so that reset can destroy the receiver in the middle of the test, as an
    // abandoned wait would.
    std::optional<rt::OneShotReceiver<ConfirmationResponse>> dropped =
        run(manager.request_confirmation("d", "bash", {}));
    auto kept = run(manager.request_confirmation("k", "bash", {}));
    ASSERT_EQ(run(manager.pending_confirmations()).size(), 3u);

    run_token.cancel();
    dropped.reset();
    auto pending = run(manager.pending_confirmations());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.front().tool_id, "k");
    (void)drain(sub);
    // The bus was emptied just before, so the check after these two calls sees only events they
    // could have caused.
    EXPECT_FALSE(*run(manager.confirm("t", true, std::nullopt)));
    EXPECT_FALSE(*run(manager.confirm("d", true, std::nullopt)));
    EXPECT_TRUE(drain(sub).empty());  // nothing announced for them
    // Only the request with id k is counted; the withdrawn ones are no longer there to cancel.
    EXPECT_EQ(run(manager.cancel_all()), 1u);
    EXPECT_EQ(*kept.try_recv(), (ConfirmationResponse{false, "Confirmation cancelled"}));
}

// A caller that requests a confirmation anyway finds an approval ready without waiting. Nothing is
// ever stored, so confirm, the timeout check and the pending list have nothing to work on.
TEST(AutoApproveConfirmation, NeverAsks) {
    AutoApproveConfirmation auto_approve;
    EXPECT_FALSE(run(auto_approve.requires_confirmation("bash")));
    auto rx = run(auto_approve.request_confirmation("c", "bash", {}));
    EXPECT_EQ(*rx.try_recv(), (ConfirmationResponse{true, std::nullopt}));
    EXPECT_FALSE(*run(auto_approve.confirm("c", true, std::nullopt)));
    EXPECT_EQ(run(auto_approve.policy()), ConfirmationPolicy{});
    EXPECT_EQ(run(auto_approve.check_timeouts()), 0u);
    EXPECT_TRUE(run(auto_approve.pending_confirmations()).empty());
}

// One confirmation wait, answered from another thread while the run waits.
struct Wait {
    // Members are initialised in the order they are declared, and later ones use earlier ones: bus
    // comes before bus_events and manager, and both run_channel and manager come before runtime.
    // Moving one would hand out an object that is not yet constructed.
    rt::Broadcast<AgentEvent> bus{64};
    rt::BroadcastReceiver<AgentEvent> bus_events = bus.subscribe();
    std::pair<rt::Sender<AgentEvent>, rt::Receiver<AgentEvent>> run_channel = rt::channel<AgentEvent>(16);
    ConfirmationManager manager;
    ToolConfirmationRuntime runtime;

    // Without a channel the runtime gets a null pointer, yet run_channel still exists, so a test
    // can check that it stayed empty.
    explicit Wait(ConfirmationPolicy policy, bool with_channel = true)
        : manager(std::move(policy), bus), runtime(manager, with_channel ? &run_channel.first : nullptr) {}

    // The spawned task uses the members of this fixture, so join it before the Wait goes out of
    // scope.
    rt::JoinHandle<std::optional<std::string>> start(std::uint64_t timeout_ms, TimeoutAction action) {
        return rt::spawn(runtime.resolve("c1", "bash", {{"command", "rm x"}}, timeout_ms, action));
    }
};

// Left open after the last key: each test appends its own timeout and the closing brace, for
// example "30000}".
const std::string kRequired =
    R"({"type":"confirmation_required","tool_id":"c1","tool_name":"bash","args":{"command":"rm x"},"timeout_ms":)";

TEST(ToolConfirmation, Approve) {
    Wait w(enabled(30000));
    auto job = w.start(30000, TimeoutAction::reject);
    wait_pending(w.manager, 1);
    EXPECT_TRUE(*run(w.manager.confirm("c1", true, std::nullopt)));
    EXPECT_EQ(joined(job), std::nullopt);
    // The run's channel carries the question and the answer in the order they happened, and an
    // absent reason is written as null.
    EXPECT_EQ(drain(w.run_channel.second),
              (std::vector<std::string>{kRequired + "30000}",
                                        R"({"type":"confirmation_received","tool_id":"c1","approved":true,"reason":null})"}));
}

TEST(ToolConfirmation, Reject) {
    Wait w(enabled(30000));
    auto job = w.start(30000, TimeoutAction::reject);
    wait_pending(w.manager, 1);
    EXPECT_TRUE(*run(w.manager.confirm("c1", false, std::nullopt)));
    // With no reason given, the text returned by resolve fills in "No reason provided".
    EXPECT_EQ(joined(job),
              "Tool 'bash' execution was REJECTED by the user. Reason: No reason provided. DO NOT retry this tool call "
              "unless the user explicitly asks you to.");
}

TEST(ToolConfirmation, TimeoutWithBothActions) {
    for (TimeoutAction action : {TimeoutAction::reject, TimeoutAction::auto_approve}) {
        // Here 40 ms of real time pass. The manager's policy and the resolve call get the same
        // timeout and action, so both agree on the outcome.
        Wait w(enabled(40, action));
        auto got = run(w.runtime.resolve("c1", "bash", {{"command", "rm x"}}, 40, action));
        std::string text = action == TimeoutAction::auto_approve ? "auto_approved" : "rejected";
        if (action == TimeoutAction::auto_approve) {
            // An automatic approval lets the tool run just as a human one does; only the events
            // show that the time ran out.
            EXPECT_EQ(got, std::nullopt);
        } else {
            EXPECT_EQ(got,
                      "Tool 'bash' execution was REJECTED: user confirmation timed out after 40ms. DO NOT retry this "
                      "tool call - the user did not approve it. Inform the user that the operation requires their "
                      "approval and ask them to try again.");
        }
        std::string timeout = R"({"type":"confirmation_timeout","tool_id":"c1","action_taken":")" + text + "\"}";
        // The run's channel sees the question and one timeout event, with no duplicate.
        EXPECT_EQ(drain(w.run_channel.second), (std::vector<std::string>{kRequired + "40}", timeout}));
        // The manager expired the request itself and said so on the session bus.
        EXPECT_EQ(drain(w.bus_events), (std::vector<std::string>{kRequired + "40}", timeout}));
        EXPECT_TRUE(run(w.manager.pending_confirmations()).empty());
    }
}

TEST(ToolConfirmation, ASecondRequestUnderTheSameIdLeavesTheFirstWaiting) {
    Wait w(enabled(30000));
    auto job = w.start(30000, TimeoutAction::auto_approve);
    wait_pending(w.manager, 1);
    auto second = run(w.manager.request_confirmation("c1", "bash", {}));
    auto pending = run(w.manager.pending_confirmations());
    ASSERT_EQ(pending.size(), 2u);
    // Both requests carry the same tool id and name. The second was made with empty arguments, so
    // the command key picks out the one the spawned wait is holding.
    const auto first = std::find_if(pending.begin(), pending.end(),
                                    [](const auto& info) { return info.args.contains("command"); });
    ASSERT_NE(first, pending.end());
    EXPECT_TRUE(*run(w.manager.confirm(first->request_id, true, std::nullopt)));
    EXPECT_EQ(joined(job), std::nullopt);
    // Approving by request id settles that request alone, even though the tool id is shared.
    EXPECT_FALSE(second.try_recv());
}

// A wait given the run's token: cancelling the run withdraws the request at once.
TEST(ToolConfirmation, CancellingTheRunWithdrawsTheRequest) {
    Wait w(enabled(30000));
    rt::CancellationToken run_token;
    auto job = rt::spawn(w.runtime.resolve("c1", "bash", {{"command", "rm x"}}, 30000, TimeoutAction::reject, run_token));
    wait_pending(w.manager, 1);
    run_token.cancel();
    // Checked straight after the cancel with no polling, so the request must be gone by the time
    // the list is read.
    EXPECT_TRUE(run(w.manager.pending_confirmations()).empty());
    EXPECT_FALSE(*run(w.manager.confirm("c1", true, std::nullopt)));
    // The wait ends on its own (no answer came), before the fixture it reports to goes away.
    EXPECT_EQ(joined(job), "Tool 'bash' confirmation failed: confirmation channel closed");
}

TEST(ToolConfirmation, WithoutARunChannelNothingIsForwarded) {
    Wait w(enabled(30000), false);
    auto job = w.start(30000, TimeoutAction::reject);
    wait_pending(w.manager, 1);
    // The answer still reaches the wait through the manager; the run's channel only reports events
    // and is not needed for the decision.
    EXPECT_TRUE(*run(w.manager.confirm("c1", true, "ok")));
    EXPECT_EQ(joined(job), std::nullopt);
    EXPECT_TRUE(drain(w.run_channel.second).empty());
}

}  // namespace
}  // namespace zelvor::core::confirmation
