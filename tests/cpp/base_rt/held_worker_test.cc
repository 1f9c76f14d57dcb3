// A worker held by its handler keeps no other work waiting: what that handler queued (a task, a timer's
// wake-up) runs on another worker meanwhile, and tasks that keep one worker busy with short handlers,
// never a long one, spread over other workers. What watches for that costs nothing while the runtime
// is idle.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace zelvor::rt {
namespace {

using namespace rt_test;

Task<void> report_after(std::function<Task<void>()> first, std::shared_ptr<std::promise<void>> ran) {
    co_await first();
    ran->set_value();
}

// Queues a task, then holds this worker (no await) until that task has run elsewhere, at most 10 s. It
// starts after a timer, so that the handler holding the worker is one that the poll of timers and
// sockets handed over, with nobody polling them meanwhile unless another worker is sent to.
Task<bool> hold_until_queued_task_ran(std::function<Task<void>()> first) {
    co_await sleep(1ms);
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    auto queued = spawn(report_after(std::move(first), ran));
    bool in_time = done.wait_for(10s) == std::future_status::ready;
    auto joined = queued.join();
    EXPECT_TRUE(co_await std::move(joined));
    co_return in_time;
}

TEST(HeldWorker, WhatItsHandlerQueuedRunsOnAnotherWorker) {
    ASSERT_GE(runtime().worker_count(), 2u);
    struct Case {
        const char* name;
        std::function<Task<void>()> first;  // what the queued task does before it reports
    };
    const Case cases[] = {
        {"a task that runs at once", []() -> Task<void> { co_return; }},
        {"a task that waits for a timer", []() -> Task<void> { co_await sleep(5ms); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = block_on(hold_until_queued_task_ran(c.first));
        ASSERT_TRUE(held) << held.error().message();
        EXPECT_TRUE(*held);
    }
}

struct Spread {
    std::atomic<int> inside{0};  // handlers of the tasks below running right now
    std::atomic<int> most{0};    // the most that ever ran at once
};

// Short handlers without end (each computes 200 µs, then hands the task back to the runtime), until
// two of them have run at once or 10 s have passed.
Task<void> short_handlers(std::shared_ptr<Spread> seen) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (seen->most.load() < 2 && std::chrono::steady_clock::now() < give_up) {
        int now = ++seen->inside;
        int most = seen->most.load();
        while (now > most && !seen->most.compare_exchange_weak(most, now)) {
        }
        const auto until = std::chrono::steady_clock::now() + 200us;
        while (std::chrono::steady_clock::now() < until) {
        }
        --seen->inside;
        auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
}

// Spawned from one task, so all of them start queued behind the same worker.
Task<int> spread_from_one_worker() {
    auto seen = std::make_shared<Spread>();
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(spawn(short_handlers(seen)));
    for (auto& task : tasks) {
        auto joined = task.join();
        EXPECT_TRUE(co_await std::move(joined));
    }
    co_return seen->most.load();
}

TEST(HeldWorker, ShortHandlersThatKeepAWorkerBusySpreadOverOthers) {
    ASSERT_GE(runtime().worker_count(), 2u);
    auto most = block_on(spread_from_one_worker());
    ASSERT_TRUE(most) << most.error().message();
    EXPECT_GE(*most, 2);
}

// The times the runtime's threads of this process have gone to sleep so far.
long runtime_threads_sleeps() {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "zelvor-code-wor") continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            std::istringstream fields(line);
            std::string key;
            long count = 0;
            if (fields >> key >> count && key == "voluntary_ctxt_switches:") total += count;
        }
    }
    return total;
}

TEST(HeldWorker, AnIdleRuntimeLeavesItsThreadsAsleep) {
    auto held = block_on(hold_until_queued_task_ran([]() -> Task<void> { co_await sleep(5ms); }));
    ASSERT_TRUE(held && *held);
    std::this_thread::sleep_for(100ms);  // the last handlers end, and what watches them sees so
    const long before = runtime_threads_sleeps();
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(runtime_threads_sleeps() - before, 2);
}

}  // namespace
}  // namespace zelvor::rt
