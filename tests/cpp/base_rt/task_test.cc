/*
 * Checks what a spawned task hands back to whoever holds its handle or set: a value, an error made
 * from an escaped exception, or a cancelled error after an abort. Small coroutines that return,
 * throw or sleep for kForever are started by a driver coroutine, which each test runs through
 * block_on. Results nest: the outer layer comes from block_on and the inner one from join or recv,
 * so the outer is asserted before the inner is read. Whether a frame is really gone is seen from a
 * shared flag or from a channel end that the frame owns.
 */
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace zelvor::rt {
namespace {

using namespace rt_test;

Task<int> value_after_yield(int v) {
    co_await sleep(0ms);
    co_return v;
}

Task<int> throws_error(std::string what) {
    co_await sleep(0ms);
    throw std::runtime_error(what);
}

Task<int> throws_non_exception() {
    co_await sleep(0ms);
    // An int has no what() to read, so the join error falls back to the text "unknown exception".
    throw 7;
}

Task<int> sleeps_forever(std::shared_ptr<std::atomic<bool>> dropped) {
    // The flag object lives in the coroutine frame, so it goes when the body is unwound, even
    // though the sleep never finishes.
    DropFlag flag(std::move(dropped));
    co_await sleep(kForever);
    co_return 0;
}

// One row of the table. A set value means the join must succeed and error is ignored; with
// nullopt, error is the exact message expected. make is a function, so a row creates its task only
// when it is run.
struct JoinCase {
    const char* name;
    Task<int> (*make)();
    std::optional<int> value;
    std::string error;
};

Task<int> make_value() { return value_after_yield(7); }
Task<int> make_panic() { return throws_error("boom"); }
Task<int> make_odd_panic() { return throws_non_exception(); }

// Joining inside a coroutine keeps the task's failure in the inner Result. For make_panic,
// block_on's own Result holds a value, and that value is the error "task panicked: boom".
Task<Result<int>> spawn_and_join(Task<int> (*make)()) {
    auto handle = spawn(make());
    co_return co_await handle.join();
}

TEST(Spawn, JoinGivesTheValueOrThePanic) {
    const JoinCase cases[] = {
        {"value", make_value, 7, ""},
        {"exception", make_panic, std::nullopt, "task panicked: boom"},
        {"non-exception", make_odd_panic, std::nullopt, "task panicked: unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = block_on(spawn_and_join(c.make));
        ASSERT_TRUE(r);
        if (c.value) {
            ASSERT_TRUE(*r) << r->error().message();
            EXPECT_EQ(**r, *c.value);
        } else {
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error().message(), c.error);
            EXPECT_EQ(r->error().kind(), ErrorKind::other);
        }
    }
}

// Both results start as the error "not joined", so a join that was skipped fails the message
// checks instead of passing by default.
struct AbortOutcome {
    Result<int> joined = Error("not joined");
    bool frame_gone_when_joined = false;
    Result<int> second_join = Error("not joined");
};

Task<AbortOutcome> abort_a_sleeper(std::shared_ptr<std::atomic<bool>> dropped) {
    auto handle = spawn(sleeps_forever(dropped));
    handle.abort();
    AbortOutcome out;
    out.joined = co_await handle.join();
    // Read between the two joins, so it shows that the frame was gone when the first join
    // returned, not merely some time later.
    out.frame_gone_when_joined = dropped->load();
    // The first join took the result, so a repeat must fail with "task already joined" rather than
    // wait.
    out.second_join = co_await handle.join();
    co_return out;
}

TEST(Spawn, AbortCancelsTheWaitAndJoinReportsCancelled) {
    auto dropped = new_flag();
    auto r = block_on(abort_a_sleeper(dropped));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->joined);
    EXPECT_EQ(r->joined.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(r->joined.error().message(), "task was cancelled");
    EXPECT_TRUE(r->frame_gone_when_joined);
    ASSERT_FALSE(r->second_join);
    EXPECT_EQ(r->second_join.error().message(), "task already joined");
}

// Holds the sender while it waits; the receiver learns the frame is gone when the sender is dropped.
Task<void> hold_sender_forever(OneShotSender<int> tx) {
    co_await sleep(kForever);
    // If the sleep ever ended normally, the receiver would get 1 and the test would fail, because
    // it expects an error.
    tx.send(1).value();
}

Task<Result<int>> drop_handle_then_recv() {
    auto [tx, rx] = oneshot<int>();
    {
        // tx moves into the task's frame, so recv below can end only when that frame is unwound.
        // The inner scope makes the handle go before recv is awaited.
        auto handle = spawn(hold_sender_forever(std::move(tx)));
    }  // dropping the handle aborts the task
    co_return co_await rx.recv();
}

TEST(Spawn, DroppingTheHandleAbortsTheTask) {
    auto r = block_on(drop_handle_then_recv());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), "sender dropped without sending");
}

