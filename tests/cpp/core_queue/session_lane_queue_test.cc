// The session lane queue with scripted commands: handler modes, external tasks, retries, dead
// letters, statistics, storage and the lifetime of its scheduler.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/rt/rt.h"
#include "core/queue/session_lane_queue.h"
#include "lane/lane_test_support.h"
#include "lane/queue.h"
#include "support/temp_tree.h"

namespace zelvor::core::queue {
namespace {

using namespace std::chrono_literals;

using lane::lane_test::eventually;
using lane::lane_test::run;

// A tool call as the pipeline would queue it: answers {"exit_code", "metadata", "output"}, or fails
// with a fixed message on the attempts listed.
class ScriptedToolCommand final : public SessionCommand {
public:
    // The counter lives outside the command because the queue takes ownership of the command, and
    // a test still reads the count after the command is gone.
    struct Shared {
        std::atomic<int> runs{0};
    };
    // fails receives the attempt number, starting at 1; left empty, the command succeeds on every
    // attempt.
    ScriptedToolCommand(std::string tool, std::shared_ptr<Shared> shared, std::function<bool(int)> fails = {})
        : tool_(std::move(tool)), shared_(std::move(shared)), fails_(std::move(fails)) {}

    rt::Task<base::Result<nlohmann::json>> execute() override {
        // The pre-increment returns the new value, so the first run is attempt 1. Retries keep
        // counting upwards because they share the same counter.
        int attempt = ++shared_->runs;
        // The error has two layers, "tool exploded" inside and the context outside, so that a test
        // can tell which of them reaches the submitter.
        if (fails_ && fails_(attempt)) co_return base::Error("tool exploded").context("Tool 'x' is not allowed");
        co_return nlohmann::json{{"exit_code", 0}, {"metadata", nullptr}, {"output", "ran " + tool_}};
    }
    std::string command_type() const override { return tool_; }
    nlohmann::json payload() const override { return {{"path", "a.txt"}}; }

private:
    std::string tool_;
    std::shared_ptr<Shared> shared_;
    std::function<bool(int)> fails_;
};

// Collects what the queue publishes.
struct EventLog {
    std::mutex mutex;
    std::vector<SessionQueueEvent> events;
    std::function<void(const SessionQueueEvent&)> on_event;

