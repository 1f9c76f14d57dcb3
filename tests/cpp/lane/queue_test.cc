// The lane queue under its scheduler: priorities, concurrency limits, time limits, retries,
// dead letters, storage, events, the manager and the scheduler's lifetime.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/util/uuid.h"
#include "lane/manager.h"
#include "lane/telemetry.h"
#include "lane_test_support.h"
#include "support/temp_tree.h"

namespace zelvor::lane {
namespace {

using namespace lane_test;

// Puts scripted commands through a real queue and checks the replies, lane status, events, dead
// letters and stored records that result. A submission yields a receiver once the lane accepts it;
// a scheduler pass later starts the command, and its outcome comes back through that receiver.
// Lanes have to be registered before commands are sent to them, and a reply can be awaited only
// when the scheduler runs or a pass is made by hand. A received reply has two layers: whether one
// arrived at all, and then whether the command succeeded. Lane settings default to no retries, so
// a failing command ends at its first attempt unless a test asks for more.
LaneConfig lane_config(std::size_t max_concurrency, std::uint32_t max_retries = 0) {
    LaneConfig config;
    config.max_concurrency = max_concurrency;
    config.retry_policy.max_retries = max_retries;
    config.retry_policy.initial_delay = 20ms;
    return config;
}

// Records the order in which commands start.
struct StartLog {
    // Taken for each push. A reader must take it too unless it knows that no command can still
    // start.
    std::mutex mutex;
    std::vector<std::string> order;
    void add(const std::string& name) {
        std::lock_guard lock(mutex);
        order.push_back(name);
    }
};

// The name is logged when the script is called, before its answer is awaited, so the log shows
// start order and not completion order. The command shares ownership of the log.
std::shared_ptr<ScriptedCommand> logged(std::shared_ptr<StartLog> log, std::string name) {
    return std::make_shared<ScriptedCommand>("t", [log, name](int) {
        log->add(name);
        return answer(name);
    });
}

TEST(CommandQueueTest, LowerPriorityNumberIsServedFirst) {
    // Lane ids sort the other way round, so the order comes from the priorities alone.
    auto queue = CommandQueue::create(EventEmitter(100));
    // Ten slots for four commands keep the concurrency limit from influencing the order.
    run(queue->register_lane(Lane::create("a_low", lane_config(10), 5)));
    run(queue->register_lane(Lane::create("z_high", lane_config(10), 1)));
    auto log = std::make_shared<StartLog>();
    std::vector<CommandReceiver> replies;
    for (int i = 0; i < 4; ++i) {
        replies.push_back(run(queue->submit("a_low", logged(log, "low" + std::to_string(i)))).value());
        replies.push_back(run(queue->submit("z_high", logged(log, "high" + std::to_string(i)))).value());
    }
    // Starting only after all eight submissions matters: a scheduler already running could start
    // "low0" before "high0" was queued.
    CommandQueue::start_scheduler(queue);
    for (auto& reply : replies) ASSERT_TRUE(run(reply.recv()).value());
    // Read without the lock because all eight replies are in, so nothing can add to the log.
    // Within one lane, commands keep their submission order.
    EXPECT_EQ(log->order, (std::vector<std::string>{"high0", "high1", "high2", "high3", "low0", "low1", "low2", "low3"}));
}

TEST(CommandQueueTest, ConcurrencyLimitHoldsUnderLoad) {
    auto queue = CommandQueue::create(EventEmitter(100));
    run(queue->register_lane(Lane::create("busy", lane_config(3), 1)));
    // Priority 0 puts this lane ahead of "busy". Its waiting command must not stop the scheduler
    // from serving the lane behind it.
    run(queue->register_lane(Lane::create("closed", lane_config(0), 0)));
    CommandQueue::start_scheduler(queue);

    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    // The coroutine reaches its captures through the closure that each command holds in its
    // script, so the command has to live until the coroutine ends. The two counters are captured
    // by reference and must outlive it as well.
    auto work = [&](int) -> rt::Task<LaneResult<nlohmann::json>> {
        int now = ++running;
        int seen = peak.load();
        // Raises the peak without losing a concurrent update. With now at 3 and seen at 1, if
        // another command stores 2 first, the exchange fails, seen becomes 2 and the loop tries
        // again. It stops once the peak is at least now.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        co_await rt::sleep(40ms);
        // Counted down before the coroutine returns, and so before its slot can be freed.
        // Otherwise the next command could be counted together with this one and push the peak
        // over the limit.
        --running;
        co_return nlohmann::json(true);
    };
    std::vector<CommandReceiver> replies;
    for (int i = 0; i < 24; ++i) {
        replies.push_back(run(queue->submit("busy", std::make_shared<ScriptedCommand>("t", work))).value());
    }
    auto never = run(queue->submit("closed", std::make_shared<ScriptedCommand>("t", [](int) { return answer(1); })));
    ASSERT_TRUE(never);
    // At three slots, 24 commands of 40 ms need at least eight rounds, about 320 ms, well within
    // the polling limit.
    EXPECT_TRUE(eventually([&] {
        auto status = run(queue->status());
        return status.at("busy").pending == 0 && status.at("busy").active == 0;
    }));
    for (auto& reply : replies) ASSERT_TRUE(run(reply.recv()).value());
    EXPECT_LE(peak.load(), 3);
    EXPECT_GE(peak.load(), 2);  // 40 ms commands started every 10 ms overlap
    // A lane with no slot never starts anything.
    std::this_thread::sleep_for(50ms);
    auto status = run(queue->status());
    EXPECT_EQ(status.at("closed").pending, 1u);
    EXPECT_EQ(status.at("closed").active, 0u);
}

TEST(CommandQueueTest, TimeoutsRetryWithBackoffThenDeadLetter) {
    EventEmitter emitter(100);
    // Subscribed before anything is submitted, so the log can be compared with the full event
    // sequence.
    EventLog events(emitter);
    // The second argument gives the queue its dead letter list; a queue created without it has
    // none.
    auto queue = CommandQueue::create(emitter, 10);
    // Two retries mean three attempts in all.
    LaneConfig config = lane_config(1, 2);
    config.timeout = 50ms;
    run(queue->register_lane(Lane::create("slow", config, 1)));
    CommandQueue::start_scheduler(queue);

    // Each attempt would sleep 10 s, far beyond the 50 ms limit, so every one is ended by the
    // timeout.
    auto command = std::make_shared<ScriptedCommand>("sleeper", [](int) { return sleep_then_answer(10s, 1); });
    auto reply = run(queue->submit("slow", command)).value();
    auto outcome = run(reply.recv()).value();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "Command timed out after 50ms");
    EXPECT_EQ(LaneError::from_error(outcome.error()).kind(), LaneError::Kind::timeout);
    EXPECT_EQ(command->attempts(), 3);

