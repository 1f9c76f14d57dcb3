/*
 * Tests the runtime's mutex, semaphore and read-write lock for exclusion, queue order and
 * cancellation. The load tests spawn many tasks over one shared struct, whose atomic counters
 * record overlaps and peaks while a guard is held; the TEST body reads them after the tasks are
 * joined. The ordering tests script a queue step by step: hold the lock, wait until a first
 * request is queued, queue another behind it, then abort the first. Their outcomes travel back in
 * a struct whose Results start as errors, so a step that never ran cannot pass for a success.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace zelvor::rt {
namespace {

using namespace rt_test;

struct Shared {
    Mutex mutex;
    int counter = 0;  // deliberately not atomic: only the lock protects it
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
};

Task<void> bump(std::shared_ptr<Shared> s, int times) {
    for (int i = 0; i < times; ++i) {
        MutexGuard guard = co_await s->mutex.lock();
        // fetch_add returns the count before this task came in, so anything but 0 means another
        // holder is inside.
        if (s->inside.fetch_add(1) != 0) s->overlaps.fetch_add(1);
        // The read and the write sit on either side of a suspension, so two holders at once would
        // lose an update: both read 7, both store 8, and the total falls short of 200 * 20 = 4000.
        int seen = s->counter;
        co_await sleep(0ms);  // give others every chance to barge in
        s->counter = seen + 1;
        // Must come before the guard is destroyed at the end of the iteration, or the next holder
        // could still see this one counted and report a false overlap.
        s->inside.fetch_sub(1);
    }
}

Task<void> bump_all(std::shared_ptr<Shared> s, int tasks, int times) {
    JoinSet<void> set;
    for (int t = 0; t < tasks; ++t) set.spawn(bump(s, times));
    while (auto r = co_await set.join_next()) EXPECT_TRUE(*r);
}

TEST(Mutex, OneHolderAtATimeAcrossManyTasks) {
    auto s = std::make_shared<Shared>();
    ASSERT_TRUE(block_on(bump_all(s, 200, 20)));
    EXPECT_EQ(s->counter, 200 * 20);
    EXPECT_EQ(s->overlaps.load(), 0);
    EXPECT_TRUE(s->mutex.try_lock().has_value());
}

Task<Result<MutexGuard>> lock_with_deadline(std::shared_ptr<Mutex> m) {
    auto timed = with_timeout(kBlockedFor, m->lock());
    co_return co_await std::move(timed);
}

TEST(Mutex, CancelledWaiterNeverEndsUpHoldingTheLock) {
    auto m = std::make_shared<Mutex>();
    auto held = m->try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(m->try_lock());
    // `held` keeps the lock throughout the wait, so the deadline is the only way this can end.
    auto r = block_on(lock_with_deadline(m));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::timed_out);
    held->unlock();
    // Had the timed-out waiter been handed the lock, this would fail.
    EXPECT_TRUE(m->try_lock().has_value());
}

struct Pool {
    explicit Pool(std::size_t n) : sem(n) {}
    Semaphore sem;
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
};

Task<void> use_permit(std::shared_ptr<Pool> p) {
    SemaphorePermit permit = co_await p->sem.acquire();
    int now = p->holders.fetch_add(1) + 1;
    // Raises the recorded peak without a lock. A failed exchange reloads `most`: with now = 2 and
    // most = 1, if another task has stored 3 meanwhile, most becomes 3 and the loop stops, leaving
    // the higher peak in place.
    int most = p->most.load();
    while (now > most && !p->most.compare_exchange_weak(most, now)) {
    }
    // Keeps the permit long enough for holders to overlap; without that the peak would say little
    // about the limit.
    co_await sleep(1ms);
    // Counted out while the permit is still held; the other way round, a fourth task could be
    // counted in beside three and break the limit of 3 in the test.
    p->holders.fetch_sub(1);
}

Task<void> use_permits(std::shared_ptr<Pool> p, int tasks) {
    JoinSet<void> set;
    for (int t = 0; t < tasks; ++t) set.spawn(use_permit(p));
    while (auto r = co_await set.join_next()) EXPECT_TRUE(*r);
}

TEST(Semaphore, NeverMoreHoldersThanPermits) {
    auto p = std::make_shared<Pool>(3);
    ASSERT_TRUE(block_on(use_permits(p, 100)));
    EXPECT_LE(p->most.load(), 3);
    EXPECT_GE(p->most.load(), 1);
    EXPECT_EQ(p->sem.available(), 3u);
}

Task<std::size_t> acquire_and_report(std::shared_ptr<Semaphore> sem, std::size_t n) {
    SemaphorePermit permit = co_await sem->acquire(n);
    co_return permit.count();
}

struct HeadOfLine {
    Result<std::size_t> small_while_blocked = Error("unset");  // with_timeout flattens the join
    Result<std::size_t> big = Error("unset");
    Result<std::size_t> small = Error("unset");
    std::size_t available_after = 0;
};

// sem(2) with one permit held: a request for 2 waits at the head of the line and a later request for 1
// must queue behind it, not barge past. Cancelling the head lets the request behind it through.
Task<HeadOfLine> cancel_the_head_of_the_line() {
    HeadOfLine out;
    auto sem = std::make_shared<Semaphore>(2);
    auto held = sem->try_acquire(1);
    EXPECT_TRUE(held.has_value());
    // Asks for 2 with only 1 free, so it has to queue while a permit stays available.
    auto big = spawn(acquire_and_report(sem, 2));
    // try_acquire refuses to barge once someone waits, even with a permit free.
    // (Lambdas go into a statement of their own, never into a co_await expression: see base/rt/rt.h.)
    auto big_is_queued = eventually([sem] {
        // A probe that succeeds returns its permit when `p` goes out of scope, so it does not use
        // up what the others need.
        auto p = sem->try_acquire(1);
        return !p.has_value();
    });
    bool queued = co_await std::move(big_is_queued);
    EXPECT_TRUE(queued);
    // Spawned only after `big` is in line; any earlier, it could take the free permit and finish
    // at once.
    auto small = spawn(acquire_and_report(sem, 1));
    // The deadline gives up this join, not the task: `small` stays in line and is joined again
    // below.
    auto blocked = with_timeout(kBlockedFor, small.join());
    out.small_while_blocked = co_await std::move(blocked);
    big.abort();
    out.big = co_await big.join();
    out.small = co_await small.join();
    // Given back only after `small` was joined, which shows that the abort, not this permit, let
    // it through. Now both permits are home and available() reads 2.
    held.reset();
    out.available_after = sem->available();
    co_return out;
}

TEST(Semaphore, FairLineAndCancelledHeadPassesItsTurnOn) {
    auto r = block_on(cancel_the_head_of_the_line());
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->small_while_blocked);
    EXPECT_EQ(r->small_while_blocked.error().kind(), ErrorKind::timed_out);
    ASSERT_FALSE(r->big);
    EXPECT_EQ(r->big.error().kind(), ErrorKind::cancelled);
    ASSERT_TRUE(r->small);
    EXPECT_EQ(*r->small, 1u);
    EXPECT_EQ(r->available_after, 2u);
}

TEST(Semaphore, ImpossibleRequestIsRefusedAtOnce) {
    Semaphore sem(2);
    // The exception comes from the call itself, with nothing awaited: 3 permits can never be free
    // in a semaphore of 2, so waiting would not end.
    EXPECT_THROW((void)sem.acquire(3), std::invalid_argument);
    EXPECT_FALSE(sem.try_acquire(3).has_value());
    auto two = sem.try_acquire(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(sem.available(), 0u);
    two->release();
    EXPECT_EQ(sem.available(), 2u);
}

struct Library {
    RwLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> violations{0};
    std::atomic<int> most_readers{0};
};

Task<void> reader(std::shared_ptr<Library> lib) {
    RwLockReadGuard guard = co_await lib->lock.read();
    int now = lib->readers.fetch_add(1) + 1;
    // Readers and writers both count themselves in before looking at the other side, so if the two
    // overlap, whichever counts in second sees the first.
    if (lib->writers.load() != 0) lib->violations.fetch_add(1);
    int most = lib->most_readers.load();
    while (now > most && !lib->most_readers.compare_exchange_weak(most, now)) {
    }
    co_await sleep(1ms);
    lib->readers.fetch_sub(1);
}

Task<void> writer(std::shared_ptr<Library> lib) {
    RwLockWriteGuard guard = co_await lib->lock.write();
    if (lib->writers.fetch_add(1) != 0 || lib->readers.load() != 0) lib->violations.fetch_add(1);
    co_await sleep(0ms);
    lib->writers.fetch_sub(1);
}

Task<void> mixed_access(std::shared_ptr<Library> lib, int tasks) {
    JoinSet<void> set;
    // Every fifth task writes: 300 tasks make 60 writers and 240 readers.
    for (int t = 0; t < tasks; ++t) set.spawn(t % 5 == 0 ? writer(lib) : reader(lib));
    while (auto r = co_await set.join_next()) EXPECT_TRUE(*r);
}

TEST(RwLock, WritersExcludeEveryoneReadersShare) {
    auto lib = std::make_shared<Library>();
    ASSERT_TRUE(block_on(mixed_access(lib, 300)));
    EXPECT_EQ(lib->violations.load(), 0);
    // Zero violations alone would also fit a lock that admits one task at a time; a peak above 1
    // shows that readers do share.
    EXPECT_GT(lib->most_readers.load(), 1);
    EXPECT_TRUE(lib->lock.try_write().has_value());
}

Task<bool> take_write(std::shared_ptr<RwLock> lock) {
    RwLockWriteGuard guard = co_await lock->write();
    co_return guard.owns_lock();
}

Task<bool> take_read(std::shared_ptr<RwLock> lock) {
    RwLockReadGuard guard = co_await lock->read();
    co_return guard.owns_lock();
}

struct WriterInLine {
    bool reader_held_back = false;
    Result<bool> reader_while_writer_waits = Error("unset");  // with_timeout flattens the join
    Result<bool> writer = Error("unset");
    Result<bool> late_reader = Error("unset");
};

// A reader holds the lock; a writer queues; a later reader must wait behind the writer, and is let
// through when the waiting writer gives up.
Task<WriterInLine> writer_waiting_holds_back_readers() {
    WriterInLine out;
    auto lock = std::make_shared<RwLock>();
    auto first = lock->try_read();
    EXPECT_TRUE(first.has_value());
    auto w = spawn(take_write(lock));
    // Only a reader holds the lock, so a refused try_read means that the writer is in line. A
    // guard won earlier is a temporary and is released at once.
    auto writer_is_queued = eventually([lock] { return !lock->try_read().has_value(); });
    out.reader_held_back = co_await std::move(writer_is_queued);
    // Has to follow the wait above: with no writer queued, this reader would simply share the lock
    // with `first`.
    auto r = spawn(take_read(lock));
    auto blocked = with_timeout(kBlockedFor, r.join());
    out.reader_while_writer_waits = co_await std::move(blocked);
    // `first` is still held through both joins below, so the late reader gets in beside it because
    // the writer left, not because the lock became free.
    w.abort();
    out.writer = co_await w.join();
    out.late_reader = co_await r.join();
    co_return out;
}

TEST(RwLock, WaitingWriterHoldsBackNewReadersUntilItLeaves) {
    auto r = block_on(writer_waiting_holds_back_readers());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->reader_held_back);
    ASSERT_FALSE(r->reader_while_writer_waits);
    EXPECT_EQ(r->reader_while_writer_waits.error().kind(), ErrorKind::timed_out);
    ASSERT_FALSE(r->writer);
    EXPECT_EQ(r->writer.error().kind(), ErrorKind::cancelled);
    ASSERT_TRUE(r->late_reader);
    EXPECT_TRUE(*r->late_reader);
}

}  // namespace
}  // namespace zelvor::rt