Task<void> send_after_a_while(OneShotSender<int> tx) {
    co_await sleep(5ms);
    tx.send(42).value();
}

Task<Result<int>> detach_then_recv() {
    auto [tx, rx] = oneshot<int>();
    auto handle = spawn(send_after_a_while(std::move(tx)));
    // After this the handle owns no task, so its destructor has nothing to abort and the value has
    // to arrive through the channel.
    handle.detach();
    EXPECT_FALSE(handle.valid());
    co_return co_await rx.recv();
}

TEST(Spawn, DetachedTaskRunsToItsEnd) {
    auto r = block_on(detach_then_recv());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, 42);
}

Task<Result<int>> spawn_detached_then_recv() {
    auto [tx, rx] = oneshot<int>();
    spawn_detached(send_after_a_while(std::move(tx)));
    co_return co_await rx.recv();
}

TEST(Spawn, SpawnDetachedRuns) {
    auto r = block_on(spawn_detached_then_recv());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, 42);
}

TEST(Spawn, EmptyHandleJoinFails) {
    JoinHandle<int> handle;
    auto r = block_on(handle.join());
    // The failure must come back as a returned error: an exception from join would make this outer
    // Result fail instead.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), "task handle is empty");
}

// Finish order is not fixed, so the results are added up: the sum does not depend on order, yet
// one lost or repeated result changes it. For n = 200 it is 20100.
Task<int> sum_in_finish_order(int n) {
    JoinSet<int> set;
    for (int i = 1; i <= n; ++i) set.spawn(value_after_yield(i));
    // Tasks that have finished but were not yet taken by join_next still count, so this holds
    // however many have already ended.
    EXPECT_EQ(set.size(), static_cast<std::size_t>(n));
    int sum = 0;
    for (;;) {
        // Two layers: an empty optional means the set has no tasks left, while the Result inside
        // tells how one task ended.
        auto next = co_await set.join_next();
        if (!next) break;
        EXPECT_TRUE(*next);
        if (*next) sum += next->value();
    }
    EXPECT_TRUE(set.empty());
    auto after = co_await set.join_next();
    EXPECT_FALSE(after.has_value());
    co_return sum;
}

TEST(JoinSet, CollectsEveryResultThenReportsEmpty) {
    auto r = block_on(sum_in_finish_order(200));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 200 * 201 / 2);
}

struct AbortAllOutcome {
    int values = 0;
    int cancelled = 0;
    int other = 0;
};

Task<AbortAllOutcome> abort_all_sleepers(std::vector<std::shared_ptr<std::atomic<bool>>> flags) {
    JoinSet<int> set;
    for (auto& f : flags) set.spawn(sleeps_forever(f));
    set.spawn(value_after_yield(1));
    // Let the quick one finish first so its value is not caught by the abort.
    for (;;) {
        auto first = co_await set.join_next();
        if (first && *first && first->value() == 1) break;
    }
    set.abort_all();
    // values starts at 1 for the quick task, whose result the loop above already took. With ten
    // sleepers, the loop below should bring cancelled to 10.
    AbortAllOutcome out{1, 0, 0};
    for (;;) {
        auto next = co_await set.join_next();
        if (!next) break;
        if (*next) {
            ++out.values;
        } else if (next->error().kind() == ErrorKind::cancelled) {
            ++out.cancelled;
        } else {
            ++out.other;
        }
    }
    co_return out;
}

TEST(JoinSet, AbortAllEndsEveryTaskWithCancelled) {
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    for (int i = 0; i < 10; ++i) flags.push_back(new_flag());
    auto r = block_on(abort_all_sleepers(flags));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->values, 1);
    EXPECT_EQ(r->cancelled, 10);
    EXPECT_EQ(r->other, 0);
    for (auto& f : flags) EXPECT_TRUE(f->load());
}

Task<void> hold_channel_sender_forever(Sender<int> tx) {
    co_await sleep(kForever);
    (void)co_await tx.send(1);
}

// Every member holds a sender; the receiver sees the channel close once all of them have unwound.
Task<std::optional<int>> drop_set_then_recv() {
    auto [tx, rx] = channel<int>(1);
    {
        JoinSet<void> set;
        // tx is copied into each task, so 20 frames hold a sender besides the local one, and the
        // channel stays open until all 21 are gone.
        for (int i = 0; i < 20; ++i) set.spawn(hold_channel_sender_forever(tx));
    }
    { auto dropped = std::move(tx); }
    co_return co_await rx.recv();
}

TEST(JoinSet, DroppingTheSetAbortsItsTasks) {
    auto r = block_on(drop_set_then_recv());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace zelvor::rt
