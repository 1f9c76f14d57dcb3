// Hand-offs between tasks: a woken task runs after its waker's handler, never inside it nor on two
// threads at once; hand-offs chained without end keep no other work from the workers; a wake-up whose
// waiter is cancelled before it runs loses nothing.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace zelvor::rt {
namespace {

using namespace rt_test;

// What a woken task saw when it resumed.
struct Woken {
    std::atomic<bool> parked{false};      // set just before the waiter parks
    std::atomic<bool> waker_done{false};  // set by the waker at the very end of its handler
    std::atomic<bool> resumed{false};
    std::atomic<bool> saw_waker_done{false};
};

// One way of parking a task and of waking it from another task's handler.
struct WakePath {
    const char* name;
    // Parks until woken; runs in the waiter task.
    std::function<Task<void>()> wait;
    // Wakes the waiter; called in the waker task's handler, with no await after it.
    std::function<void()> wake;
};

Task<void> waiter(std::function<Task<void>()> wait, std::shared_ptr<Woken> seen) {
    seen->parked = true;
    co_await wait();
    seen->saw_waker_done = seen->waker_done.load();
    seen->resumed = true;
}

// Wakes the waiter, then keeps its handler busy a while before marking its end: a waiter run inside
// the wake call, or at once on another thread, would see the mark missing.
Task<void> waker(std::function<void()> wake, std::shared_ptr<Woken> seen) {
    auto is_parked = [seen] { return seen->parked.load(); };
    auto until_parked = eventually(is_parked);
    EXPECT_TRUE(co_await std::move(until_parked));
    co_await sleep(10ms);  // the waiter gets from its flag into the wait
    wake();
    std::this_thread::sleep_for(20ms);
    seen->waker_done = true;
}

Task<void> wake_once(WakePath path) {
    auto seen = std::make_shared<Woken>();
    auto waiting = spawn(waiter(path.wait, seen));
    auto waking = spawn(waker(path.wake, seen));
    auto woke = co_await waking.join();
    EXPECT_TRUE(woke) << woke.error().message();
    auto waited = co_await with_timeout(30s, waiting.join());
    EXPECT_TRUE(waited) << (waited ? "" : waited.error().message());
    EXPECT_TRUE(seen->resumed);
    EXPECT_TRUE(seen->saw_waker_done);
}

TEST(Handoff, AWokenTaskRunsAfterItsWakersHandlerNeverInsideIt) {
    auto [tx, rx] = channel<int>(4);
    auto rx_ptr = std::make_shared<Receiver<int>>(std::move(rx));
    auto shot = std::make_shared<std::optional<std::pair<OneShotSender<int>, OneShotReceiver<int>>>>(oneshot<int>());
    Broadcast<int> cast(4);
    auto subscriber = std::make_shared<BroadcastReceiver<int>>(cast.subscribe());
    auto mutex = std::make_shared<Mutex>();
    auto held = std::make_shared<std::optional<MutexGuard>>(mutex->try_lock());
    ASSERT_TRUE(held->has_value());
    CancellationToken token;
    auto [finish_tx, finish_rx] = oneshot<int>();
    auto finish_rx_ptr = std::make_shared<OneShotReceiver<int>>(std::move(finish_rx));
    auto finish_tx_ptr = std::make_shared<OneShotSender<int>>(std::move(finish_tx));
    auto spawned = std::make_shared<std::optional<JoinHandle<int>>>();

    const WakePath paths[] = {
        {"channel", [rx_ptr]() -> Task<void> { (void)co_await rx_ptr->recv(); },
         [tx = tx] { (void)tx.try_send(1); }},
        {"one-shot", [shot]() -> Task<void> { (void)co_await (*shot)->second.recv(); },
         [shot] { (void)(*shot)->first.send(1); }},
        {"broadcast", [subscriber]() -> Task<void> { (void)co_await subscriber->recv(); },
         [cast] { (void)cast.send(1); }},
        {"mutex hand-over", [mutex]() -> Task<void> { auto guard = co_await mutex->lock(); },
         [held] { held->reset(); }},
        {"token", [token]() -> Task<void> { co_await token.cancelled(); }, [token] { token.cancel(); }},
        {"join", [spawned, finish_rx_ptr]() -> Task<void> {
             auto gate = [](std::shared_ptr<OneShotReceiver<int>> rx) -> Task<int> {
                 auto v = co_await rx->recv();
                 co_return v ? *v : -1;
             };
             spawned->emplace(spawn(gate(finish_rx_ptr)));
             (void)co_await (*spawned)->join();
         },
         [finish_tx_ptr] { (void)finish_tx_ptr->send(1); }},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        auto r = block_on(wake_once(path));
        ASSERT_TRUE(r) << r.error().message();
    }
}

// Handlers posted to one strand from worker threads (also from the strand itself) and from outside
// threads: never two at once, each poster's in the order it posted them, none lost.
TEST(Handoff, AStrandRunsOneHandlerAtATimeInOrderWhoeverHandsItWork) {
    constexpr int kPosters = 8;
    constexpr int kOutside = 2;
    constexpr int kEach = 2000;
    Executor strand = runtime().new_strand();
    // Each poster's direct posts and its posts made from the strand are two sequences of their own.
    constexpr int kSequences = 2 * kPosters + kOutside;
    struct Seen {
        std::atomic<bool> inside{false};
        std::atomic<int> overlaps{0};
        std::atomic<int> ran{0};
        std::atomic<int> out_of_order{0};
        std::vector<int> last;  // per sequence, touched on the strand only
    };
    auto seen = std::make_shared<Seen>();
    seen->last.assign(kSequences, -1);
    auto handler = [seen](int poster, int i) {
        if (seen->inside.exchange(true)) ++seen->overlaps;
        if (seen->last[poster] >= i) ++seen->out_of_order;
        seen->last[poster] = i;
        seen->inside = false;
        ++seen->ran;
    };
    auto poster = [strand, handler](int who) -> Task<void> {
        for (int i = 0; i < kEach; ++i) {
            if (i % 2 == 0) {
                boost::asio::post(strand, [handler, who, i] { handler(who, i); });
            } else {
                // From a handler already on the strand: queued behind it, never run inside it.
                int from_strand = kPosters + kOutside + who;
                boost::asio::post(strand, [strand, handler, from_strand, i] {
                    boost::asio::post(strand, [handler, from_strand, i] { handler(from_strand, i); });
                });
            }
            if (i % 64 == 0) co_await sleep(0ms);
        }
    };
    std::vector<JoinHandle<void>> handles;
    // Spawned from a worker, so the posts come from worker threads.
    auto spawn_all = [&]() -> Task<void> {
        for (int p = 0; p < kPosters; ++p) handles.push_back(spawn(poster(p)));
        co_return;
    };
    ASSERT_TRUE(block_on(spawn_all()));
    std::vector<std::thread> outside;
    for (int p = 0; p < kOutside; ++p) {
        outside.emplace_back([strand, handler, who = kPosters + p] {
            for (int i = 0; i < kEach; ++i) boost::asio::post(strand, [handler, who, i] { handler(who, i); });
        });
    }
    for (auto& t : outside) t.join();
    auto joined = block_on([](std::vector<JoinHandle<void>>& hs) -> Task<void> {
        for (auto& h : hs) {
            auto r = co_await h.join();
            EXPECT_TRUE(r);
        }
    }(handles));
    ASSERT_TRUE(joined);
    auto all_ran = block_on(eventually([seen] { return seen->ran.load() == (kPosters + kOutside) * kEach; }));
    ASSERT_TRUE(all_ran && *all_ran) << seen->ran.load();
    EXPECT_EQ(seen->out_of_order.load(), 0);
    EXPECT_EQ(seen->overlaps.load(), 0);
}

// Pairs handing a ball to each other without end, more pairs than workers: every hand-off is a
// continuation on the thread that made it, yet a new task, a timer and a call from outside the
// runtime all still get their turn.
Task<void> hand_back_and_forth(Sender<int> out, Receiver<int> in, std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<std::atomic<long>> hops) {
    while (!stop->load()) {
        if (!co_await out.send(1)) co_return;
        auto ball = co_await in.recv();
        if (!ball) co_return;
        ++*hops;
    }
}

Task<int> plain_task() { co_return 7; }

TEST(Handoff, EndlessHandOffsKeepNoOtherWorkWaiting) {
    const std::size_t pairs = 2 * runtime().worker_count();
    auto stop = new_flag();
    auto hops = std::make_shared<std::atomic<long>>(0);
    std::vector<JoinHandle<void>> chains;
    for (std::size_t p = 0; p < pairs; ++p) {
        auto [a_tx, a_rx] = channel<int>(1);
        auto [b_tx, b_rx] = channel<int>(1);
        chains.push_back(spawn(hand_back_and_forth(std::move(a_tx), std::move(b_rx), stop, hops)));
        chains.push_back(spawn(hand_back_and_forth(std::move(b_tx), std::move(a_rx), stop, hops)));
    }
    // The chains are running before anything else asks for a turn.
    auto busy = block_on(eventually([hops] { return hops->load() > 1000; }));
    ASSERT_TRUE(busy && *busy);

    auto others = [](std::shared_ptr<std::atomic<long>> hops) -> Task<long> {
        auto task = spawn(plain_task());
        auto value = co_await task.join();
        EXPECT_TRUE(value && *value == 7);
        co_await sleep(1ms);
        co_return hops->load();
    };
    auto got = block_on(with_timeout(60s, others(hops)));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message();  // not starved
    // And the chains kept going meanwhile.
    long before = **got;
    auto still = block_on(eventually([hops, before] { return hops->load() > before + 1000; }));
    ASSERT_TRUE(still && *still);

    stop->store(true);
    auto ended = block_on(with_timeout(60s, [](std::vector<JoinHandle<void>>& hs) -> Task<void> {
        for (auto& h : hs) {
            auto r = co_await h.join();
            EXPECT_TRUE(r);
        }
    }(chains)));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
}

// A waiter whose wake-up is queued but has not run yet is cancelled in the same handler that woke it.
// Whatever was handed over must come back: a lock handed to it is free again once it has ended, a
// permit is returned, and the aborted task reports cancelled.
struct CancelCase {
    const char* name;
    // Takes what the waiter will wait for; returns the release, which hands it to the first waiter.
    std::function<std::function<void()>()> hold;
    std::function<Task<void>()> wait;
    // True once what was handed over is free again.
    std::function<bool()> free_again;
};

Task<void> wait_then_mark(std::function<Task<void>()> wait, std::shared_ptr<std::atomic<bool>> parked,
                          std::shared_ptr<std::atomic<int>> passed) {
    parked->store(true);
    co_await wait();
    ++*passed;
    co_await sleep(kForever);  // the abort ends it here at the latest
}

Task<void> cancel_a_queued_wake(CancelCase c) {
    std::function<void()> release = c.hold();
    auto parked = new_flag();
    auto passed = std::make_shared<std::atomic<int>>(0);
    auto waiting = spawn(wait_then_mark(c.wait, parked, passed));
    auto is_parked = [parked] { return parked->load(); };
    auto until_parked = eventually(is_parked);
    EXPECT_TRUE(co_await std::move(until_parked));
    co_await sleep(10ms);
    // One handler: the hand-over queues the waiter's wake-up, the abort follows before it runs.
    release();
    waiting.abort();
    auto joined = co_await with_timeout(30s, waiting.join());
    EXPECT_FALSE(joined);
    if (!joined) {
        EXPECT_EQ(joined.error().kind(), ErrorKind::cancelled) << joined.error().message();
    }
    auto until_free = eventually(c.free_again);
    EXPECT_TRUE(co_await std::move(until_free));
}

TEST(Handoff, CancellingAWaiterWhoseWakeUpIsQueuedLosesNothing) {
    auto mutex = std::make_shared<Mutex>();
    auto semaphore = std::make_shared<Semaphore>(2);
    auto lock = std::make_shared<RwLock>();
    const CancelCase cases[] = {
        {"mutex",
         [mutex] {
             auto guard = std::make_shared<std::optional<MutexGuard>>(mutex->try_lock());
             EXPECT_TRUE(guard->has_value());
             return std::function<void()>([guard] { guard->reset(); });
         },
         [mutex]() -> Task<void> { auto guard = co_await mutex->lock(); },
         [mutex] { return mutex->try_lock().has_value(); }},
        {"semaphore",
         [semaphore] {
             auto permits = std::make_shared<std::optional<SemaphorePermit>>(semaphore->try_acquire(2));
             EXPECT_TRUE(permits->has_value());
             return std::function<void()>([permits] { permits->reset(); });
         },
         [semaphore]() -> Task<void> { auto permit = co_await semaphore->acquire(2); },
         [semaphore] { return semaphore->available() == 2; }},
        {"write lock",
         [lock] {
             auto guard = std::make_shared<std::optional<RwLockWriteGuard>>(lock->try_write());
             EXPECT_TRUE(guard->has_value());
             return std::function<void()>([guard] { guard->reset(); });
         },
         [lock]() -> Task<void> { auto guard = co_await lock->write(); },
         [lock] { return lock->try_write().has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = block_on(cancel_a_queued_wake(c));
        ASSERT_TRUE(r) << r.error().message();
    }
}

}  // namespace
}  // namespace zelvor::rt