    // The sink holds a bare pointer to this log, so the log has to outlive any queue that may
    // still publish to it.
    SessionQueueEventSink sink() {
        return [this](const SessionQueueEvent& e) {
            {
                // The lock ends before on_event is called, so a callback that sleeps does not
                // block texts() or count() on other threads. The callback itself is read without
                // the lock and has to be set before commands are submitted.
                std::lock_guard lock(mutex);
                events.push_back(e);
            }
            if (on_event) on_event(e);
        };
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(json::write(e));
        return out;
    }
    // The text is searched for anywhere in the event's JSON, so a fragment such as "success":false
    // works as well as a type name. An event adds at most one, however often the fragment occurs
    // in it.
    std::size_t count(std::string_view type) {
        std::size_t n = 0;
        for (const auto& t : texts()) n += t.find(type) != std::string::npos;
        return n;
    }
};

// The configuration is taken by value, so a caller can open a second queue with the same settings,
// as the persistence test does. The queue is returned already started, so a submitted command can
// run without a further call.
std::shared_ptr<SessionLaneQueue> open_queue(SessionQueueConfig config, EventLog& log, std::string id = "sess") {
    auto queue = run(SessionLaneQueue::create(std::move(id), std::move(config), log.sink()));
    EXPECT_TRUE(queue) << (queue ? "" : queue.error().message());
    (*queue)->start();
    return std::move(*queue);
}

std::unique_ptr<SessionCommand> tool(std::string name, std::shared_ptr<ScriptedToolCommand::Shared> shared = nullptr,
                                     std::function<bool(int)> fails = {}) {
    // Tests that do not look at the run count pass no counter, and the command gets one of its
    // own.
    if (!shared) shared = std::make_shared<ScriptedToolCommand::Shared>();
    return std::make_unique<ScriptedToolCommand>(std::move(name), std::move(shared), std::move(fails));
}

// Waits for the reply and uses up the receiver. What comes back is itself a result: a failed
// command still delivers an outcome, and the failure is inside it.
SessionOutcome outcome_of(SessionOutcomeReceiver receiver) { return run(receiver.recv()).value(); }

TEST(SessionLaneQueueTest, InternalRunsTheCommandAndPublishesNothing) {
    EventLog log;
    auto queue = open_queue(SessionQueueConfig::defaults(), log);
    // There are two waits here: the inner run ends when the command has been submitted and yields
    // a receiver, and outcome_of then waits for the command itself.
    auto result = outcome_of(run(queue->submit_by_tool("read", tool("read"))));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["output"], "ran read");
    EXPECT_TRUE(log.texts().empty());
    for (SessionLane lane : {SessionLane::Control, SessionLane::Query, SessionLane::Execute, SessionLane::Generate}) {
        // A lane without an entry in lane_handlers is handled internally, with a timeout of 60000
        // ms.
        EXPECT_EQ(queue->get_lane_handler(lane), (LaneHandlerConfig{TaskHandlerMode::Internal, 60000}));
    }
}

// Holds its slot for a while and records how many commands ran at once.
class SlowCommand final : public SessionCommand {
public:
    struct Gauge {
        std::atomic<int> running{0};
        std::atomic<int> peak{0};
    };
    SlowCommand(std::string tool, std::shared_ptr<Gauge> gauge) : tool_(std::move(tool)), gauge_(std::move(gauge)) {}
    rt::Task<base::Result<nlohmann::json>> execute() override {
        int now = ++gauge_->running;
        int seen = gauge_->peak.load();
        // Raises the peak without a lock. With 2 running and a peak of 1 the exchange stores 2; if
        // another thread has stored 3 in the meantime, the failed exchange reloads seen as 3 and
        // the loop ends, so the peak does not go down.
        while (now > seen && !gauge_->peak.compare_exchange_weak(seen, now)) {
        }
        // Keeps the slot long enough for queued commands to overlap if the lane lets them; without
        // it they could finish one by one and hide a broken limit.
        co_await rt::sleep(60ms);
        --gauge_->running;
        co_return nlohmann::json{{"exit_code", 0}, {"metadata", nullptr}, {"output", tool_}};
    }
    std::string command_type() const override { return tool_; }
    nlohmann::json payload() const override { return nlohmann::json::object(); }

private:
    std::string tool_;
    std::shared_ptr<Gauge> gauge_;
};

TEST(SessionLaneQueueTest, LaneLimitsFromTheConfigurationHoldUnderLoad) {
    EventLog log;
    SessionQueueConfig config;
    config.query_max_concurrency = 2;
    config.execute_max_concurrency = 1;
    auto queue = open_queue(config, log);
    auto reads = std::make_shared<SlowCommand::Gauge>();
    auto writes = std::make_shared<SlowCommand::Gauge>();
    std::vector<SessionOutcomeReceiver> replies;
    // grep goes to the Query lane and bash to Execute, so both limits are under load at the same
    // time, with eight commands each.
    for (int i = 0; i < 8; ++i) {
        replies.push_back(run(queue->submit_by_tool("grep", std::make_unique<SlowCommand>("grep", reads))));
        replies.push_back(run(queue->submit_by_tool("bash", std::make_unique<SlowCommand>("bash", writes))));
    }
    for (auto& reply : replies) ASSERT_TRUE(outcome_of(std::move(reply)));
    // Only the upper bound is strict for the reads: whether two of them really overlap depends on
    // scheduling. With a limit of one, the writes must peak at exactly 1.
    EXPECT_LE(reads->peak.load(), 2);
    EXPECT_EQ(writes->peak.load(), 1);
    EXPECT_GE(reads->peak.load(), 1);
}

TEST(SessionLaneQueueTest, FailuresAreRetriedThenDeadLettered) {
    EventLog log;
    SessionQueueConfig config;
    config.enable_dlq = true;
    // Carried settings that the lanes do not act on.
    config.retry_policy = RetryPolicyConfig{"none", 0, 1, std::nullopt};
    // If these settings were in force they would show: the policy would allow no retries, and the
    // 1 ms lane limit could change the error message.
    config.rate_limit = RateLimitConfig{"per_second", 1};
    config.pressure_threshold = 1;
    config.lane_timeouts[SessionLane::Execute] = 1;
    auto queue = open_queue(config, log);
    auto shared = std::make_shared<ScriptedToolCommand::Shared>();
    // Taken before the submission, so the elapsed time includes the waits between attempts.
    auto started = std::chrono::steady_clock::now();
    auto result = outcome_of(run(queue->submit_by_tool("bash", tool("bash", shared, [](int) { return true; }))));
    ASSERT_FALSE(result);
    // The outermost message of the command's error, behind the lane's prefix.
    EXPECT_EQ(result.error().message(), "Command execution error: Tool 'x' is not allowed");
    // One first attempt and three retries.
    EXPECT_EQ(shared->runs.load(), 4);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);  // 100 + 200 + 400 ms of back-off

