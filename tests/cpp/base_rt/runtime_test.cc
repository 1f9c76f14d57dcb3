#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/rt/heap.h"
#include "rt_test_support.h"

namespace zelvor::rt {
namespace {

using namespace rt_test;

std::string thread_name() {
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

struct Where {
    bool on_worker = false;
    std::string name;
};

Task<Where> where_am_i() {
    co_await sleep(0ms);
    co_return Where{on_runtime_thread(), thread_name()};
}

TEST(Runtime, TasksRunOnNamedWorkerThreads) {
    EXPECT_FALSE(on_runtime_thread());
    auto where = block_on(where_am_i());
    ASSERT_TRUE(where) << where.error().message();
    EXPECT_TRUE(where->on_worker);
    EXPECT_EQ(where->name, "zelvor-code-wor");  // Linux keeps 15 bytes of "zelvor-code-worker"
    EXPECT_GE(runtime().worker_count(), 2u);
    EXPECT_EQ(&runtime(), &runtime());
}

// The worker threads follow the CPUs the process may run on, not the machine's: a forked child
// (which builds a runtime of its own) pinned to a few CPUs, with and without the setting that
// overrides the count.
TEST(Runtime, WorkerCountFollowsTheCpusTheProcessMayRunOn) {
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &pinned);
            ++kept;
        }
    }
    struct Case {
        const char* setting;  // nullptr: unset
        std::size_t workers;
    };
    const std::size_t pinned_default = std::max(2, 2 * kept);
    const Case cases[] = {
        {nullptr, pinned_default}, {"3", 3}, {"1", 1}, {"0", pinned_default}, {"many", pinned_default},
        {"-4", pinned_default},    {"", pinned_default},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(30);
            if (::sched_setaffinity(0, sizeof pinned, &pinned) != 0) ::_exit(101);
            if (c.setting) {
                ::setenv("ZELVOR_WORKER_THREADS", c.setting, 1);
            } else {
                ::unsetenv("ZELVOR_WORKER_THREADS");
            }
            std::size_t workers = runtime().worker_count();
            auto where = block_on(where_am_i());  // the runtime works with that many
            ::_exit(where && where->on_worker ? static_cast<int>(std::min<std::size_t>(workers, 100)) : 102);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(static_cast<std::size_t>(WEXITSTATUS(status)), c.workers);
    }
}

Task<int> answer() { co_return 42; }

Task<Result<int>> block_on_inside() { co_return block_on(answer()); }

TEST(BlockOn, FromAWorkerThreadFailsInsteadOfDeadlocking) {
    auto outer = block_on(block_on_inside());
    ASSERT_TRUE(outer) << outer.error().message();
    ASSERT_FALSE(*outer);
    EXPECT_EQ(outer->error().message(), "cannot block on the runtime from one of its own worker threads");
}

Task<int> throws_runtime_error() {
    co_await sleep(0ms);
    throw std::runtime_error("boom");
}

TEST(BlockOn, ValueOrPanic) {
    auto ok = block_on(answer());
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 42);
    auto bad = block_on(throws_runtime_error());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "task panicked: boom");
}

TEST(BlockOn, ManyOutsideThreadsAtOnce) {
    std::vector<std::future<Result<int>>> calls;
    for (int i = 0; i < 16; ++i) calls.push_back(std::async(std::launch::async, [] { return block_on(answer()); }));
    for (auto& call : calls) {
        auto r = call.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, 42);
    }
}

Task<std::vector<Where>> blocking_round_trip() {
    std::vector<Where> out;
    out.push_back(co_await spawn_blocking([] { return Where{on_runtime_thread(), thread_name()}; }));
    out.push_back(Where{on_runtime_thread(), thread_name()});
    co_return out;
}

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnAWorker) {
    auto r = block_on(blocking_round_trip());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_FALSE((*r)[0].on_worker);
    EXPECT_EQ((*r)[0].name, "zelvor-code-wor");
    EXPECT_TRUE((*r)[1].on_worker);
}

Task<void> blocking_throws() {
    co_await spawn_blocking([] { throw std::runtime_error("disk on fire"); });
}

TEST(SpawnBlocking, ExceptionReachesTheAwaiter) {
    auto r = block_on(blocking_throws());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "task panicked: disk on fire");
}

// Every job waits for all the others, so this finishes only if the pool grows to hold them all at once.
Task<int> all_blocking_at_once(int n) {
    auto all_in = std::make_shared<std::latch>(n);
    JoinSet<int> set;
    for (int i = 0; i < n; ++i) {
        set.spawn(spawn_blocking([all_in, i] {
            all_in->arrive_and_wait();
            return i;
        }));
    }
    int sum = 0;
    while (auto r = co_await set.join_next()) sum += r->value();
    co_return sum;
}

TEST(SpawnBlocking, PoolGrowsForConcurrentJobs) {
    constexpr int kJobs = 64;
    auto r = block_on(with_timeout(60s, all_blocking_at_once(kJobs)));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r) << r->error().message();
    EXPECT_EQ(**r, kJobs * (kJobs - 1) / 2);
}

Task<Result<int>> time_out_a_blocking_job(std::shared_future<void> release) {
    auto job = spawn_blocking([release] {
        release.wait();
        return 1;
    });
    auto timed = with_timeout(kBlockedFor, std::move(job));
    co_return co_await std::move(timed);
}

TEST(SpawnBlocking, CancelledWaitReturnsWhileTheJobRunsOn) {
    std::promise<void> release;
    auto r = block_on(time_out_a_blocking_job(release.get_future().share()));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::timed_out);
    release.set_value();  // the job ends on its own; its result goes nowhere
}

}  // namespace
}  // namespace zelvor::rt

namespace zelvor::rt {
namespace {

TEST(Runtime, TryRuntimeGivesTheOneRuntime) {
    base::Result<Runtime*> first = try_runtime();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, &runtime());
    EXPECT_EQ(*try_runtime(), *first);
}

// Once the runtime is built, a large block freed by a worker goes back to the system: a later block of
// the same size is a mapping of its own again, not heap memory kept resident after it is freed.
TEST(RuntimeHeap, LargeBlocksStayMappingsAfterALargerOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
    (void)runtime();
    auto mapped_during = [](std::size_t size) {
        std::size_t before = ::mallinfo2().hblkhd;
        void* block = std::malloc(size);
        asm volatile("" : : "r"(block) : "memory");  // the block is used: keep the allocation
        std::size_t during = ::mallinfo2().hblkhd;
        std::free(block);
        return during - before;
    };
    EXPECT_GE(mapped_during(8 << 20), std::size_t{8} << 20);
    // Left alone, the C library would have raised its bound past 2 MiB on the free above.
    EXPECT_GE(mapped_during(2 << 20), std::size_t{2} << 20);
}

}  // namespace
}  // namespace zelvor::rt
