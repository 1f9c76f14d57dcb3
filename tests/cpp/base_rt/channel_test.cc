/*
 * Checks a bounded multi-sender channel: waiting when full, closing from either end, withdrawing a
 * cancelled wait, and delivery under load. Most tests pair a coroutine with a TEST body: the
 * coroutine drives the channel and hands back what it saw, and the body runs it through block_on
 * and asserts on the result. The split is needed because gtest's ASSERT macros contain a plain
 * return, which a coroutine does not allow; inside coroutines only EXPECT is used. Timing matters:
 * short sleeps and timeouts let a spawned task reach its wait before the next step acts on it.
 */
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace zelvor::rt {
namespace {

using namespace rt_test;

// Takes the sender by value, so the spawned task's frame holds its own and the caller can go on
// using tx.
Task<Result<void>> send_one(Sender<int> tx, int v) { co_return co_await tx.send(v); }

// Each outcome starts as an "unset" error, so an expected success cannot pass by default, and the
// checks of kind or message tell an expected failure from a step that never ran.
struct BackPressure {
    Result<void> third_try = Error("unset");
    Result<void> timed_send = Error("unset");
    Result<void> blocked_join = Error("unset");
    // The outer Result is the join's, the inner one the send's own; both must hold for the send to
    // have succeeded.
    Result<Result<void>> unblocked = Error("unset");
    std::vector<int> received;
};

Task<BackPressure> fill_then_drain() {
    BackPressure out;
    auto [tx, rx] = channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    out.third_try = tx.try_send(3);
    // A waiting send cannot finish while the channel is full...
    auto timed = with_timeout(kBlockedFor, tx.send(3));
    out.timed_send = co_await std::move(timed);
    auto sender = spawn(send_one(tx, 3));
    // The timeout ends only this wait for the task, not the task itself, which is why the same
    // handle can be joined again below.
    auto blocked = with_timeout(kBlockedFor, sender.join());
    auto blocked_r = co_await std::move(blocked);
    out.blocked_join = blocked_r ? Result<void>() : Result<void>(blocked_r.error());
    // ...and finishes once a value is taken.
    auto first = co_await rx.recv();
    // A closed channel would put -1 in the list and fail the comparison instead of dereferencing
    // an empty optional.
    out.received.push_back(first.value_or(-1));
    out.unblocked = co_await sender.join();
    for (int i = 0; i < 2; ++i) {
        auto v = co_await rx.recv();
        out.received.push_back(v.value_or(-1));
    }
    auto none = rx.try_recv();
    // -100 means that nothing was left, distinct from the -1 of a failed recv. Had the timed-out
    // send still queued its value, the list would end 3, 3 instead of 3, -100.
    out.received.push_back(none ? *none : -100);
    co_return out;
}

TEST(Channel, FullChannelBlocksSendAndTrySendFailsUntilARecv) {
    auto r = block_on(fill_then_drain());
    ASSERT_TRUE(r);
    // The failure is asserted before error() is read, and the message check rules out the "unset"
    // starting value.
    ASSERT_FALSE(r->third_try);
    EXPECT_EQ(r->third_try.error().kind(), ErrorKind::would_block);
    EXPECT_EQ(r->third_try.error().message(), "channel full");
    ASSERT_FALSE(r->timed_send);
    EXPECT_EQ(r->timed_send.error().kind(), ErrorKind::timed_out);
    ASSERT_FALSE(r->blocked_join);
    EXPECT_EQ(r->blocked_join.error().kind(), ErrorKind::timed_out);
    ASSERT_TRUE(r->unblocked && *r->unblocked);
    // The timed-out send left nothing behind: exactly 1, 2, 3, then empty.
    EXPECT_EQ(r->received, (std::vector<int>{1, 2, 3, -100}));
}

struct Overfilled {
    Result<void> waited = Error("unset");
    Result<Result<void>> released = Error("unset");
    Result<void> after_stop = Error("unset");
    Result<void> to_nobody = Error("unset");
    std::vector<int> received;
};

// The token is passed by value, yet the caller's cancel() on its own copy still has to reach this
// waiting send.
Task<Result<void>> overfill_one(Sender<int> tx, int v, CancellationToken stop) {
    co_return co_await tx.send_or_overfill(v, stop);
}

// Waits for room like send until the token fires; then queues at once beyond the capacity, losing
// nothing and keeping the order.
Task<Overfilled> overfill_after_stop() {
    Overfilled out;
    auto [tx, rx] = channel<int>(1);
    CancellationToken stop;
    EXPECT_TRUE(co_await tx.send_or_overfill(1, stop));
    auto timed = with_timeout(kBlockedFor, tx.send_or_overfill(2, stop));
    out.waited = co_await std::move(timed);  // full: it waits, like send
    auto waiting = spawn(overfill_one(tx, 2, stop));
    // Gives the spawned send time to start waiting; cancelling sooner could test only the path
    // where the token has already fired.
    co_await sleep(kBlockedFor);
    stop.cancel();
    out.released = co_await waiting.join();
    // The queue already holds 1 and 2 with a capacity of 1, so success here shows that a fired
    // token lifts the limit for later sends too.
    out.after_stop = co_await tx.send_or_overfill(3, stop);
    for (int i = 0; i < 3; ++i) {
        auto v = co_await rx.recv();
        out.received.push_back(v.value_or(-1));
    }
    { auto gone = std::move(rx); }
    // A fired token lifts the capacity limit only: without a receiver the send still fails as
    // closed.
    out.to_nobody = co_await tx.send_or_overfill(4, stop);
    co_return out;
}

TEST(Channel, SendOrOverfillStopsWaitingOnceItsTokenFires) {
    auto r = block_on(overfill_after_stop());
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->waited);
    EXPECT_EQ(r->waited.error().kind(), ErrorKind::timed_out);
    ASSERT_TRUE(r->released && *r->released);
    EXPECT_TRUE(r->after_stop);
    EXPECT_EQ(r->received, (std::vector<int>{1, 2, 3}));
    ASSERT_FALSE(r->to_nobody);
    EXPECT_EQ(r->to_nobody.error().kind(), ErrorKind::closed);
}

struct CloseBySenders {
    std::vector<int> received;
    Result<int> empty_while_open = Error("unset");
    // Starts with a value because the expected outcome is none; an empty default would pass even
    // if the recv never ran.
    std::optional<int> after_last_sender = 0;
    Result<int> try_after_close = Error("unset");
};

Task<CloseBySenders> drop_senders_one_by_one() {
    CloseBySenders out;
    auto [tx, rx] = channel<int>(4);
    // Optionals let each sender be destroyed at a chosen point. Moving tx into the first leaves a
    // and b as the only two that keep the channel open.
    std::optional<Sender<int>> a(std::move(tx));
    std::optional<Sender<int>> b(*a);  // a copy counts as another sender
    EXPECT_TRUE((*a).try_send(1));
    a.reset();
    auto first = co_await rx.recv();
    out.received.push_back(first.value_or(-1));
    // One sender is gone and one remains, so an empty queue must report would_block here, not
    // closed.
    out.empty_while_open = rx.try_recv();
    EXPECT_TRUE((*b).try_send(2));
    EXPECT_TRUE((*b).try_send(3));
    b.reset();
    // Queued values still drain after the last sender is gone.
    for (int i = 0; i < 2; ++i) {
        auto v = co_await rx.recv();
        out.received.push_back(v.value_or(-1));
    }
    out.after_last_sender = co_await rx.recv();
    out.try_after_close = rx.try_recv();
    co_return out;
}

TEST(Channel, ClosesForTheReceiverWhenTheLastSenderIsGone) {
    auto r = block_on(drop_senders_one_by_one());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->received, (std::vector<int>{1, 2, 3}));
    ASSERT_FALSE(r->empty_while_open);
    EXPECT_EQ(r->empty_while_open.error().kind(), ErrorKind::would_block);
    EXPECT_EQ(r->empty_while_open.error().message(), "channel empty");
    EXPECT_FALSE(r->after_last_sender.has_value());
    ASSERT_FALSE(r->try_after_close);
    EXPECT_EQ(r->try_after_close.error().kind(), ErrorKind::closed);
}

