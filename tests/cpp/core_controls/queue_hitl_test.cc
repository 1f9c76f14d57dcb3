// The queue and confirmation controls of a session, over a real lane queue and confirmation manager.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/agent/events.h"
#include "core/error/code_error.h"
#include "core_controls/test_session.h"
#include "support/temp_tree.h"

namespace zelvor::core::controls {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::TestSession;

// Polls up to 1000 times with 5 ms pauses, so for at least 5 s, and returns as soon as the
// condition holds. When time runs out it gives false, so the caller's assertion fails instead of
// the test hanging.
template <typename F>
bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Its own execute() would answer "ran inside". The host answers with null in the test, so the
// reply shows whether the queue ran the command itself or handed it out.
class HostAnswered final : public queue::SessionCommand {
public:
    rt::Task<base::Result<nlohmann::json>> execute() override { co_return nlohmann::json("ran inside"); }
    std::string command_type() const override { return "bash"; }
    nlohmann::json payload() const override { return {{"command", "make"}}; }
};

// While session.queue is null the controls answer with zeros, empty lists and false instead of
// failing.
TEST(QueueControls, SessionWithoutQueueGivesNeutralAnswers) {
    testing::TempTree tree;
    TestSession session(tree.root());
    queue::QueueControl control = queue_control(session);
    // Compared as text, so the order of the keys is pinned along with the values.
    EXPECT_EQ(queue::stats_json(run(control.stats())),
              R"({"total_pending":0,"total_active":0,"external_pending":0,"lanes":{}})");
    EXPECT_FALSE(control.metrics());
    EXPECT_TRUE(control.dead_letters().empty());
    // Nothing comes back from this call; it has to be accepted without a queue and leave no task
    // pending.
    control.set_lane_handler(queue::SessionLane::Execute, {queue::TaskHandlerMode::External, 5000});
    EXPECT_FALSE(control.complete_external_task("sess-1", {}));
    EXPECT_TRUE(control.pending_external_tasks().empty());
}

// A new control is built for almost every step, so what one of them sets must be kept in the queue
// itself for the next to see it.
TEST(QueueControls, HostAnswersAnExternalTaskOfALiveQueue) {
    testing::TempTree tree;
    TestSession session(tree.root());
    std::mutex events_mutex;
    std::vector<queue::SessionQueueEvent> events;
    auto created = run(queue::SessionLaneQueue::create("sess", queue::SessionQueueConfig::defaults(),
                                                       [&](const queue::SessionQueueEvent& e) {
                                                           // The callback fills events and the test reads them
                                                           // at the end; both take this mutex.
                                                           std::lock_guard lock(events_mutex);
                                                           events.push_back(e);
                                                       }));
    ASSERT_TRUE(created) << created.error().message();
    // From here lane_queue() returns this queue, so the controls work on it instead of giving
    // their neutral answers.
    session.queue = *created;
    session.queue->start();

    queue::SessionQueueStats fresh = run(queue_control(session).stats());
    ASSERT_EQ(fresh.lanes.size(), 4u);
    for (const char* lane : {"Control", "Query", "Execute", "Generate"}) {
        SCOPED_TRACE(lane);
        EXPECT_EQ(fresh.lanes.at(lane).pending, 0u);
        EXPECT_EQ(fresh.lanes.at(lane).handler_mode, queue::TaskHandlerMode::Internal);
    }

    // Only the Execute lane is switched. The 5000 given here comes back below as the timeout of
    // the task handed out.
    queue_control(session).set_lane_handler(queue::SessionLane::Execute, {queue::TaskHandlerMode::External, 5000});
    queue::SessionQueueStats stats = run(queue_control(session).stats());
    EXPECT_EQ(stats.lanes.at("Execute").handler_mode, queue::TaskHandlerMode::External);
    EXPECT_EQ(stats.lanes.at("Query").handler_mode, queue::TaskHandlerMode::Internal);

    // Submitting gives back a reply channel at once. The task may be listed a little later, hence
    // the polling before it is read.
    auto reply = run(session.queue->submit(queue::SessionLane::Execute, std::make_unique<HostAnswered>()));
    ASSERT_TRUE(eventually([&] { return queue_control(session).pending_external_tasks().size() == 1; }));
    queue::ExternalTask task = queue_control(session).pending_external_tasks().at(0);
    EXPECT_EQ(task.command_type, "bash");
    EXPECT_EQ(task.timeout_ms, 5000u);
    EXPECT_EQ(run(queue_control(session).stats()).external_pending, 1u);

    EXPECT_FALSE(queue_control(session).complete_external_task("unknown", {}));
    EXPECT_TRUE(queue_control(session).complete_external_task(task.task_id, {true, nullptr, std::nullopt}));
    // The task is no longer pending after the first completion, so a second answer is refused,
    // just as an unknown id is.
    EXPECT_FALSE(queue_control(session).complete_external_task(task.task_id, {true, nullptr, std::nullopt}));
    auto outcome = run(reply.recv());
    // Two layers must hold before the value is read: the channel delivered something, and what it
    // delivered is a success.
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, nlohmann::json(nullptr));  // the host's null, not the command's own answer
    std::lock_guard lock(events_mutex);
    // Two events in all, the second for the completion, so the refused completions published
    // nothing.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<queue::ExternalTaskCompletedEvent>(events[1]));
}

