/*
 * Checks which values, lag notices and end marks the receivers of a Broadcast see, reading either
 * with try_recv or in coroutines run by block_on. outcome_of folds each Result into one int, so
 * everything read_all collected can be compared as a single vector. Tests that use read_all must
 * destroy the last sender, or it would wait for more values for ever.
 */
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace zelvor::rt {
namespace {

using namespace rt_test;

// What one receiver read: a value, a lag count (negative) or the end (INT_MIN).
constexpr int kClosed = -1000000;

// A lag of 3 becomes -3, which cannot clash with the non-negative values sent here. Any other
// error maps to kClosed - 1, so it shows up in the vector.
int outcome_of(const Result<int>& r) {
    if (r) return *r;
    if (const Lagged* lag = r.error().find<Lagged>()) return -static_cast<int>(lag->missed);
    if (r.error().kind() == ErrorKind::closed) return kClosed;
    return kClosed - 1;
}

// The shared_ptr is copied into the coroutine, which keeps the receiver alive while it is
// suspended. Lag notices are recorded and reading goes on; only the end stops the loop.
Task<std::vector<int>> read_all(std::shared_ptr<BroadcastReceiver<int>> rx) {
    std::vector<int> out;
    for (;;) {
        auto r = co_await rx->recv();
        out.push_back(outcome_of(r));
        if (out.back() == kClosed) break;
    }
    co_return out;
}

TEST(Broadcast, SlowReceiverIsToldHowManyItMissedOnceThenContinues) {
    std::optional<Broadcast<int>> tx(std::in_place, 2);
    auto rx = std::make_shared<BroadcastReceiver<int>>(tx->subscribe());
    // With room for 2 values, sending 1 to 5 pushes out 1, 2 and 3, hence a lag of 3 with 4 and 5
    // left.
    for (int v = 1; v <= 5; ++v) EXPECT_EQ(tx->send(v), 1u);
    auto lagged = rx->try_recv();
    ASSERT_FALSE(lagged);
    ASSERT_NE(lagged.error().find<Lagged>(), nullptr);
    EXPECT_EQ(lagged.error().find<Lagged>()->missed, 3u);
    EXPECT_EQ(lagged.error().message(), "receiver lagged by 3 messages");
    tx.reset();
    // Then the oldest kept values, then the end.
    auto rest = block_on(read_all(rx));
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, (std::vector<int>{4, 5, kClosed}));
}

TEST(Broadcast, EachSubscriberSeesWhatWasSentAfterItSubscribed) {
    Broadcast<int> tx(8);
    EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
    auto early = std::make_shared<BroadcastReceiver<int>>(tx.subscribe());
    EXPECT_EQ(tx.send(1), 1u);
    auto late = std::make_shared<BroadcastReceiver<int>>(tx.subscribe());
    EXPECT_EQ(tx.send(2), 2u);
    {
        Broadcast<int> copy = tx;  // another sender
        copy.send(3);
    }
    EXPECT_EQ(late->try_recv().value(), 2);  // the channel stays open while `tx` lives
    EXPECT_EQ(late->try_recv().value(), 3);
    // An open but empty channel reports would_block, not closed.
    auto empty = late->try_recv();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), ErrorKind::would_block);
    { auto dropped = std::move(tx); }
    auto a = block_on(read_all(early));
    auto b = block_on(read_all(late));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, (std::vector<int>{1, 2, 3, kClosed}));
    EXPECT_EQ(*b, (std::vector<int>{kClosed}));
}

Task<std::vector<std::vector<int>>> waiting_receivers_wake(int receivers) {
    Broadcast<int> tx(4);
    JoinSet<std::vector<int>> set;
    for (int i = 0; i < receivers; ++i) {
        // Subscribing happens here, before the task first runs, so no receiver can miss the 7.
        set.spawn(read_all(std::make_shared<BroadcastReceiver<int>>(tx.subscribe())));
    }
    // The pause lets the receivers reach recv() and suspend, so the send has to wake them.
    co_await sleep(5ms);
    tx.send(7);
    co_await sleep(5ms);
    tx.send(8);
    { auto dropped = std::move(tx); }
    std::vector<std::vector<int>> out;
    for (;;) {
        auto next = co_await set.join_next();
        if (!next) break;
        // A failed task is left out, which the size check in the test then notices.
        if (*next) out.push_back(next->value());
    }
    co_return out;
}

TEST(Broadcast, WaitingReceiversAllWakeForEachValueAndForTheEnd) {
    auto r = block_on(waiting_receivers_wake(5));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 5u);
    for (const auto& seen : *r) EXPECT_EQ(seen, (std::vector<int>{7, 8, kClosed}));
}

TEST(Broadcast, ZeroCapacityIsRejected) { EXPECT_THROW(Broadcast<int>(0), std::invalid_argument); }

}  // namespace
}  // namespace zelvor::rt