    // Read without polling: by the time the submitter has its outcome, the dead letter is expected
    // to be there already.
    auto letters = queue->dead_letters();
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(letters[0].attempts, 4u);
    EXPECT_EQ(letters[0].command_type, "bash");
    EXPECT_EQ(letters[0].lane_id, "skill");
    EXPECT_EQ(letters[0].error, "Command execution error: Tool 'x' is not allowed");

    // A command that recovers on its second attempt answers normally.
    auto flaky = std::make_shared<ScriptedToolCommand::Shared>();
    // Fails on attempt 1 only, so the second run answers and no further retry follows.
    auto recovered = outcome_of(run(queue->submit_by_tool("bash", tool("bash", flaky, [](int a) { return a == 1; }))));
    ASSERT_TRUE(recovered);
    EXPECT_EQ(flaky->runs.load(), 2);
    // Still the letter from the first command; a failure that a retry makes good leaves none.
    EXPECT_EQ(queue->dead_letters().size(), 1u);
}

TEST(SessionLaneQueueTest, LaneTimeLimitEndsAttempts) {
    EventLog log;
    SessionQueueConfig config;
    // The limit applies to each attempt. At 30 ms it expires long before the handler's own 60000
    // ms, so it is the one named in the error.
    config.default_timeout_ms = 30;
    config.enable_dlq = true;
    config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, 60000};
    auto queue = open_queue(config, log);
    // The host never answers; the lane's own limit abandons each wait and its registration goes too.
    auto result = outcome_of(run(queue->submit_by_tool("grep", tool("grep"))));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Command timed out after 30ms");
    EXPECT_TRUE(queue->pending_external_tasks().empty());
    // Each of the four attempts registers the task with the host again and publishes its own
    // pending event.
    EXPECT_EQ(log.count("external_task_pending"), 4u);
    EXPECT_EQ(queue->dead_letters().at(0).error, "Command timed out after 30ms");
}

TEST(SessionLaneQueueTest, ExternalHandlerThatAnswers) {
    EventLog log;
    SessionQueueConfig config;
    config.lane_handlers[SessionLane::Execute] = {TaskHandlerMode::External, 60000};
    auto queue = open_queue(config, log);
    auto shared = std::make_shared<ScriptedToolCommand::Shared>();
    // The receiver is kept instead of awaited, because the command cannot finish until the test
    // answers as the host further down.
    SessionOutcomeReceiver reply = run(queue->submit_by_tool("bash", tool("bash", shared)));
    // Submitting does not wait for the command to start, so the test polls until the scheduler has
    // handed the task over.
    ASSERT_TRUE(eventually([&] { return queue->pending_external_tasks().size() == 1; }));
    ExternalTask task = queue->pending_external_tasks().at(0);
    // The id is the session id, a dash and a submission number that starts at 1.
    EXPECT_EQ(task.task_id, "sess-1");
    EXPECT_EQ(task.lane, SessionLane::Execute);
    EXPECT_EQ(task.command_type, "bash");
    EXPECT_EQ(task.payload, (nlohmann::json{{"path", "a.txt"}}));
    EXPECT_EQ(run(queue->stats()).external_pending, 1u);

    nlohmann::json answer = {{"exit_code", 3}, {"metadata", nullptr}, {"output", "from host"}};
    EXPECT_TRUE(queue->complete_external_task("sess-1", ExternalTaskResult{true, answer, std::nullopt}));
    // The first answer took the task out of the pending set, so a second one finds nothing and is
    // refused; an external task is answered once.
    EXPECT_FALSE(queue->complete_external_task("sess-1", ExternalTaskResult{true, answer, std::nullopt}));
    auto result = outcome_of(std::move(reply));
    ASSERT_TRUE(result);
    // The host's JSON reaches the submitter unchanged, including its non-zero exit code, which
    // does not count as a failed command.
    EXPECT_EQ(*result, answer);
    EXPECT_EQ(shared->runs.load(), 0);  // the host did the work
    EXPECT_TRUE(queue->pending_external_tasks().empty());
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  R"({"type":"external_task_pending","task_id":"sess-1","session_id":"sess","lane":"Execute","command_type":"bash","payload":{"path":"a.txt"},"timeout_ms":60000})",
                  R"({"type":"external_task_completed","task_id":"sess-1","session_id":"sess","success":true})"}));
}

