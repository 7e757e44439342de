/*
 * Tests the status object a running command shares with whoever watches it: progress mapped into a
 * sub-range, a stack of status lines, and abort and network-wait flags that another thread can
 * set.
 */
#include "core/CCommandStatusControl.h"

#include <gtest/gtest.h>

#include <thread>

using common::CCommandStatusControl;

TEST(CCommandStatusControl, StartsEmpty) {
    CCommandStatusControl c;
    // -1 stands for no progress reported yet.
    EXPECT_EQ(c.GetProgress(), -1.0);
    EXPECT_FALSE(c.IsAbortRequested());
    EXPECT_FALSE(c.IsWaitingForNetwork());
    EXPECT_EQ(c.GetStatusText(), "");
}

TEST(CCommandStatusControl, MapsFractionsIntoTheRange) {
    CCommandStatusControl c;
    c.SetProgress(0.3);
    EXPECT_DOUBLE_EQ(c.GetProgress(), 0.3);
    // The second argument acts as a width. A fraction f then reports as 0.25 + f * 0.5, so 0.5
    // gives 0.5 and 1.0 gives 0.75.
    c.SetProgressRange(0.25, 0.5);
    EXPECT_DOUBLE_EQ(c.GetProgress(), 0.3);  // changing the range keeps the value
    c.SetProgress(0.5);
    EXPECT_DOUBLE_EQ(c.GetProgress(), 0.5);
    c.SetProgress(1.0);
    EXPECT_DOUBLE_EQ(c.GetProgress(), 0.75);
}

TEST(CCommandStatusControl, StatusLinesFormAStack) {
    CCommandStatusControl c;
    c.PopStatusText();  // empty stack: nothing happens
    EXPECT_EQ(c.GetStatusText(), "");
    c.SetStatusText("a");  // pushes on an empty stack
    c.PushStatusText("b");
    EXPECT_EQ(c.GetStatusText(), "b");
    // SetStatusText replaces the top line rather than pushing, so one pop returns to "a".
    c.SetStatusText("c");
    EXPECT_EQ(c.GetStatusText(), "c");
    c.PopStatusText();
    EXPECT_EQ(c.GetStatusText(), "a");
}

TEST(CCommandStatusControl, AbortIsSeenByAnotherThreadAndStays) {
    CCommandStatusControl c;
    std::thread t([&] { c.RequestAbort(); });
    t.join();
    EXPECT_TRUE(c.IsAbortRequested());
    c.BeginNetworkWait();
    EXPECT_TRUE(c.IsWaitingForNetwork());
    c.EndNetworkWait();
    EXPECT_FALSE(c.IsWaitingForNetwork());
    // Ending the network wait leaves the abort request in place.
    EXPECT_TRUE(c.IsAbortRequested());
}
