#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace zelvor::rt {
namespace {

using namespace rt_test;

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
    CancellationToken root;
    CancellationToken child = root.child_token();
    CancellationToken grandchild = child.child_token();
    CancellationToken sibling = root.child_token();
    CancellationToken copy = child;  // shares the child's flag

    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    root.cancel();
    root.cancel();  // idempotent
    EXPECT_TRUE(root.is_cancelled());
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(root.child_token().is_cancelled());  // born cancelled
}

TEST(CancellationToken, DeepChainsAndManyDroppedChildren) {
    CancellationToken root;
    CancellationToken leaf = root;
    for (int i = 0; i < 100000; ++i) leaf = leaf.child_token();
    for (int i = 0; i < 10000; ++i) (void)root.child_token();  // dropped at once
    root.cancel();
    EXPECT_TRUE(leaf.is_cancelled());
}

Task<void> wait_for(CancellationToken token) { co_await token.cancelled(); }

Task<int> cancel_wakes_every_waiter(CancellationToken token, int waiters) {
    JoinSet<void> set;
    for (int i = 0; i < waiters; ++i) set.spawn(wait_for(token.child_token()));
    co_await sleep(5ms);
    token.cancel();
    int woken = 0;
    while (auto r = co_await set.join_next()) woken += *r ? 1 : 0;
    co_await token.cancelled();  // already cancelled: at once
    co_return woken;
}

TEST(CancellationToken, CancelledCompletesForEveryWaiter) {
    auto r = block_on(cancel_wakes_every_waiter(CancellationToken(), 50));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 50);
}

Task<Result<void>> give_up_waiting(CancellationToken token) {
    auto timed = with_timeout(kBlockedFor, token.cancelled());
    auto r = co_await std::move(timed);
    token.cancel();  // nothing is left waiting to be woken
    co_return r;
}

TEST(CancellationToken, WaitingForItIsItselfCancellable) {
    auto r = block_on(give_up_waiting(CancellationToken()));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::timed_out);
}

Task<void> cancel_later_by(CancellationToken token) {
    co_await sleep(5ms);
    token.cancel();
}

template <typename T>
Task<Result<T>> abort_after(Task<T> task) {
    auto handle = spawn(std::move(task));
    co_await sleep(5ms);
    handle.abort();
    co_return co_await handle.join();
}

Task<int> value_after(std::chrono::milliseconds d) {
    co_await sleep(d);
    co_return 7;
}

Task<void> sleeper(std::shared_ptr<std::atomic<bool>> dropped) {
    DropFlag flag(std::move(dropped));
    co_await sleep(kForever);
}

Task<int> throws_soon() {
    co_await sleep(0ms);
    throw std::runtime_error("reader broke");
}

TEST(UnlessCancelled, TheTaskThatEndsFirstGivesItsValue) {
    auto ended = block_on(unless_cancelled(value_after(0ms), CancellationToken()));
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(**ended, 7);

    auto plain = block_on(unless_cancelled(sleep(0ms), CancellationToken()));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->has_value());

    // A token cancelled beforehand wins at once; the task never starts.
    CancellationToken already;
    already.cancel();
    auto dropped = new_flag();
    auto skipped = block_on(unless_cancelled(sleeper(dropped), already));
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped->has_value());
}

struct RaceOutcome {
    bool token_won = false;
    bool loser_gone_on_return = false;
};

Task<RaceOutcome> cancel_a_sleeper(CancellationToken token, std::shared_ptr<std::atomic<bool>> dropped) {
    auto canceller = spawn(cancel_later_by(token));
    auto raced = unless_cancelled(sleeper(dropped), token);
    auto r = co_await std::move(raced);
    // Checked before anything else can run: the loser must already have unwound.
    bool gone = dropped->load();
    co_return RaceOutcome{!r.has_value(), gone};
}

TEST(UnlessCancelled, TheTokenStopsTheTaskBeforeReturning) {
    auto dropped = new_flag();
    auto r = block_on(cancel_a_sleeper(CancellationToken(), dropped));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->token_won);
    EXPECT_TRUE(r->loser_gone_on_return);
}

Task<Result<std::optional<int>>> race_a_throwing_task() {
    // The token is never cancelled: the exception must end the race by itself (the bound only turns a
    // hang into a failure).
    auto raced = unless_cancelled(throws_soon(), CancellationToken());
    co_return co_await with_timeout(30s, std::move(raced));
}

TEST(UnlessCancelled, AnExceptionFromTheTaskPropagatesAtOnce) {
    auto r = block_on(race_a_throwing_task());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "task panicked: reader broke");
}

Task<std::optional<std::monostate>> race_forever(CancellationToken token, std::shared_ptr<std::atomic<bool>> dropped) {
    co_return co_await unless_cancelled(sleeper(dropped), token);
}

TEST(UnlessCancelled, AbortingTheCallerCancelsTheTaskToo) {
    auto dropped = new_flag();
    auto r = block_on(abort_after(race_forever(CancellationToken(), dropped)));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::cancelled);
    EXPECT_TRUE(dropped->load());
}

}  // namespace
}  // namespace zelvor::rt