TEST(SessionLaneQueueTest, ExternalHandlerThatFailsIsAskedAgainOnEveryRetry) {
    EventLog log;
    SessionQueueConfig config;
    config.lane_handlers[SessionLane::Execute] = {TaskHandlerMode::External, 60000};
    auto queue = open_queue(config, log);
    SessionOutcomeReceiver reply = run(queue->submit_by_tool("bash", tool("bash")));
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE(attempt);
        // Completing a task removes it, so seeing one here again means the next attempt has
        // registered after its back-off delay. Answering without this wait could find no task.
        ASSERT_TRUE(eventually([&] { return queue->pending_external_tasks().size() == 1; }));
        std::optional<std::string> error;
        // Only the last attempt carries an error text, which shows that the outcome reports the
        // final failure and not an earlier one.
        if (attempt == 4) error = "host gave up";
        EXPECT_TRUE(queue->complete_external_task("sess-1", ExternalTaskResult{false, nullptr, error}));
    }
    auto result = outcome_of(std::move(reply));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Command execution error: host gave up");
    // The retries reuse the id "sess-1", so a host sees the same task pending four times and
    // cannot tell attempts apart by id.
    EXPECT_EQ(log.count("external_task_pending"), 4u);
    EXPECT_EQ(log.count("\"success\":false"), 4u);
}

TEST(SessionLaneQueueTest, ExternalHandlerThatStaysSilentTimesOut) {
    EventLog log;
    SessionQueueConfig config;
    // No default timeout is set here, so the handler's own 40 ms is what ends each wait.
    config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, 40};
    auto queue = open_queue(config, log);
    auto result = outcome_of(run(queue->submit_by_tool("ls", tool("ls"))));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Command timed out after 40ms");
    EXPECT_TRUE(queue->pending_external_tasks().empty());
    EXPECT_EQ(log.count("external_task_pending"), 4u);
    // A timeout publishes no completion; a host that tracks tasks by events alone sees just the
    // next pending one.
    EXPECT_EQ(log.count("external_task_completed"), 0u);
    // An answer that comes after the last attempt has expired is refused.
    EXPECT_FALSE(queue->complete_external_task("sess-1", ExternalTaskResult{}));
}

TEST(SessionLaneQueueTest, AnswerTakenAtTheDeadlineIsNotLost) {
    // The host's completion removes the task just before the deadline and is held up past it (here,
    // by the event sink) before it sends its answer: the waiting command takes that answer.
    EventLog log;
    SessionQueueConfig config;
    // The 200 ms must be long enough for the test to see the task and answer it, and shorter than
    // the 600 ms the sink sleeps, so that the deadline passes while the completion is held up.
    config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, 200};
    auto queue = open_queue(config, log);
    log.on_event = [](const SessionQueueEvent& e) {
        if (std::holds_alternative<ExternalTaskCompletedEvent>(e)) std::this_thread::sleep_for(600ms);
    };
    SessionOutcomeReceiver reply = run(queue->submit_by_tool("read", tool("read")));
    ASSERT_TRUE(eventually([&] { return queue->pending_external_tasks().size() == 1; }));
    nlohmann::json answer = {{"exit_code", 0}, {"metadata", nullptr}, {"output", "late"}};
    EXPECT_TRUE(queue->complete_external_task("sess-1", ExternalTaskResult{true, answer, std::nullopt}));
    auto result = outcome_of(std::move(reply));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, answer);
    // A single pending event shows that the wait did not end in a timeout: that would have started
    // a retry and published a second one.
    EXPECT_EQ(log.count("external_task_pending"), 1u);
}

