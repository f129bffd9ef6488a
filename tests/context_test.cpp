/*
 * Checks how a context ends: by its cancel function, by its own deadline, or through its parent.
 * Each factory call yields a context and a function that ends it, and err() is empty until the
 * end, then gives the reason. That reason must stay the same whatever happens later, and ending a
 * child must leave its parent running. Several cases rely on real sleeps, so the order of timeouts
 * and sleeps is part of what they check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/internal.hpp"

namespace quorlix {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) { EXPECT_FALSE(Context::Background().err()); }

TEST(Context, CancelAndDeadline) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    EXPECT_FALSE(ctx.err());
    cancel();
    cancel();  // harmless twice
    EXPECT_EQ(ctx.err(), ErrCanceled);
    EXPECT_EQ(ctx.err().message(), "context canceled");

    // A deadline 1ms in the past has expired at creation, so the reason is expected without any
    // sleep.
    auto [past, release] = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1ms);
    EXPECT_EQ(past.err(), ErrDeadlineExceeded);
    EXPECT_EQ(past.err().message(), "context deadline exceeded");
    release();

    auto [soon, releaseSoon] = Context::WithTimeout(Context::Background(), 20ms);
    EXPECT_FALSE(soon.err());
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(soon.err(), ErrDeadlineExceeded);
    releaseSoon();
}

TEST(Context, ChildReportsParentsReason) {
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    auto [child, releaseChild] = deadlineContext(parent);
    EXPECT_FALSE(child.err());
    cancelParent();
    EXPECT_EQ(child.err(), ErrCanceled);
    releaseChild();

    auto [expired, releaseExpired] = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1ms);
    auto [grandchild, releaseGrandchild] = deadlineContext(expired);
    EXPECT_EQ(grandchild.err(), ErrDeadlineExceeded);
    releaseGrandchild();
    releaseExpired();
}

// The reason is whatever ended the context first, and it stays.
TEST(Context, ReasonIsTheFirstThatHappened) {
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    auto [child, releaseChild] = Context::WithTimeout(parent, 5ms);
    // Has to run within the child's 5ms timeout; otherwise the deadline would come first and the
    // next check would fail.
    cancelParent();
    EXPECT_EQ(child.err(), ErrCanceled);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(child.err(), ErrCanceled) << "the later deadline must not replace the cancellation";
    releaseChild();

    auto [other, cancelOther] = Context::WithCancel(Context::Background());
    auto [timed, releaseTimed] = Context::WithTimeout(other, 1ms);
    // Sleeping 5ms passes the 1ms deadline, yet err() is first read after both cancellations. The
    // deadline must still win, so the reason can't depend on which cause is noticed first.
    std::this_thread::sleep_for(5ms);
    cancelOther();
    releaseTimed();
    EXPECT_EQ(timed.err(), ErrDeadlineExceeded) << "later cancellations must not replace the deadline";

    // A child made after its parent ended, with a deadline already past,
    // reports the parent's reason.
    auto [late, releaseLate] = Context::WithDeadline(parent, Context::Clock::now() - 1h);
    EXPECT_EQ(late.err(), ErrCanceled);
    releaseLate();
}

TEST(Context, ReleaseEndsTheChildOnly) {
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    {
        auto [child, release] = deadlineContext(parent);
        ContextRelease guard(std::move(release));
        EXPECT_FALSE(child.err());
    }
    EXPECT_FALSE(parent.err());
    auto [child, release] = deadlineContext(parent);
    release();
    EXPECT_EQ(child.err(), ErrCanceled);
    EXPECT_FALSE(parent.err());
    cancelParent();
}

TEST(Context, CancelFromAnotherThreadIsSeen) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> seen{false};
    // The watcher polls its own copy, c, so the loop ends only if cancelling ctx reaches copies
    // too. If it didn't, join() would hang instead of an expectation failing.
    std::thread watcher([&, c = ctx] {
        while (!c.err()) std::this_thread::yield();
        seen = true;
    });
    std::this_thread::sleep_for(5ms);
    cancel();
    watcher.join();
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace quorlix
