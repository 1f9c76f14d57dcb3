#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

// Lets the task's outcome through, counting the exceptions that came out of it.
template <typename T>
Task<T> counting_throws(Task<T> task, std::shared_ptr<std::atomic<int>> thrown) {
    try {
        co_return co_await std::move(task);
    } catch (...) {
        ++*thrown;
        throw;
    }
}

// A wait that nothing ends but the token, raced against it: whether the token won, and how many
// exceptions the waiting task let out.
template <typename T>
Task<std::pair<bool, int>> race_a_wait(Task<T> wait) {
    CancellationToken token;
    auto thrown = std::make_shared<std::atomic<int>>(0);
    auto canceller = spawn(cancel_later_by(token));
    auto counted = counting_throws(std::move(wait), thrown);
    auto raced = unless_cancelled(std::move(counted), token);
    auto r = co_await std::move(raced);
    co_return std::pair<bool, int>{!r.has_value(), thrown->load()};
}

Task<std::vector<std::pair<bool, int>>> race_every_kind_of_wait() {
    std::vector<std::pair<bool, int>> out;
    auto [tx, rx] = channel<int>(1);
    out.push_back(co_await race_a_wait(rx.recv()));
    (void)tx.try_send(1);  // full: the next send waits for room
    out.push_back(co_await race_a_wait(tx.send(2)));
    Broadcast<int> bus(4);
    BroadcastReceiver<int> listener = bus.subscribe();
    out.push_back(co_await race_a_wait(listener.recv()));
    auto [once_tx, once_rx] = oneshot<int>();
    out.push_back(co_await race_a_wait(once_rx.recv()));
    auto [room_tx, room_rx] = channel<int>(1);
    (void)room_tx.try_send(1);
    CancellationToken stop;  // never fires: the outer token ends the wait for room
    out.push_back(co_await race_a_wait(room_tx.send_or_overfill(2, stop)));
    co_return out;
}

