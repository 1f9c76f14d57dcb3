/*
 * Checks time limits and sleeps: with_timeout must give the task's own outcome when it ends in
 * time, and a timed_out error with the task already unwound when it does not. Tests run their
 * coroutines through block_on, whose Result reports escaped exceptions, while the Result inside it
 * carries a time-out or the task's own error. A flag owned by the sleeper's frame, or a value sent
 * afterwards, shows whether anything was left waiting.
 */
#include <atomic>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace zelvor::rt {
namespace {

using namespace rt_test;

Task<int> quick_value() {
    co_await sleep(0ms);
    co_return 5;
}

Task<Result<int>> quick_error() {
    co_await sleep(0ms);
    co_return Error("no such model", ErrorKind::invalid_input);
}

Task<Result<int>> quick_ok() {
    co_await sleep(0ms);
    co_return 9;
}

Task<void> sleeper_with_flag(std::shared_ptr<std::atomic<bool>> dropped) {
    DropFlag flag(std::move(dropped));
    co_await sleep(kForever);
}

TEST(WithTimeout, InTimePassesResultsThroughFlattened) {
    auto plain = block_on(with_timeout(kForever, quick_value()));
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ(**plain, 5);

    // quick_ok already returns a Result, and with_timeout adds no second one. Two dereferences
    // therefore reach 9 here just as they reach 5 for the plain int above.
    auto ok = block_on(with_timeout(kForever, quick_ok()));
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(**ok, 9);

    // The task's own error comes back as it is, not as a time-out.
    auto err = block_on(with_timeout(kForever, quick_error()));
    ASSERT_TRUE(err);
    ASSERT_FALSE(*err);
    EXPECT_EQ(err->error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(err->error().message(), "no such model");
}

struct TimeoutOutcome {
    Result<void> result;
    bool loser_gone_on_return = false;
};

Task<TimeoutOutcome> time_out_a_sleeper(std::shared_ptr<std::atomic<bool>> dropped) {
    // The sleeper gets its own copy of the pointer, so the flag can still be read here after its
    // frame is gone.
    auto timed = with_timeout(10ms, sleeper_with_flag(dropped));
    Result<void> r = co_await std::move(timed);
    // Checked before anything else can run: the loser must already have unwound.
    bool gone = dropped->load();
    co_return TimeoutOutcome{std::move(r), gone};
}

TEST(WithTimeout, TimeOutCancelsTheLoserBeforeReturning) {
    auto dropped = new_flag();
    auto r = block_on(time_out_a_sleeper(dropped));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->result);
    EXPECT_EQ(r->result.error().kind(), ErrorKind::timed_out);
    EXPECT_EQ(r->result.error().message(), "operation timed out");
    EXPECT_TRUE(r->loser_gone_on_return);
}

// A timed-out recv must leave no waiter behind that could swallow a later value.
Task<Result<int>> time_out_recv_then_send() {
    auto [tx, rx] = channel<int>(1);
    // tx is still alive, so the channel is open but empty and only the time limit can end this
    // recv.
    auto timed = with_timeout(kBlockedFor, rx.recv());
    auto r = co_await std::move(timed);
    EXPECT_FALSE(r);
    if (!r) {
        EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
    }
    // The channel has room for one value and holds none, so this fits without waiting.
    auto sent = tx.try_send(11);
    EXPECT_TRUE(sent);
    co_await sleep(5ms);  // a leftover waiter, if any, would have taken it by now
    co_return rx.try_recv();
}

TEST(WithTimeout, TimedOutRecvLeavesNoWaiterBehind) {
    auto r = block_on(time_out_recv_then_send());
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().message();
    EXPECT_EQ(**r, 11);
}

Task<int> throws_inside() {
    co_await sleep(0ms);
    throw std::runtime_error("parser broke");
}

TEST(WithTimeout, ExceptionFromTheTaskPropagates) {
    auto r = block_on(with_timeout(kForever, throws_inside()));
    // The exception passes through with_timeout and fails the outer Result; a time-out or a
    // returned error would sit in the inner one.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "task panicked: parser broke");
}

Task<Result<void>> timeout_around_sleeper(std::shared_ptr<std::atomic<bool>> dropped) {
    co_return co_await with_timeout(kForever, sleeper_with_flag(dropped));
}

Task<Result<Result<void>>> abort_timeout_caller(std::shared_ptr<std::atomic<bool>> dropped) {
    auto handle = spawn(timeout_around_sleeper(dropped));
    // Gives the spawned task time to get inside with_timeout, so the abort meets a wait nested in
    // another.
    co_await sleep(5ms);
    handle.abort();
    // The outer Result is the join's and the inner one is with_timeout's. The abort must show in
    // the outer one.
    co_return co_await handle.join();
}

TEST(WithTimeout, AbortingTheCallerCancelsTheInnerTaskToo) {
    auto dropped = new_flag();
    auto r = block_on(abort_timeout_caller(dropped));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::cancelled);  // the caller's abort, not a time-out
    EXPECT_TRUE(dropped->load());
}

TEST(WithTimeout, OutOfRangeDurationsAreClamped) {
    // Converting the largest count of hours to a finer unit can overflow, and a wrapped limit
    // could expire at once. The quick task must still win.
    auto forever = block_on(with_timeout(std::chrono::hours::max(), quick_value()));
    ASSERT_TRUE(forever && *forever);
    EXPECT_EQ(**forever, 5);
    // A negative limit acts as one already expired, so the sleeper loses with timed_out instead of
    // waiting for kForever.
    auto negative = block_on(with_timeout(-5s, sleeper_with_flag(new_flag())));
    ASSERT_TRUE(negative);
    ASSERT_FALSE(*negative);
    EXPECT_EQ(negative->error().kind(), ErrorKind::timed_out);
    EXPECT_TRUE(block_on(sleep(-1s)));
}

// The result is true when the full time passed and false when the token ended the sleep.
Task<bool> sleep_with_token(CancellationToken token) { co_return co_await sleep(kForever, token); }

Task<bool> cancel_later(CancellationToken token) {
    // Copies of a token share one flag, so the cancel below reaches the copy held by the sleeper.
    auto sleeper = spawn(sleep_with_token(token));
    // Lets the sleep begin first, so that the token fires during the wait; a token cancelled
    // beforehand is a separate case in the test.
    co_await sleep(5ms);
    token.cancel();
    auto r = co_await sleeper.join();
    co_return r && *r;
}

TEST(Sleep, CancellableSleepReportsHowItEnded) {
    CancellationToken fresh;
    auto elapsed = block_on(sleep(1ms, fresh));
    ASSERT_TRUE(elapsed);
    EXPECT_TRUE(*elapsed);

    CancellationToken already;
    already.cancel();
    // The sleep must notice the earlier cancel on entry, as no later cancel will come to wake it.
    auto at_once = block_on(sleep(kForever, already));
    ASSERT_TRUE(at_once);
    EXPECT_FALSE(*at_once);

    auto during = block_on(cancel_later(CancellationToken()));
    ASSERT_TRUE(during);
    EXPECT_FALSE(*during);
}

}  // namespace
}  // namespace zelvor::rt