    // Back-off: 20 ms, then 40 ms, on top of each 50 ms attempt.
    auto starts = command->starts();
    ASSERT_EQ(starts.size(), 3u);
    // These are lower bounds: 50 + 20 = 70 ms and 50 + 40 = 90 ms. Waiting for a scheduler pass
    // can only lengthen the gaps.
    EXPECT_GE(starts[1] - starts[0], 70ms);
    EXPECT_GE(starts[2] - starts[1], 90ms);

    auto letters = queue->dlq()->list();
    ASSERT_EQ(letters.size(), 1u);
    EXPECT_EQ(letters[0].attempts, 3u);
    EXPECT_EQ(letters[0].command_type, "sleeper");
    EXPECT_EQ(letters[0].lane_id, "slow");
    EXPECT_EQ(letters[0].error, "Command timed out after 50ms");

    // The reply is not taken as proof that the slot is free again, so the test polls until the
    // lane is idle and reads the events after that.
    EXPECT_TRUE(eventually([&] { return run(queue->status()).at("slow").active == 0; }));
    std::vector<std::string> keys = events.keys();
    // The dead letter is announced before the final outcome, and that outcome is reported as a
    // timeout, not as a failure. Timeouts that lead to a retry show up only as retry events.
    std::vector<std::string> expected = {"queue.command.submitted", "queue.command.started", "queue.command.retry",
                                         "queue.command.started",   "queue.command.retry",   "queue.command.started",
                                         "queue.command.dead_lettered", "queue.command.timeout"};
    EXPECT_EQ(keys, expected);
    // Draining returns everything collected so far, including what the keys were taken from, so
    // index 2 is still the first retry.
    std::vector<LaneEvent> all = events.drain();
    const auto& retry = std::get<nlohmann::json::object_t>(all[2].payload);
    EXPECT_EQ(retry.at("attempt"), 1);
    EXPECT_EQ(retry.at("lane_id"), "slow");
}

TEST(CommandQueueTest, FailuresRetryUntilSuccessAndWithoutDlqOnlyFail) {
    EventEmitter emitter(100);
    EventLog events(emitter);
    auto queue = CommandQueue::create(emitter);
    // Three retries allow four attempts; the command below succeeds on its third and leaves one
    // unused.
    run(queue->register_lane(Lane::create("a", lane_config(1, 3), 1)));
    run(queue->register_lane(Lane::create("once", lane_config(1, 0), 1)));
    CommandQueue::start_scheduler(queue);

    auto flaky = std::make_shared<ScriptedCommand>("flaky", [](int attempt) {
        return attempt < 3 ? fail("not yet") : answer(attempt);
    });
    auto outcome = run(run(queue->submit("a", flaky)).value().recv()).value();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 3);

