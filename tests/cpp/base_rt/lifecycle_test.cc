// The runtime's life cycle at its edges: fork, clean-up after a cancel, interrupting block_on,
// spans that follow tasks, SIGPIPE.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "rt_test_support.h"

namespace zelvor::rt {
namespace {

using namespace rt_test;

Task<int> answer_after_a_sleep() {
    co_await sleep(1ms);
    co_return 42;
}

Task<int> answer_from_the_pool() {
    int n = co_await spawn_blocking([] { return 40; });
    co_await sleep(1ms);
    co_return n + 2;
}

// Waits for a child process for at most `bound`, then kills it; its exit status, or -1 when it hung.
int wait_child(pid_t pid, std::chrono::seconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

TEST(Fork, ChildBuildsAFreshRuntimeAndBlockOnWorks) {
    // The parent's runtime is busy when it forks: its threads hold tasks and locks.
    auto busy = block_on(answer_after_a_sleep());
    ASSERT_TRUE(busy);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) (void)block_on(answer_after_a_sleep());
    });
    std::this_thread::sleep_for(20ms);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(30);  // a hang must not outlive the test
        auto a = block_on(answer_after_a_sleep());
        auto b = block_on(answer_from_the_pool());
        ::_exit(a && *a == 42 && b && *b == 42 ? 0 : 1);
    }
    stop.store(true);
    churn.join();
    EXPECT_EQ(wait_child(pid, 60s), 0);
    // The parent's runtime is unaffected.
    auto after = block_on(answer_after_a_sleep());
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 42);
}

// ---- clean-up after a cancel ---------------------------------------------------------------

// Stands for saving a file: takes a while (awaits), then marks the save done.
Task<void> save(std::shared_ptr<std::atomic<int>> saves) {
    co_await sleep(5ms);
    saves->fetch_add(1);
}

Task<int> sleeps_forever_then_answers() {
    co_await sleep(kForever);
    co_return 1;
}

Task<int> sleep_then_answer_with_cleanup(std::shared_ptr<std::atomic<int>> saves) {
    auto cleanup = save(saves);
    auto work = sleeps_forever_then_answers();
    co_return co_await with_cleanup(std::move(work), std::move(cleanup), 5s);
}

TEST(Cleanup, AShieldedCleanupStillSavesAfterTheCancel) {
    struct Case {
        const char* name;
        bool abort;  // else lose a with_timeout
    };
    for (Case c : {Case{"abort", true}, Case{"with_timeout", false}}) {
        SCOPED_TRACE(c.name);
        auto saves = std::make_shared<std::atomic<int>>(0);
        Result<int> outcome = Error("not run");
        if (c.abort) {
            auto handle_ok = block_on([](std::shared_ptr<std::atomic<int>> s) -> Task<Result<int>> {
                auto handle = spawn(sleep_then_answer_with_cleanup(s));
                co_await sleep(10ms);
                handle.abort();
                co_return co_await handle.join();
            }(saves));
            ASSERT_TRUE(handle_ok);
            outcome = std::move(*handle_ok);
        } else {
            auto timed = block_on(with_timeout(10ms, sleep_then_answer_with_cleanup(saves)));
            ASSERT_TRUE(timed);
            outcome = std::move(*timed);
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), c.abort ? ErrorKind::cancelled : ErrorKind::timed_out);
        // Saved, and before join / with_timeout returned.
        EXPECT_EQ(saves->load(), 1);
    }
}

Task<void> hang_forever() { co_await sleep(kForever); }

Task<void> cleanup_that_hangs(std::shared_ptr<std::atomic<bool>> dropped) {
    DropFlag flag(std::move(dropped));
    co_await sleep(kForever);
}

Task<void> work_whose_cleanup_hangs(std::shared_ptr<std::atomic<bool>> dropped) {
    auto cleanup = cleanup_that_hangs(dropped);
    auto work = hang_forever();
    co_await with_cleanup(std::move(work), std::move(cleanup), 20ms);
}

TEST(Cleanup, TheCleanupIsBoundedByItsOwnLimit) {
    auto dropped = new_flag();
    auto r = block_on(with_timeout(10ms, work_whose_cleanup_hangs(dropped)));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::timed_out);
    EXPECT_TRUE(dropped->load());  // the clean-up was cancelled at its limit and is gone
}