TEST(SessionLaneQueueTest, ExternalWithZeroTimeoutEndsAtOnce) {
    EventLog log;
    SessionQueueConfig config;
    config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, 0};
    auto queue = open_queue(config, log);
    auto result = outcome_of(run(queue->submit_by_tool("glob", tool("glob"))));
    ASSERT_FALSE(result);
    // A zero timeout is still a limit and does not mean waiting forever. The zero is printed in
    // nanoseconds, unlike the 40ms in the test above.
    EXPECT_EQ(result.error().message(), "Command timed out after 0ns");
    EXPECT_TRUE(queue->pending_external_tasks().empty());
}

TEST(SessionLaneQueueTest, HybridRunsInsideAndTellsTheHost) {
    EventLog log;
    SessionQueueConfig config;
    config.lane_handlers[SessionLane::Execute] = {TaskHandlerMode::Hybrid, 1234};
    auto queue = open_queue(config, log);
    auto result = outcome_of(run(queue->submit_by_tool("write", tool("write"))));
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["output"], "ran write");
    // In hybrid mode the events only inform the host; there is no task left for it to complete, so
    // its answer is refused.
    EXPECT_FALSE(queue->complete_external_task("sess-1", ExternalTaskResult{}));
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  R"({"type":"external_task_pending","task_id":"sess-1","session_id":"sess","lane":"Execute","command_type":"write","payload":{"path":"a.txt"},"timeout_ms":1234})",
                  R"({"type":"external_task_completed","task_id":"sess-1","session_id":"sess","success":true})"}));

    // Task ids count every submission, whatever the mode.
    auto failing = outcome_of(run(queue->submit_by_tool("edit", tool("edit", nullptr, [](int a) { return a == 1; }))));
    ASSERT_TRUE(failing);
    auto texts = log.texts();
    // Two events come from the first command. The second adds pending and failed for attempt 1, at
    // indexes 2 and 3, then pending and succeeded for attempt 2, at 4 and 5.
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_NE(texts[3].find(R"("task_id":"sess-2","session_id":"sess","success":false)"), std::string::npos);
    EXPECT_NE(texts[5].find(R"("success":true)"), std::string::npos);
}

TEST(SessionLaneQueueTest, StatisticsAndHandlerChanges) {
    EventLog log;
    SessionQueueConfig config;
    config.enable_metrics = true;
    auto queue = open_queue(config, log);
    SessionQueueStats stats = run(queue->stats());
    // The lanes are keyed by name and come out in alphabetical order, not in the order of the
    // enum.
    EXPECT_EQ(stats_json(stats),
              R"({"total_pending":0,"total_active":0,"external_pending":0,"lanes":{)"
              R"("Control":{"lane":"Control","pending":0,"active":0,"max_concurrency":2,"handler_mode":"Internal"},)"
              R"("Execute":{"lane":"Execute","pending":0,"active":0,"max_concurrency":2,"handler_mode":"Internal"},)"
              R"("Generate":{"lane":"Generate","pending":0,"active":0,"max_concurrency":1,"handler_mode":"Internal"},)"
              R"("Query":{"lane":"Query","pending":0,"active":0,"max_concurrency":4,"handler_mode":"Internal"}}})");
    // With metrics enabled a snapshot exists from the start, though it stays empty until work is
    // recorded.
    ASSERT_TRUE(queue->metrics_snapshot());
    EXPECT_EQ(json::dump(metrics_snapshot_json(*queue->metrics_snapshot())),
              R"({"counters":{},"gauges":{},"histograms":{}})");
    EXPECT_TRUE(queue->dead_letters().empty());

    // A handler can be replaced while the queue runs; the command submitted next goes to the host.
    queue->set_lane_handler(SessionLane::Query, {TaskHandlerMode::External, 5000});
    stats = run(queue->stats());
    EXPECT_EQ(stats.lanes.at("Query").handler_mode, TaskHandlerMode::External);
    SessionOutcomeReceiver reply = run(queue->submit_by_tool("read", tool("read")));
    ASSERT_TRUE(eventually([&] { return run(queue->stats()).external_pending == 1; }));
    stats = run(queue->stats());
    // A command waiting for the host counts as active and keeps its lane slot, so slow hosts use
    // up the lane's concurrency.
    EXPECT_EQ(stats.total_active, 1u);
    EXPECT_EQ(stats.lanes.at("Query").active, 1u);
    // The waiting command keeps the settings it was submitted with.
    queue->set_lane_handler(SessionLane::Query, {TaskHandlerMode::Internal, 1});
    EXPECT_EQ(queue->pending_external_tasks().at(0).timeout_ms, 5000u);
    // The answer is still accepted after the lane has gone back to internal handling, because it
    // is matched by task id and not by the lane's present mode.
    EXPECT_TRUE(queue->complete_external_task("sess-1", ExternalTaskResult{true, nlohmann::json::object(), {}}));
    ASSERT_TRUE(outcome_of(std::move(reply)));
}