Task<std::optional<int>> recv_one(std::shared_ptr<Receiver<int>> rx) { co_return co_await rx->recv(); }

Task<std::optional<int>> waiting_recv_sees_close() {
    auto [tx, rx] = channel<int>(1);
    auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
    auto waiter = spawn(recv_one(shared_rx));
    // Lets the recv park first, so that closing has to wake it rather than be found on entry.
    co_await sleep(5ms);
    { auto dropped = std::move(tx); }
    auto r = co_await waiter.join();
    // A failed join becomes -1, a value, so it cannot be mistaken for the expected none.
    co_return r ? *r : std::optional<int>(-1);
}

TEST(Channel, WaitingRecvWakesWithNoneWhenSendersGo) {
    auto r = block_on(waiting_recv_sees_close());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

struct CloseByReceiver {
    Result<Result<void>> waiting_send = Error("unset");
    Result<void> try_send = Error("unset");
    Result<void> send = Error("unset");
};

Task<CloseByReceiver> drop_receiver_under_a_waiting_send() {
    CloseByReceiver out;
    auto [tx, rx] = channel<int>(1);
    // Fills the only slot, so the spawned send has to wait and is still pending when the receiver
    // goes.
    EXPECT_TRUE(tx.try_send(1));
    auto waiting = spawn(send_one(tx, 2));
    co_await sleep(5ms);
    { auto dropped = std::move(rx); }
    out.waiting_send = co_await waiting.join();
    out.try_send = tx.try_send(3);
    out.send = co_await tx.send(4);
    co_return out;
}

TEST(Channel, DroppingTheReceiverFailsEverySend) {
    auto r = block_on(drop_receiver_under_a_waiting_send());
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->waiting_send);
    // Covers a send already waiting at the close, a try_send after it and a send after it. The
    // join is asserted first because the first pointer dereferences its result.
    for (const Result<void>* sent : {&*r->waiting_send, &r->try_send, &r->send}) {
        ASSERT_FALSE(*sent);
        EXPECT_EQ(sent->error().kind(), ErrorKind::closed);
        EXPECT_EQ(sent->error().message(), "channel closed");
    }
}