// Stands for a save that is under way when the cancel comes: it goes on once `gate` opens.
Task<void> save_behind_a_gate(std::shared_ptr<std::atomic<bool>> entered, Receiver<int> gate,
                              std::shared_ptr<std::atomic<int>> saves) {
    entered->store(true);
    (void)co_await gate.recv();
    co_await sleep(1ms);
    saves->fetch_add(1);
}

// Inside a shielded section the cancel waits; right after it the task unwinds.
Task<void> saves_in_a_shielded_section(std::shared_ptr<std::atomic<bool>> entered, Receiver<int> gate,
                                       std::shared_ptr<std::atomic<int>> saves,
                                       std::shared_ptr<std::atomic<bool>> ran_on) {
    auto section = shielded(kForever, save_behind_a_gate(entered, std::move(gate), saves));
    Result<void> saved = co_await std::move(section);
    if (!saved) throw std::runtime_error("the section failed: " + saved.error().message());
    co_await sleep(0ms);  // the first await after the section fails
    ran_on->store(true);
}

Task<Result<void>> abort_during_the_section(std::shared_ptr<std::atomic<int>> saves,
                                            std::shared_ptr<std::atomic<bool>> ran_on) {
    auto entered = new_flag();
    auto [open, gate] = channel<int>(1);
    auto handle = spawn(saves_in_a_shielded_section(entered, std::move(gate), saves, ran_on));
    auto wait_for_entry = eventually([entered] { return entered->load(); });
    bool in_section = co_await std::move(wait_for_entry);
    EXPECT_TRUE(in_section);
    handle.abort();
    co_await sleep(5ms);  // the abort has reached the task; the section must go on regardless
    (void)open.try_send(1);
    co_return co_await handle.join();
}

TEST(Cleanup, AShieldedSectionRunsToItsEndThenTheCancelTakesEffect) {
    auto saves = std::make_shared<std::atomic<int>>(0);
    auto ran_on = new_flag();
    auto r = block_on(abort_during_the_section(saves, ran_on));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(saves->load(), 1);
    EXPECT_FALSE(ran_on->load());
}

TEST(Cleanup, WithoutACancelTheWorkResultPassesThroughAfterTheCleanup) {
    auto saves = std::make_shared<std::atomic<int>>(0);
    auto r = block_on([](std::shared_ptr<std::atomic<int>> s) -> Task<int> {
        auto cleanup = save(s);
        auto work = answer_after_a_sleep();
        co_return co_await with_cleanup(std::move(work), std::move(cleanup), 5s);
    }(saves));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
    EXPECT_EQ(saves->load(), 1);
}

// ---- join and with_timeout agree with their headers ------------------------------------------

// Catches its cancel and returns a value anyway.
Task<int> swallows_the_cancel() {
    try {
        co_await sleep(kForever);
    } catch (const boost::system::system_error&) {
    }
    co_return 7;
}

Task<Result<int>> abort_a_swallower() {
    auto handle = spawn(swallows_the_cancel());
    co_await sleep(5ms);
    handle.abort();
    co_return co_await handle.join();
}

TEST(Cancel, AnAbortedTaskReportsCancelledEvenWhenItReturnedAValue) {
    auto r = block_on(abort_a_swallower());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(r->error().message(), "task was cancelled");

    auto timed = block_on(with_timeout(5ms, swallows_the_cancel()));
    ASSERT_TRUE(timed);
    ASSERT_FALSE(*timed);  // 7 came after the deadline: not returned as if in time
    EXPECT_EQ(timed->error().kind(), ErrorKind::timed_out);
}

// ---- block_on ---------------------------------------------------------------------------------