    auto broken = std::make_shared<ScriptedCommand>("broken", [](int) { return fail("boom"); });
    auto failed = run(run(queue->submit("once", broken)).value().recv()).value();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Command execution error: boom");
    EXPECT_EQ(broken->attempts(), 1);
    std::vector<std::string> keys = events.keys();
    // The flaky command failed twice but was retried, so only the broken one counts as failed. The
    // events are read straight after the reply, without polling, so this relies on the failure
    // event being out by then.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "queue.command.failed"), 1);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "queue.command.dead_lettered"), 0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "queue.command.completed"), 1);
}

rt::Task<LaneResult<nlohmann::json>> throw_in_command() {
    // Suspends first, so the exception is raised when the command resumes and not while execute()
    // is being called.
    co_await rt::sleep(1ms);
    throw std::runtime_error("bug in command");
}

TEST(CommandQueueTest, ThrowingCommandFailsAndGivesItsSlotBack) {
    auto queue = CommandQueue::create(EventEmitter(10));
    run(queue->register_lane(Lane::create("one", lane_config(1), 1)));
    CommandQueue::start_scheduler(queue);
    auto thrower = std::make_shared<ScriptedCommand>("t", [](int) { return throw_in_command(); });
    auto failed = run(run(queue->submit("one", thrower)).value().recv()).value();
    ASSERT_FALSE(failed);
    // The exception's text arrives as it is, without the "Command execution error: " prefix that a
    // returned command error carries.
    EXPECT_EQ(failed.error().message(), "bug in command");
    // The lane has a single slot, so this reply can arrive only if the throwing command released
    // it.
    auto next = run(run(queue->submit("one", std::make_shared<ScriptedCommand>("t", [](int) { return answer(2); })))
                        .value()
                        .recv())
                    .value();
    ASSERT_TRUE(next);
}

TEST(CommandQueueTest, UnknownLaneFailsAtOnceWithoutEvent) {
    EventEmitter emitter(10);
    EventLog events(emitter);
    auto queue = CommandQueue::create(emitter);
    // The submission itself fails, so there is no receiver to wait on.
    auto refused = run(queue->submit("nope", std::make_shared<ScriptedCommand>("t", [](int) { return answer(1); })));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Lane not found: nope");
    EXPECT_TRUE(events.keys().empty());
}

TEST(CommandQueueTest, PassesStartOneCommandAndRateLimitSpendsPermitsWhenIdle) {
    auto queue = CommandQueue::create(EventEmitter(10));
    LaneConfig limited = lane_config(5);
    // One permit per hour: once it is spent, the lane stays refused for the rest of the test.
    limited.rate_limit = RateLimit{1, std::chrono::hours(1)};
    run(queue->register_lane(Lane::create("limited", limited, 1)));
    run(queue->register_lane(Lane::create("other", lane_config(5), 2)));

    // The limiter is asked before the lane is checked for pending work, which is why an empty pass
    // costs a permit.
    run(queue->schedule_next());  // nothing pending: the only permit is spent all the same
    auto log = std::make_shared<StartLog>();
    auto first = run(queue->submit("limited", logged(log, "limited"))).value();
    auto second = run(queue->submit("other", logged(log, "other1"))).value();
    auto third = run(queue->submit("other", logged(log, "other2"))).value();
    // "limited" comes first by priority but is refused, so the pass moves on to "other" and starts
    // its first command. No scheduler runs here, so there are exactly two passes.
    run(queue->schedule_next());
    auto status = run(queue->status());
    EXPECT_EQ(status.at("limited").pending, 1u);  // refused by its limiter
    EXPECT_EQ(status.at("other").pending, 1u);    // one start per pass
    ASSERT_TRUE(run(second.recv()).value());
    // The other two commands are still queued, so the log can hold just the one name.
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->order, (std::vector<std::string>{"other1"}));
}