TEST(HitlControls, AnswerCancelAndListAgainstTheConfirmationManager) {
    testing::TempTree tree;
    TestSession session(tree.root());
    // Without a provider there is nothing to confirm, which is a plain false and not an error.
    EXPECT_EQ(run(HitlControl::from_session(session).confirm_tool_use("t1", true, "fine")).value(), false);
    EXPECT_EQ(run(HitlControl::from_session(session).cancel_confirmations()), 0u);
    EXPECT_TRUE(run(HitlControl::from_session(session).pending_confirmations()).empty());

    rt::Broadcast<agent::AgentEvent> bus(16);
    auto events = bus.subscribe();
    confirmation::ConfirmationPolicy policy = confirmation::ConfirmationPolicy::enabled_policy();
    session.provider = std::make_shared<confirmation::ConfirmationManager>(policy, bus);
    // Built only after the provider is set, so that it works on the manager.
    HitlControl hitl = HitlControl::from_session(session);

    // Each request returns a receiver at once and stays open until someone answers, so both can be
    // pending together.
    auto first = run(session.provider->request_confirmation("t1", "bash", {{"command", "ls"}}));
    auto second = run(session.provider->request_confirmation("t2", "write", {{"file_path", "a"}}));
    auto pending = run(hitl.pending_confirmations());
    ASSERT_EQ(pending.size(), 2u);

    EXPECT_EQ(run(hitl.confirm_tool_use("nobody", true, std::nullopt)).value(), false);
    EXPECT_EQ(run(hitl.confirm_tool_use("t1", true, "looks safe")).value(), true);
    // The opposite answer comes too late: it finds no open request, and the receiver below still
    // yields the first one.
    EXPECT_EQ(run(hitl.confirm_tool_use("t1", false, std::nullopt)).value(), false);
    auto answer = run(first.recv());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (confirmation::ConfirmationResponse{true, "looks safe"}));

    // Only "t2" is still open, hence 1. Its waiting side gets a refusal with a fixed reason rather
    // than a closed channel, and a second cancel finds nothing.
    EXPECT_EQ(run(hitl.cancel_confirmations()), 1u);
    auto cancelled = run(second.recv());
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, (confirmation::ConfirmationResponse{false, "Confirmation cancelled"}));
    EXPECT_TRUE(run(hitl.pending_confirmations()).empty());
    EXPECT_EQ(run(hitl.cancel_confirmations()), 0u);
}

// A provider whose answers fail.
class BrokenProvider final : public confirmation::ConfirmationProvider {
public:
    rt::Task<bool> requires_confirmation(std::string) override { co_return true; }
    rt::Task<rt::OneShotReceiver<confirmation::ConfirmationResponse>> request_confirmation(
        std::string, std::string, nlohmann::json, std::optional<rt::CancellationToken>) override {
        auto [tx, rx] = rt::oneshot<confirmation::ConfirmationResponse>();
        // The sender goes away when the coroutine ends, so this receiver will not get an answer.
        co_return std::move(rx);
    }
    rt::Task<base::Result<bool>> confirm(std::string, bool, std::optional<std::string>) override {
        co_return base::Error("store unavailable");
    }
    rt::Task<confirmation::ConfirmationPolicy> policy() override { co_return confirmation::ConfirmationPolicy{}; }
    rt::Task<void> set_policy(confirmation::ConfirmationPolicy) override { co_return; }
    rt::Task<std::size_t> check_timeouts() override { co_return 0; }
    rt::Task<std::size_t> cancel_all() override { co_return 0; }
};

// A failure of the provider must not look like an unknown request, which gives false. It becomes a
// session error that keeps the provider's message.
TEST(HitlControls, AProviderFailureIsASessionError) {
    HitlControl hitl(std::make_shared<BrokenProvider>());
    auto answer = run(hitl.confirm_tool_use("t1", true, std::nullopt));
    ASSERT_FALSE(answer);
    EXPECT_EQ(CodeError::from_error(answer.error()).to_string(), "Session error: store unavailable");
}

}  // namespace
}  // namespace zelvor::core::controls