TEST(BlockOn, AnInterruptCheckCancelsALongWait) {
    auto dropped = new_flag();
    int checks = 0;
    auto started = std::chrono::steady_clock::now();
    auto r = block_on(
        [](std::shared_ptr<std::atomic<bool>> d) -> Task<int> {
            DropFlag flag(std::move(d));
            co_await sleep(kForever);
            co_return 1;
        }(dropped),
        [&] { return ++checks == 3; }, 10ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(checks, 3);
    EXPECT_TRUE(dropped->load());  // the task has ended when block_on returns
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

    // A task that ends first is not disturbed by the check.
    auto quick = block_on(answer_after_a_sleep(), [] { return false; }, 1ms);
    ASSERT_TRUE(quick);
    EXPECT_EQ(*quick, 42);
}

// A handle waited on from outside the runtime: an interrupt ends the wait, not the task.
TEST(HandleWait, AnInterruptEndsOnlyTheWaitAndTheValueIsHandedOutOnce) {
    auto [tx, rx] = oneshot<int>();
    auto dropped = new_flag();
    JoinHandle<int> handle = spawn([](OneShotReceiver<int> in, std::shared_ptr<std::atomic<bool>> d) -> Task<int> {
        DropFlag flag(std::move(d));
        Result<int> got = co_await in.recv();
        co_return got ? *got + 1 : -1;
    }(std::move(rx), dropped));

    int checks = 0;
    std::optional<Result<int>> waited = handle.wait_blocking([&] { return ++checks == 2; }, 1ms);
    EXPECT_FALSE(waited.has_value());
    EXPECT_EQ(checks, 2);
    EXPECT_FALSE(dropped->load());  // still waiting for its input
    EXPECT_FALSE(handle.is_finished());

    ASSERT_TRUE(tx.send(41));
    waited = handle.wait_blocking([] { return false; }, 1ms);
    ASSERT_TRUE(waited.has_value());
    ASSERT_TRUE(*waited);
    EXPECT_EQ(**waited, 42);
    EXPECT_TRUE(dropped->load());

    // Claimed once: a second wait, even one interrupted at once, reports it.
    waited = handle.wait_blocking([] { return true; }, 1ms);
    ASSERT_TRUE(waited.has_value());
    ASSERT_FALSE(*waited);
    EXPECT_EQ(waited->error().message(), "task already joined");
}

TEST(HandleWait, AnInterruptAfterTheEndStillGetsTheOutcome) {
    // Both outcomes, a value and a failure, reach a waiter whose every check interrupts.
    struct Case {
        const char* name;
        bool fails;
    };
    for (const Case& c : {Case{"value", false}, Case{"failure", true}}) {
        SCOPED_TRACE(c.name);
        JoinHandle<int> handle = spawn([](bool fails) -> Task<int> {
            if (fails) throw std::runtime_error("broke");
            co_return 5;
        }(c.fails));
        bool ended = block_on([](JoinHandle<int>& h) -> Task<bool> {
            co_return co_await eventually([&] { return h.is_finished(); });
        }(handle)).value_or(false);
        ASSERT_TRUE(ended);
        std::optional<Result<int>> waited = handle.wait_blocking([] { return true; }, 1ms);
        ASSERT_TRUE(waited.has_value());
        if (c.fails) {
            ASSERT_FALSE(*waited);
            EXPECT_EQ(waited->error().message(), "task panicked: broke");
        } else {
            ASSERT_TRUE(*waited);
            EXPECT_EQ(**waited, 5);
        }
    }
    JoinHandle<int> empty;
    std::optional<Result<int>> none = empty.wait_blocking([] { return true; });
    ASSERT_TRUE(none.has_value());
    ASSERT_FALSE(*none);
    EXPECT_EQ(none->error().message(), "task handle is empty");
}

TEST(HandleWait, OnAWorkerThreadItFailsInsteadOfBlocking) {
    auto r = block_on([]() -> Task<Result<int>> {
        JoinHandle<int> inner = spawn(answer_after_a_sleep());
        std::optional<Result<int>> waited = inner.wait_blocking([] { return false; }, 1ms);
        if (!waited) co_return Error("no outcome");
        co_return std::move(*waited);
    }());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), std::string(kBlockOnWorkerThreadError));
}

TEST(BlockOn, TheInterruptedTaskStillRunsItsShieldedCleanup) {
    auto saves = std::make_shared<std::atomic<int>>(0);
    auto r = block_on(sleep_then_answer_with_cleanup(saves), [] { return true; }, 5ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(saves->load(), 1);
}

TEST(BlockOn, FromABlockingPoolThreadFailsInsteadOfUsingUpThePool) {
    auto r = block_on(spawn_blocking([] { return block_on(answer_after_a_sleep()); }));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), "cannot block on the runtime from one of its blocking-pool threads");
    auto interruptible = block_on(spawn_blocking([] { return block_on(answer_after_a_sleep(), [] { return false; }); }));
    ASSERT_TRUE(interruptible);
    ASSERT_FALSE(*interruptible);
}