TEST(CommandQueueTest, PressureEventsFollowThePendingCount) {
    EventEmitter emitter(10);
    EventLog events(emitter);
    auto queue = CommandQueue::create(emitter);
    // With no slots nothing leaves the lane, and the pending count changes only when a command is
    // submitted.
    LaneConfig config = lane_config(0);
    config.pressure_threshold = 2;
    auto lane = Lane::create("p", config, 1);
    run(queue->register_lane(lane));
    auto a = run(queue->submit("p", std::make_shared<ScriptedCommand>("t", [](int) { return answer(1); })));
    // One command is pending, below the threshold of 2, so this pass reports nothing.
    run(queue->schedule_next());
    auto b = run(queue->submit("p", std::make_shared<ScriptedCommand>("t", [](int) { return answer(1); })));
    run(queue->schedule_next());
    // The count is still 2, and the single pressure event expected below means that an unchanged
    // state is not reported again.
    run(queue->schedule_next());
    EXPECT_EQ(events.keys(), (std::vector<std::string>{"queue.command.submitted", "queue.command.submitted",
                                                       "queue.lane.pressure"}));
}

TEST(CommandQueueTest, StorageHoldsCommandsWhileTheyAreQueued) {
    // Declared before the storage and the queue so that the directory is removed only after both
    // are destroyed.
    testing::TempTree tree;
    auto storage = run(LocalStorage::open(tree.root())).value();
    auto queue = CommandQueue::create(EventEmitter(10), std::nullopt, storage);
    run(queue->register_lane(Lane::create("s", lane_config(1), 1, storage)));
    auto reply = run(queue->submit("s", std::make_shared<ScriptedCommand>("kind", [](int) { return answer(1); }))).value();
    // Read before the scheduler starts, while the command cannot have left the queue yet.
    auto stored = run(storage->load_commands()).value();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].command_type, "kind");
    EXPECT_EQ(stored[0].lane_id, "s");
    // The scripted command supplies no payload of its own, and the record then holds an empty
    // object, not null.
    EXPECT_EQ(stored[0].payload, nlohmann::json::object());
    EXPECT_TRUE(base::util::is_valid_uuid(stored[0].id));
    CommandQueue::start_scheduler(queue);
    ASSERT_TRUE(run(reply.recv()).value());
    // Removal is polled for because the reply may come before it. The file is checked as well, so
    // an emptied list in memory is not enough.
    EXPECT_TRUE(eventually([&] { return run(storage->load_commands()).value().empty(); }));
    EXPECT_TRUE(eventually([&] { return tree.read("commands.json") == "[]"; }));
}

TEST(CommandQueueTest, SchedulerEndsWithItsLastOwnerAndPendingSubmittersAreReleased) {
    // The queues of earlier tests are gone, so their schedulers end too.
    ASSERT_TRUE(eventually([] { return live_scheduler_tasks() == 0; }));
    std::size_t before = live_scheduler_tasks();
    auto queue = CommandQueue::create(EventEmitter(10));
    // A lane without slots keeps the command pending for as long as the queue lives.
    run(queue->register_lane(Lane::create("none", lane_config(0), 1)));
    auto reply = run(queue->submit("none", std::make_shared<ScriptedCommand>("t", [](int) { return answer(1); }))).value();
    CommandQueue::start_scheduler(queue);
    EXPECT_TRUE(eventually([&] { return live_scheduler_tasks() == before + 1; }));
    // A weak pointer observes the queue without owning it, so the reset below drops the test's
    // only strong reference. A scheduler that held its own for good would keep both alive.
    std::weak_ptr<CommandQueue> weak = queue;
    queue.reset();
    EXPECT_TRUE(eventually([&] { return live_scheduler_tasks() == before; }));
    EXPECT_TRUE(weak.expired());
    // Here the outer layer fails: no reply will come, and the submitter gets a "closed" error
    // instead of waiting forever.
    auto outcome = run(reply.recv());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), base::ErrorKind::closed);
}

// A store whose command saves wait until the test opens the gate.
class GatedStorage final : public Storage {
public:
    // Cancelling opens the gate for good, so later saves pass at once.
    rt::CancellationToken gate;
    std::atomic<int> saves_started{0};

    rt::Task<LaneResult<void>> save_command(StoredCommand) override {
        // Counted before the wait, so a value of 1 tells the test that a submission has reached
        // its save and is held there.
        ++saves_started;
        co_await gate.cancelled();
        co_return base::ok();
    }
    rt::Task<LaneResult<std::vector<StoredCommand>>> load_commands() override { co_return std::vector<StoredCommand>{}; }
    rt::Task<LaneResult<void>> remove_command(std::string) override { co_return base::ok(); }
    rt::Task<LaneResult<void>> save_dead_letter(StoredDeadLetter) override { co_return base::ok(); }
    rt::Task<LaneResult<std::vector<StoredDeadLetter>>> load_dead_letters() override {
        co_return std::vector<StoredDeadLetter>{};
    }
    rt::Task<LaneResult<void>> clear_dead_letters() override { co_return base::ok(); }
    rt::Task<LaneResult<void>> clear_all() override { co_return base::ok(); }
};