TEST(SessionLaneQueueTest, PersistenceRoundTripLoadsButDoesNotRerun) {
    testing::TempTree tree;
    // Neither of these two directories exists yet; opening the queue has to create both.
    std::filesystem::path dir = tree.root() / "queue" / "store";
    EventLog log;
    SessionQueueConfig config;
    config.storage_path = dir.string();
    // An external handler that gets no answer keeps the command unfinished, and so in the store,
    // until the queue is gone.
    config.lane_handlers[SessionLane::Execute] = {TaskHandlerMode::External, 60000};
    // The submitter waits on past its queue's end (as a process that ends would): a receiver dropped
    // earlier withdraws its command.
    std::optional<SessionOutcomeReceiver> reply;
    {
        auto queue = open_queue(config, log);
        // The receiver is kept in the outer scope, so leaving the block destroys the queue but not
        // the receiver.
        reply.emplace(run(queue->submit_by_tool("bash", tool("bash"))));
        ASSERT_TRUE(eventually([&] { return queue->pending_external_tasks().size() == 1; }));
        // The waiting command is on disk while it waits.
        std::string text = tree.read("queue/store/commands.json");
        auto stored = json::read<std::vector<lane::StoredCommand>>(text);
        ASSERT_TRUE(stored) << text;
        ASSERT_EQ(stored->size(), 1u);
        EXPECT_EQ(stored->at(0).command_type, "bash");
        EXPECT_EQ(stored->at(0).lane_id, "skill");
    }
    // A later process finds the command in the store and leaves it alone.
    EventLog later_log;
    // The same configuration means the same storage directory; only the session id differs.
    auto later = open_queue(config, later_log, "later");
    // That nothing happens cannot be polled for, so the test gives the scheduler a moment in which
    // a rerun would show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(later_log.texts().empty());
    EXPECT_EQ(run(later->stats()).total_pending, 0u);
    // Control has no external handler here, so this command finishes without a host, and its own
    // record has to leave the store again for the count below to be 1.
    auto completed = outcome_of(run(later->submit(SessionLane::Control, tool("bash"))));
    ASSERT_TRUE(completed);
    auto stored = json::read<std::vector<lane::StoredCommand>>(tree.read("queue/store/commands.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 1u);  // the earlier process's command, still there
}

TEST(SessionLaneQueueTest, StorageDirectoryThatCannotBeCreated) {
    testing::TempTree tree;
    // A plain file where a parent directory is needed makes creating the directory fail.
    tree.write("plain-file", "x");
    SessionQueueConfig config;
    config.storage_path = (tree.root() / "plain-file" / "sub").string();
    auto queue = run(SessionLaneQueue::create("s", config, nullptr));
    ASSERT_FALSE(queue);
    // Only the prefix is compared, because the rest of the message comes from the system and can
    // vary.
    EXPECT_EQ(queue.error().message().rfind("Failed to create storage directory: ", 0), 0u);
}

TEST(SessionLaneQueueTest, ClosedSessionsLeaveNoSchedulerBehind) {
    // Queues from earlier tests may still be winding down, so the baseline is taken after their
    // scheduler tasks have ended.
    ASSERT_TRUE(eventually([] { return lane::live_scheduler_tasks() == 0; }));
    std::size_t before = lane::live_scheduler_tasks();
    std::vector<std::shared_ptr<SessionLaneQueue>> sessions;
    EventLog log;
    for (int i = 0; i < 100; ++i) sessions.push_back(open_queue(SessionQueueConfig::defaults(), log, "s" + std::to_string(i)));
    // Each open queue accounts for one scheduler task, which starts and ends asynchronously; hence
    // the polling both here and after the sessions are closed.
    EXPECT_TRUE(eventually([&] { return lane::live_scheduler_tasks() == before + 100; }));
    // One session closes with a command still waiting for the host: nobody can answer it any more, so
    // its submitter is released (the retry finds the lane gone, which closes the reply).
    sessions[0]->set_lane_handler(SessionLane::Query, {TaskHandlerMode::External, 60000});
    SessionOutcomeReceiver reply = run(sessions[0]->submit_by_tool("read", tool("read")));
    ASSERT_TRUE(eventually([&] { return sessions[0]->pending_external_tasks().size() == 1; }));
    // Dropping the last references is the only signal given. Destroying the queue has to end its
    // scheduler, even with a command still waiting.
    sessions.clear();
    EXPECT_TRUE(eventually([&] { return lane::live_scheduler_tasks() == before; }));
    // The wait has to end with an error; a submitter left hanging would block the test here.
    auto result = outcome_of(std::move(reply));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Channel closed");
}

// A command that runs until it is stopped; it tells when it started and when its run was unwound.
class UntilStoppedCommand final : public SessionCommand {
public:
    // destroyed counts command objects and unwound counts runs that were left. They differ for a
    // command that is withdrawn before it starts: it is destroyed once and unwound zero times.
    struct Shared {
        std::atomic<int> runs{0};
        std::atomic<int> unwound{0};
        std::atomic<int> destroyed{0};
    };
    explicit UntilStoppedCommand(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~UntilStoppedCommand() override { ++shared_->destroyed; }

    rt::Task<base::Result<nlohmann::json>> execute() override {
        ++shared_->runs;
        // The destructor of this local runs when execute returns and also when the coroutine is
        // destroyed while suspended in the sleep, which is how a stopped run becomes visible. It
        // holds its own reference to the counters and does not depend on the command still
        // existing.
        struct Unwind {
            std::shared_ptr<Shared> shared;
            ~Unwind() { ++shared->unwound; }
        } unwind{shared_};
        // Far longer than the test's waits, so a run that ends in time was stopped and did not
        // finish by itself.
        co_await rt::sleep(std::chrono::seconds(120));
        co_return nlohmann::json{{"exit_code", 0}, {"metadata", nullptr}, {"output", "slept"}};
    }
    std::string command_type() const override { return "bash"; }
    nlohmann::json payload() const override { return {{"command", "sleep 120"}}; }

private:
    std::shared_ptr<Shared> shared_;
};

// The submitter goes away (its run was cancelled) while the command waits in its lane, runs, or waits
// for the host: the command is withdrawn from the queue, stopped, never retried or dead-lettered.
TEST(SessionLaneQueueTest, DroppingTheReceiverWithdrawsTheCommand) {
    enum class Where { queued, running, external };
    for (Where where : {Where::queued, Where::running, Where::external}) {
        SCOPED_TRACE(static_cast<int>(where));
        EventLog log;
        SessionQueueConfig config;
        config.enable_dlq = true;
        // With a limit of zero the lane accepts the command but has no slot for it, which holds it
        // in the pending state.
        if (where == Where::queued) config.execute_max_concurrency = 0;  // never started
        if (where == Where::external) config.lane_handlers[SessionLane::Execute] = {TaskHandlerMode::External, 60000};
        auto queue = open_queue(config, log);
        auto shared = std::make_shared<UntilStoppedCommand::Shared>();
        std::optional<SessionOutcomeReceiver> reply =
            run(queue->submit_by_tool("bash", std::make_unique<UntilStoppedCommand>(shared)));
        // Fetches fresh statistics on each call, which the polling below relies on.
        auto lane_of = [&] { return run(queue->stats()).lanes.at("Execute"); };
        // The receiver must not be dropped before the command has reached the state under test;
        // otherwise all three cases could end as a withdrawal from the queue.
        switch (where) {
            case Where::queued: ASSERT_TRUE(eventually([&] { return lane_of().pending == 1; })); break;
            case Where::running: ASSERT_TRUE(eventually([&] { return shared->runs.load() == 1; })); break;
            case Where::external:
                ASSERT_TRUE(eventually([&] { return queue->pending_external_tasks().size() == 1; }));
                break;
        }

        // Destroying the receiver is the whole withdrawal; no cancel call is made.
        reply.reset();

        // The withdrawal is carried out asynchronously, so the test polls for the command's
        // destruction and for the lane to empty.
        EXPECT_TRUE(eventually([&] { return shared->destroyed.load() == 1; }));
        EXPECT_TRUE(eventually([&] {
            LaneStatus lane = lane_of();
            return lane.pending == 0 && lane.active == 0;
        }));
        EXPECT_TRUE(queue->pending_external_tasks().empty());
        EXPECT_EQ(shared->runs.load(), where == Where::running ? 1 : 0);
        // A run that started must also have been unwound, so this compares 1 with 1 for the
        // running case and 0 with 0 for the other two.
        EXPECT_EQ(shared->unwound.load(), shared->runs.load());
        // The longest back-off delay is 400 ms, so a retry that was wrongly scheduled would have
        // run by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past every retry delay
        EXPECT_EQ(shared->runs.load(), where == Where::running ? 1 : 0);
        EXPECT_EQ(log.count("external_task_pending"), where == Where::external ? 1u : 0u);
        EXPECT_TRUE(queue->dead_letters().empty());
    }
}

// A receiver that got its outcome withdraws nothing, and a withdrawal leaves the lane to later work.
TEST(SessionLaneQueueTest, ALaneStaysUsableAfterAWithdrawal) {
    EventLog log;
    SessionQueueConfig config;
    // With a single slot, a withdrawal that failed to give its slot back would keep the second
    // command from running at all.
    config.execute_max_concurrency = 1;
    auto queue = open_queue(config, log);
    auto stopped = std::make_shared<UntilStoppedCommand::Shared>();
    {
        // The receiver lives in its own block, so leaving the block while the command is running
        // withdraws it.
        SessionOutcomeReceiver blocking = run(queue->submit_by_tool("bash", std::make_unique<UntilStoppedCommand>(stopped)));
        ASSERT_TRUE(eventually([&] { return stopped->runs.load() == 1; }));
    }
    // Waits for the slot to come free, so that the next command meets the lane in its state after
    // the withdrawal.
    ASSERT_TRUE(eventually([&] { return run(queue->stats()).lanes.at("Execute").active == 0; }));
    auto shared = std::make_shared<ScriptedToolCommand::Shared>();
    auto result = outcome_of(run(queue->submit_by_tool("bash", tool("bash", shared))));
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["output"], "ran bash");
    EXPECT_EQ(shared->runs.load(), 1);
}

TEST(QueueControlTest, SessionWithoutQueueGivesFixedAnswers) {
    // A control made without a queue accepts the same calls: questions get empty answers, changes
    // have no effect, and an answer for a task is refused.
    QueueControl control;
    SessionQueueStats stats = run(control.stats());
    EXPECT_EQ(stats_json(stats), R"({"total_pending":0,"total_active":0,"external_pending":0,"lanes":{}})");
    EXPECT_FALSE(control.metrics());
    EXPECT_TRUE(control.dead_letters().empty());
    // There is no lane to change, so the call must simply return; the pending list further down
    // stays empty.
    control.set_lane_handler(SessionLane::Query, {TaskHandlerMode::External, 1});
    EXPECT_FALSE(control.complete_external_task("x-1", ExternalTaskResult{}));
    EXPECT_TRUE(control.pending_external_tasks().empty());
}

}  // namespace
}  // namespace zelvor::core::queue