// ---- spans follow tasks -------------------------------------------------------------------------

Task<void> record_in_child(std::string field) {
    co_await sleep(1ms);
    base::log::record_on_current_span(field, 2);
}

Task<bool> record_everywhere() {
    base::log::record_on_current_span("before", 1);
    co_await sleep(1ms);  // may resume on another worker
    base::log::record_on_current_span("after_await", 1);
    auto child = spawn(record_in_child("child"));
    (void)co_await child.join();
    auto job = spawn_blocking([] { base::log::record_on_current_span("blocking", 3); });
    co_await std::move(job);
    // A span entered inside the task nests within the inherited one, across awaits.
    base::log::Span inner("inner", {"inner_field"});
    auto guard = inner.enter();
    co_await sleep(1ms);
    base::log::record_on_current_span("inner_field", 4);
    co_return base::log::current_span() == &inner;
}

TEST(Spans, FollowTheTaskAcrossAwaitsThreadsChildrenAndTheBlockingPool) {
    base::log::Span turn("turn", {"before", "after_await", "child", "blocking", "inner_field"});
    bool inner_current = false;
    {
        auto guard = turn.enter();
        auto r = block_on(record_everywhere());
        ASSERT_TRUE(r);
        inner_current = *r;
        EXPECT_EQ(base::log::current_span(), &turn);  // the task's inner span did not leak here
    }
    EXPECT_TRUE(inner_current);
    using base::log::FieldValue;
    EXPECT_EQ(turn.recorded("before"), FieldValue(std::int64_t{1}));
    EXPECT_EQ(turn.recorded("after_await"), FieldValue(std::int64_t{1}));
    EXPECT_EQ(turn.recorded("child"), FieldValue(std::int64_t{2}));
    EXPECT_EQ(turn.recorded("blocking"), FieldValue(std::int64_t{3}));
    EXPECT_EQ(turn.recorded("inner_field"), std::nullopt);  // went to the inner span

    // Without a span nothing is current in a task, and a task outliving its span records nowhere.
    auto none = block_on([]() -> Task<bool> {
        co_await sleep(0ms);
        co_return base::log::current_span() == nullptr;
    }());
    ASSERT_TRUE(none);
    EXPECT_TRUE(*none);
    auto [tx, rx] = oneshot<int>();
    {
        base::log::Span gone("gone", {"late"});
        auto guard = gone.enter();
        spawn_detached([](OneShotSender<int> done) -> Task<void> {
            co_await sleep(10ms);
            base::log::record_on_current_span("late", 1);
            EXPECT_EQ(base::log::current_span(), nullptr);
            (void)done.send(1);
        }(std::move(tx)));
    }
    auto finished = block_on(rx.recv());
    ASSERT_TRUE(finished && *finished);
}

// ---- SIGPIPE ----------------------------------------------------------------------------------------

// A write to a peer that went away, as a TLS library writing to its socket would do it.
int write_to_a_closed_peer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -2;
    ::close(fds[1]);
    errno = 0;
    ssize_t n = ::write(fds[0], "x", 1);
    int err = errno;
    ::close(fds[0]);
    return n < 0 ? err : 0;
}

TEST(Sigpipe, AWriteToAClosedPeerCannotEndTheProcess) {
    // gtest leaves SIGPIPE at its default action: were it delivered, the test binary would die.
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    ASSERT_EQ(current.sa_handler, SIG_DFL);

    auto on_worker = block_on([]() -> Task<int> {
        co_await sleep(0ms);
        co_return write_to_a_closed_peer();
    }());
    ASSERT_TRUE(on_worker);
    EXPECT_EQ(*on_worker, EPIPE);
    auto on_pool = block_on(spawn_blocking(write_to_a_closed_peer));
    ASSERT_TRUE(on_pool);
    EXPECT_EQ(*on_pool, EPIPE);
    int here = 0;
    {
        SigpipeSuppressor quiet;
        here = write_to_a_closed_peer();
    }
    EXPECT_EQ(here, EPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);  // taken off, not left to strike later
}

}  // namespace
}  // namespace zelvor::rt