Task<void> cancel_soon(CancellationToken token) {
    co_await sleep(5ms);
    token.cancel();
}

// Raced with `||`, a recv that loses is withdrawn: the next value goes to whoever asks next.
Task<Result<int>> recv_loses_a_race() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [tx, rx] = channel<int>(1);
    CancellationToken token;
    spawn_detached(cancel_soon(token));
    auto race = rx.recv() || token.cancelled();
    auto winner = co_await std::move(race);
    // The variant's index names the operand that finished: 1 is the token, as the channel is still
    // empty.
    EXPECT_EQ(winner.index(), 1u);
    EXPECT_TRUE(tx.try_send(21));
    // Gives a recv wrongly left registered the chance to take 21, which would leave try_recv with
    // nothing.
    co_await sleep(5ms);
    co_return rx.try_recv();
}

TEST(Channel, RecvThatLosesARaceIsWithdrawn) {
    auto r = block_on(recv_loses_a_race());
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().message();
    EXPECT_EQ(**r, 21);
}

Task<int> move_only_values() {
    auto [tx, rx] = channel<std::unique_ptr<int>>(1);
    auto sent = co_await tx.send(std::make_unique<int>(17));
    EXPECT_TRUE(sent);
    auto got = co_await rx.recv();
    // Both a closed channel and a null pointer give -1, so only a delivered, intact pointer yields
    // 17.
    co_return got && *got ? **got : -1;
}

TEST(Channel, CarriesMoveOnlyValuesAndRejectsZeroCapacity) {
    auto r = block_on(move_only_values());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 17);
    EXPECT_THROW(channel<int>(0), std::invalid_argument);
}

// Each producer covers its own range: with 200 each, producer 2 sends 400 to 599. Its sender is
// released when the coroutine's frame goes, which lets the channel close.
Task<void> produce(Sender<int> tx, int first, int count) {
    for (int i = 0; i < count; ++i) {
        auto sent = co_await tx.send(first + i);
        EXPECT_TRUE(sent);
    }
}

Task<std::multiset<int>> many_producers_one_consumer(int producers, int each) {
    // A capacity far below the number of producers makes them contend for room.
    auto [tx, rx] = channel<int>(3);
    JoinSet<void> set;
    for (int p = 0; p < producers; ++p) set.spawn(produce(tx, p * each, each));
    { auto dropped = std::move(tx); }
    // A multiset keeps duplicates, so a value delivered twice stays visible.
    std::multiset<int> got;
    for (;;) {
        auto v = co_await rx.recv();
        // None arrives only after every sender is gone and the queue is drained. The original tx
        // must therefore be dropped before this loop, or it would wait forever.
        if (!v) break;
        got.insert(*v);
    }
    co_return got;
}

TEST(Channel, ManyProducersDeliverEveryValueExactlyOnce) {
    constexpr int kProducers = 50;
    constexpr int kEach = 200;
    auto r = block_on(many_producers_one_consumer(kProducers, kEach));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), static_cast<std::size_t>(kProducers * kEach));
    int expected = 0;
    // The set iterates in ascending order, so the values must run 0 to 9999 without a gap. This
    // catches one loss offset by one duplicate, which the size check alone would miss.
    for (int v : *r) EXPECT_EQ(v, expected++);
}

}  // namespace
}  // namespace zelvor::rt