TEST(UnlessCancelled, TheTokenEndsWaitsWithoutAnException) {
    auto r = block_on(race_every_kind_of_wait());
    ASSERT_TRUE(r);
    const char* const kinds[] = {"channel recv", "channel send", "broadcast recv", "one-shot recv",
                                 "send_or_overfill"};
    ASSERT_EQ(r->size(), std::size(kinds));
    for (std::size_t i = 0; i < r->size(); ++i) {
        SCOPED_TRACE(kinds[i]);
        EXPECT_TRUE((*r)[i].first);
        EXPECT_EQ((*r)[i].second, 0);
    }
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

// The ways a task can be waiting when its token fires. Each sets its flag when its frame is gone.
using MakeWaiter = Task<void> (*)(std::shared_ptr<std::atomic<bool>> dropped);

// Catches the first cancellation and waits again: only a task whose later waits fail too is stopped.
Task<void> waits_again_when_cancelled(std::shared_ptr<std::atomic<bool>> dropped) {
    DropFlag flag(std::move(dropped));
    bool first_wait_failed = false;
    try {
        co_await sleep(kForever);
    } catch (...) {
        first_wait_failed = true;
    }
    if (first_wait_failed) co_await sleep(kForever);
}

// Waits inside a coroutine of its own (with_timeout runs its task apart).
Task<void> waits_in_a_coroutine_of_its_own(std::shared_ptr<std::atomic<bool>> dropped) {
    auto bounded = with_timeout(kForever, sleeper(std::move(dropped)));
    (void)co_await std::move(bounded);
}

// Waits inside another unless_cancelled whose token never fires.
Task<void> waits_inside_another_race(std::shared_ptr<std::atomic<bool>> dropped) {
    auto inner = unless_cancelled(sleeper(std::move(dropped)), CancellationToken());
    (void)co_await std::move(inner);
}

// Waits parked on a runtime primitive (another token that never fires).
Task<void> waits_parked(std::shared_ptr<std::atomic<bool>> dropped) {
    DropFlag flag(std::move(dropped));
    CancellationToken never;
    co_await never.cancelled();
}

struct AfterTheToken {
    bool ended_by_token = false;
    bool task_gone_on_return = false;
    bool later_waits_work = false;
};

Task<AfterTheToken> race_then_wait_again(MakeWaiter make, CancellationToken token,
                                         std::shared_ptr<std::atomic<bool>> dropped) {
    AfterTheToken out;
    auto raced = unless_cancelled(make(dropped), token);
    auto r = co_await std::move(raced);
    out.ended_by_token = !r.has_value();
    out.task_gone_on_return = dropped->load();
    // The token cancelled the task, not the coroutine that awaited it: it waits and races as before.
    co_await sleep(1ms);
    auto again = unless_cancelled(value_after(0ms), CancellationToken());
    auto value = co_await std::move(again);
    out.later_waits_work = value && *value == 7;
    co_return out;
}

Task<Result<AfterTheToken>> cancel_while_waiting(MakeWaiter make, std::shared_ptr<std::atomic<bool>> dropped) {
    CancellationToken token;
    auto canceller = spawn(cancel_later_by(token));
    // The bound only turns a hang into a failure.
    auto bounded = with_timeout(30s, race_then_wait_again(make, token, std::move(dropped)));
    co_return co_await std::move(bounded);
}

TEST(UnlessCancelled, TheTokenEndsTheTaskWhereverItWaitsAndOnlyTheTask) {
    struct Case {
        const char* name;
        MakeWaiter make;
    };
    const std::vector<Case> cases = {
        {"waiting in the awaiting coroutine", &sleeper},
        {"waiting again after catching the cancellation", &waits_again_when_cancelled},
        {"waiting in a coroutine of its own", &waits_in_a_coroutine_of_its_own},
        {"waiting inside another unless_cancelled", &waits_inside_another_race},
        {"parked on a runtime primitive", &waits_parked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dropped = new_flag();
        auto r = block_on(cancel_while_waiting(c.make, dropped));
        ASSERT_TRUE(r);
        ASSERT_TRUE(*r) << r->error().message();
        EXPECT_TRUE((*r)->ended_by_token);
        EXPECT_TRUE((*r)->task_gone_on_return);
        EXPECT_TRUE((*r)->later_waits_work);
    }
}

// An unless_cancelled inside the task of another: which token fires decides which wait ends.
Task<int> inner_race_then_wait(CancellationToken inner_token, std::chrono::milliseconds wait_after,
                               std::shared_ptr<std::atomic<bool>> dropped) {
    auto inner = unless_cancelled(sleeper(std::move(dropped)), inner_token);
    auto r = co_await std::move(inner);
    if (r) co_return 1;
    // The inner token fired. When the outer one fired too, this wait fails at once, however long.
    co_await sleep(wait_after);
    co_return 2;
}

Task<Result<std::optional<int>>> nested_races(bool fire_outer, bool fire_inner, bool inner_is_child) {
    CancellationToken outer;
    CancellationToken inner = inner_is_child ? outer.child_token() : CancellationToken();
    auto dropped = new_flag();
    std::chrono::milliseconds wait_after = fire_outer ? std::chrono::milliseconds(kForever) : 2ms;
    auto raced = unless_cancelled(inner_race_then_wait(inner, wait_after, dropped), outer);
    // The bound only turns a hang into a failure.
    auto handle = spawn(with_timeout(30s, std::move(raced)));
    co_await sleep(5ms);
    // Both tokens from one place, the inner one first: the harder order for the outer wait.
    if (fire_inner) inner.cancel();
    if (fire_outer) outer.cancel();
    auto joined = co_await handle.join();
    if (!joined) co_return std::move(joined).error();
    co_return std::move(*joined);
}

TEST(UnlessCancelled, NestedWaitsEachEndOnTheirOwnToken) {
    struct Case {
        const char* name;
        bool fire_outer;
        bool fire_inner;
        bool inner_is_child;
        std::optional<int> outcome;
    };
    const std::vector<Case> cases = {
        {"inner token only: the outer task goes on", false, true, false, 2},
        {"outer token only: both end", true, false, false, std::nullopt},
        {"both tokens: the outer still ends", true, true, false, std::nullopt},
        {"outer token, inner its child: both end", true, false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = block_on(nested_races(c.fire_outer, c.fire_inner, c.inner_is_child));
        ASSERT_TRUE(r);
        ASSERT_TRUE(*r) << r->error().message();
        EXPECT_EQ(**r, c.outcome);
    }
}

// A coroutine started without a cancellation slot cannot have its waits cancelled from outside: there
// the task runs as a coroutine of its own, with the same outcomes.
void start_without_a_slot(Task<void> task) {
    boost::asio::co_spawn(runtime().new_task_executor(), std::move(task), boost::asio::detached);
}

Task<void> race_without_a_slot(Task<int> task, CancellationToken token, OneShotSender<std::optional<int>> out) {
    auto raced = unless_cancelled(std::move(task), token);
    auto r = co_await std::move(raced);
    (void)out.send(r);
}

Task<std::optional<int>> race_in_a_coroutine_without_a_slot(bool fire) {
    CancellationToken token;
    auto [tx, rx] = oneshot<std::optional<int>>();
    auto task = fire ? value_after(kForever) : value_after(1ms);
    start_without_a_slot(race_without_a_slot(std::move(task), token, std::move(tx)));
    if (fire) {
        co_await sleep(5ms);
        token.cancel();
    }
    auto got = co_await rx.recv();
    co_return got ? *got : std::optional<int>(-1);
}

TEST(UnlessCancelled, WorksInACoroutineStartedWithoutACancellationSlot) {
    auto ended = block_on(race_in_a_coroutine_without_a_slot(false));
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 7);
    auto fired = block_on(race_in_a_coroutine_without_a_slot(true));
    ASSERT_TRUE(fired);
    EXPECT_EQ(*fired, std::nullopt);
}

// The task's value and the token arrive together, from another worker thread, in either order.
Task<void> send_and_cancel(OneShotSender<int> tx, CancellationToken token, bool cancel_first) {
    if (cancel_first) token.cancel();
    (void)tx.send(5);
    if (!cancel_first) token.cancel();
    co_return;
}

struct TogetherCounts {
    int values = 0;
    int cancelled = 0;
    int wrong = 0;
};

Task<void> end_together_once(int i, TogetherCounts* counts) {
    CancellationToken token;
    auto [tx, rx] = oneshot<int>();
    auto other = spawn(send_and_cancel(std::move(tx), token, i % 2 == 0));
    auto raced = unless_cancelled(rx.recv(), token);
    auto r = co_await std::move(raced);
    if (!r) {
        ++counts->cancelled;
    } else if (*r && **r == 5) {
        ++counts->values;
    } else {
        ++counts->wrong;
    }
    // Whichever won, this coroutine is not left cancelled.
    co_await sleep(0ms);
    (void)co_await other.join();
}

Task<TogetherCounts> end_together(int rounds) {
    TogetherCounts counts;
    for (int i = 0; i < rounds; ++i) {
        auto once = end_together_once(i, &counts);
        co_await std::move(once);
    }
    co_return counts;
}

Task<void> end_together_reported(int rounds, OneShotSender<TogetherCounts> out) {
    auto counting = end_together(rounds);
    TogetherCounts counts = co_await std::move(counting);
    (void)out.send(counts);
}

Task<TogetherCounts> end_together_without_a_slot(int rounds) {
    auto [tx, rx] = oneshot<TogetherCounts>();
    start_without_a_slot(end_together_reported(rounds, std::move(tx)));
    auto got = co_await rx.recv();
    co_return got ? *got : TogetherCounts{0, 0, rounds};
}

TEST(UnlessCancelled, TheTaskAndTheTokenEndingTogetherLeaveNothingBehind) {
    constexpr int kRounds = 2000;
    struct Case {
        const char* name;
        bool detached;
    };
    const std::vector<Case> cases = {{"task awaited inline", false}, {"task run apart (no slot)", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.detached ? block_on(end_together_without_a_slot(kRounds)) : block_on(end_together(kRounds));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->wrong, 0);
        EXPECT_EQ(r->values + r->cancelled, kRounds);
    }
}

TEST(UnlessCancelled, AnAbortAndTheTokenTogetherEndTheTaskOnce) {
    for (int i = 0; i < 200; ++i) {
        CancellationToken token;
        auto held = new_flag();  // every frame of the task holds a copy
        auto handle = spawn(race_forever(token, held));
        // Let it start waiting half of the time; abort and cancel as close together as possible.
        if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        handle.abort();
        token.cancel();
        auto r = block_on(handle.join());
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().kind(), ErrorKind::cancelled);
        // Nothing of the task is left: its frames are gone, however far it got.
        for (int k = 0; k < 1000 && held.use_count() > 1; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(held.use_count(), 1);
    }
}

}  // namespace
}  // namespace zelvor::rt
