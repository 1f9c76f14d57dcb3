/*
 * Loads the runtime with thousands of tasks and detects lost wake-ups or values by exact totals.
 * One test passes a ball back and forth within many pairs of tasks; the other has many tasks
 * compete for shared primitives and feed one receiver. In both, a JoinSet collects the tasks, and
 * a loop on recv stops once the senders are gone.
 */
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace zelvor::rt {
namespace {

using namespace rt_test;

// Sends a ball, waits for it back, `rounds` times; returns the rounds completed.
Task<int> pinger(Sender<int> out, Receiver<int> in, int rounds) {
    int done = 0;
    for (int i = 0; i < rounds; ++i) {
        auto sent = co_await out.send(i);
        if (!sent) break;
        auto back = co_await in.recv();
        if (!back || *back != i) break;
        ++done;
    }
    co_return done;
}

// Returns every ball until its peer goes away.
Task<int> ponger(Receiver<int> in, Sender<int> out) {
    int done = 0;
    for (;;) {
        auto ball = co_await in.recv();
        // The normal way out: a finished pinger releases its Sender along with its frame.
        if (!ball) break;
        auto sent = co_await out.send(*ball);
        if (!sent) break;
        ++done;
    }
    co_return done;
}

// Sums the rounds of both sides, so each pair adds twice `rounds`: 5000 pairs of 20 rounds make
// 200,000.
Task<long> ping_pong(int pairs, int rounds) {
    JoinSet<int> set;
    for (int p = 0; p < pairs; ++p) {
        auto [to_pong, from_ping] = channel<int>(1);
        auto [to_ping, from_pong] = channel<int>(1);
        set.spawn(pinger(std::move(to_pong), std::move(from_pong), rounds));
        set.spawn(ponger(std::move(from_ping), std::move(to_ping)));
    }
    long total = 0;
    while (auto r = co_await set.join_next()) {
        EXPECT_TRUE(*r);
        if (*r) total += **r;
    }
    co_return total;
}

TEST(Stress, TenThousandTasksPingPongWithoutLostWakeUps) {
    constexpr int kPairs = 5000;  // 10,000 tasks
    constexpr int kRounds = 20;
    // The bound only turns a lost wake-up into a failure instead of a hang.
    auto r = block_on(with_timeout(300s, ping_pong(kPairs, kRounds)));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().message();
    EXPECT_EQ(**r, 2L * kPairs * kRounds);
}

// Many tasks contending for one mutex, one semaphore and one channel at once.
Task<int> contender(std::shared_ptr<Mutex> m, std::shared_ptr<Semaphore> sem, Sender<int> tx, int n) {
    for (int i = 0; i < n; ++i) {
        {
            // The guard ends with its block, so no task keeps the lock while it queues for a
            // permit or for channel space.
            MutexGuard g = co_await m->lock();
        }
        {
            SemaphorePermit p = co_await sem->acquire();
        }
        auto sent = co_await tx.send(1);
        if (!sent) co_return i;
    }
    co_return n;
}

Task<long> contend(int tasks, int each) {
    auto m = std::make_shared<Mutex>();
    auto sem = std::make_shared<Semaphore>(4);
    auto [tx, rx] = channel<int>(2);
    JoinSet<int> set;
    for (int t = 0; t < tasks; ++t) set.spawn(contender(m, sem, tx, each));
    { auto dropped = std::move(tx); }
    // Receive before joining: the channel holds 2 values, so contenders can stay blocked in send
    // until this loop drains it. The loop ends because the original tx is gone and each
    // contender's copy goes when that task finishes.
    long received = 0;
    while (auto v = co_await rx.recv()) received += *v;
    while (auto r = co_await set.join_next()) EXPECT_TRUE(*r && **r == each);
    co_return received;
}

TEST(Stress, ContendedPrimitivesLoseNothing) {
    constexpr int kTasks = 2000;
    constexpr int kEach = 10;
    auto r = block_on(with_timeout(300s, contend(kTasks, kEach)));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().message();
    EXPECT_EQ(**r, long{kTasks} * kEach);
}

}  // namespace
}  // namespace zelvor::rt
