#include <memory>

#include <gtest/gtest.h>

#include "rt_test_support.h"

namespace zelvor::rt {
namespace {

using namespace rt_test;

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
    CancellationToken root;
    CancellationToken child = root.child_token();
    CancellationToken grandchild = child.child_token();
    CancellationToken sibling = root.child_token();
    CancellationToken copy = child;  // shares the child's flag

    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    root.cancel();
    root.cancel();  // idempotent
    EXPECT_TRUE(root.is_cancelled());
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(root.child_token().is_cancelled());  // born cancelled
}

TEST(CancellationToken, DeepChainsAndManyDroppedChildren) {
    CancellationToken root;
    CancellationToken leaf = root;
    for (int i = 0; i < 100000; ++i) leaf = leaf.child_token();
    for (int i = 0; i < 10000; ++i) (void)root.child_token();  // dropped at once
    root.cancel();
    EXPECT_TRUE(leaf.is_cancelled());
}

Task<void> wait_for(CancellationToken token) { co_await token.cancelled(); }

Task<int> cancel_wakes_every_waiter(CancellationToken token, int waiters) {
    JoinSet<void> set;
    for (int i = 0; i < waiters; ++i) set.spawn(wait_for(token.child_token()));
    co_await sleep(5ms);
    token.cancel();
    int woken = 0;
    while (auto r = co_await set.join_next()) woken += *r ? 1 : 0;
    co_await token.cancelled();  // already cancelled: at once
    co_return woken;
}

TEST(CancellationToken, CancelledCompletesForEveryWaiter) {
    auto r = block_on(cancel_wakes_every_waiter(CancellationToken(), 50));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 50);
}

Task<Result<void>> give_up_waiting(CancellationToken token) {
    auto timed = with_timeout(kBlockedFor, token.cancelled());
    auto r = co_await std::move(timed);
    token.cancel();  // nothing is left waiting to be woken
    co_return r;
}

TEST(CancellationToken, WaitingForItIsItselfCancellable) {
    auto r = block_on(give_up_waiting(CancellationToken()));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::timed_out);
}

}  // namespace
}  // namespace zelvor::rt
