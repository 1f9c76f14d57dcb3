/*
 * Checks that a oneshot channel carries a single value and that each end learns when the other is
 * gone. The coroutines play a scenario on the runtime and return what they saw as Results, which
 * block_on hands to the TEST bodies. ASSERT macros stay in those bodies because they use a plain
 * return, which a coroutine cannot contain.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace zelvor::rt {
namespace {

using namespace rt_test;

// The shared pointer is taken by value so that the coroutine frame keeps the receiver alive while
// it waits.
Task<Result<std::string>> recv_value(std::shared_ptr<OneShotReceiver<std::string>> rx) {
    co_return co_await rx->recv();
}

struct Delivery {
    Result<std::string> first = Error("unset");
    Result<std::string> second = Error("unset");
    Result<void> resend = Error("unset");
};

Task<Delivery> send_to_a_waiting_receiver() {
    Delivery out;
    auto [tx, rx] = oneshot<std::string>();
    auto shared_rx = std::make_shared<OneShotReceiver<std::string>>(std::move(rx));
    auto waiter = spawn(recv_value(shared_rx));
    // Gives the spawned task time to suspend in recv, so that the send has a waiter to wake.
    co_await sleep(5ms);
    EXPECT_TRUE(tx.send("done"));
    auto joined = co_await waiter.join();
    out.first = joined ? std::move(*joined) : Result<std::string>(joined.error());
    out.second = co_await shared_rx->recv();
    out.resend = tx.send("again");
    co_return out;
}

TEST(OneShot, DeliversOnceToAWaitingReceiver) {
    auto r = block_on(send_to_a_waiting_receiver());
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->first) << r->first.error().message();
    EXPECT_EQ(*r->first, "done");
    ASSERT_FALSE(r->second);
    EXPECT_EQ(r->second.error().message(), "value already received");
    ASSERT_FALSE(r->resend);
    EXPECT_EQ(r->resend.error().message(), "value already sent");
}

Task<Result<std::string>> drop_sender_under_a_waiting_receiver() {
    auto [tx, rx] = oneshot<std::string>();
    auto shared_rx = std::make_shared<OneShotReceiver<std::string>>(std::move(rx));
    auto waiter = spawn(recv_value(shared_rx));
    co_await sleep(5ms);
    { auto dropped = std::move(tx); }
    // The sender has to be gone by now: while it lived, nothing would end the waiter's recv and
    // this join would hang.
    auto joined = co_await waiter.join();
    co_return joined ? std::move(*joined) : Result<std::string>(joined.error());
}

TEST(OneShot, DroppedSenderClosesTheReceiver) {
    auto r = block_on(drop_sender_under_a_waiting_receiver());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::closed);
    EXPECT_EQ(r->error().message(), "sender dropped without sending");
}

TEST(OneShot, SendFailsOnceTheReceiverIsGoneAndTryRecvDoesNotWait) {
    auto [tx, rx] = oneshot<int>();
    // Nothing was sent but the sender still lives, so the answer is would_block, not closed.
    auto early = rx.try_recv();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), ErrorKind::would_block);
    { auto dropped = std::move(rx); }
    auto sent = tx.send(1);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ErrorKind::closed);
    EXPECT_EQ(sent.error().message(), "receiver dropped");
}

}  // namespace
}  // namespace zelvor::rt