TEST(CommandQueueTest, ASlowSubmissionHoldsUpOnlyItsOwnQueue) {
    auto storage = std::make_shared<GatedStorage>();
    auto slow = CommandQueue::create(EventEmitter(10), std::nullopt, storage);
    run(slow->register_lane(Lane::create("a", lane_config(1), 1, storage)));
    auto fast = CommandQueue::create(EventEmitter(10));
    run(fast->register_lane(Lane::create("b", lane_config(1), 1)));
    CommandQueue::start_scheduler(slow);
    CommandQueue::start_scheduler(fast);

    // The submission keeps the slow queue's lane map while its save waits.
    auto submitting = rt::spawn(slow->submit("a", std::make_shared<ScriptedCommand>("t", [](int) { return answer("a"); })));
    ASSERT_TRUE(eventually([&] { return storage->saves_started.load() == 1; }));
    std::this_thread::sleep_for(30ms);  // a few ticks with the map taken
    // The gate is still closed, so a reply now shows that the fast queue makes progress while the
    // other one's submission is stuck.
    auto other = run(run(fast->submit("b", std::make_shared<ScriptedCommand>("t", [](int) { return answer("b"); })))
                         .value()
                         .recv())
                     .value();
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, "b");

    // Has to come before the join, which would otherwise wait for a save that cannot finish.
    storage->gate.cancel();
    // The first value is the join result, the second the submission's own result with the receiver
    // in it.
    auto receiver = run(submitting.join()).value().value();
    auto outcome = run(receiver.recv()).value();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "a");
}

class CountingInstruments final : public telemetry::Instruments {
public:
    // Guards the three maps. The hooks take it themselves, so a test must not hold it while
    // waiting for a command.
    std::mutex mutex;
    std::map<std::string, int> submits, completes, failures;
    void submitted(std::string_view lane) override {
        std::lock_guard lock(mutex);
        ++submits[std::string(lane)];
    }
    void completed(std::string_view lane) override {
        std::lock_guard lock(mutex);
        ++completes[std::string(lane)];
    }
    void failed(std::string_view lane) override {
        std::lock_guard lock(mutex);
        ++failures[std::string(lane)];
    }
    void run_time(std::string_view, double) override {}
};

TEST(QueueManagerTest, BuildsSubmitsCountsAndReports) {
    auto instruments = std::make_shared<CountingInstruments>();
    ASSERT_TRUE(telemetry::install(instruments));
    // Installation works once per process: the second attempt is refused and the first instruments
    // stay in use.
    EXPECT_FALSE(telemetry::install(std::make_shared<CountingInstruments>()));

    QueueManager empty = run(QueueManagerBuilder(EventEmitter(10)).build());
    // Refused for want of a lane, yet counted as a submission under that name, as the count of 1
    // further down shows.
    auto refused = run(empty.submit("ghost-lane", std::make_shared<ScriptedCommand>("t", [](int) { return answer(1); })));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Lane not found: ghost-lane");

    // "m" is given twice and the later settings replace the earlier ones, so its limit is 7.
    QueueManager manager = run(QueueManagerBuilder(EventEmitter(10))
                                   .with_lane("m", lane_config(1), 1)
                                   .with_lane("m", lane_config(7), 1)
                                   .with_lane("f", lane_config(1), 2)
                                   .build());
    manager.start();
    auto ok = run(manager.submit("m", std::make_shared<ScriptedCommand>("t", [](int) { return answer(1); }))).value();
    auto bad = run(manager.submit("f", std::make_shared<ScriptedCommand>("t", [](int) { return fail("x"); }))).value();
    ASSERT_TRUE(run(ok.recv()).value());
    ASSERT_FALSE(run(bad.recv()).value());
    QueueStats stats = run(manager.stats());
    EXPECT_EQ(stats.lanes.at("m").max_concurrency, 7u);
    // The command in "f" has failed for good, but no dead letter list was configured, so the count
    // stays 0.
    EXPECT_EQ(stats.dead_letter_count, 0u);
    EXPECT_EQ(stats.total_pending, 0u);
    std::lock_guard lock(instruments->mutex);
    EXPECT_EQ(instruments->submits["ghost-lane"], 1);
    EXPECT_EQ(instruments->completes["m"], 1);
    EXPECT_EQ(instruments->failures["f"], 1);
}

}  // namespace
}  // namespace zelvor::lane
