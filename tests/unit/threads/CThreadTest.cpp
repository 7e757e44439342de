/*
 * Tests CThread's lifecycle: one start per object, Join rethrowing what the body threw, and timed
 * joins that report a running thread. Also tested are owners that go away first and the name and
 * priority a thread carries. Each test lets its body out through a promise, so states are checked
 * while the thread is still blocked. It also checks that CThreadLocalPtr keeps separate values per
 * thread. Last, two threads draw from the shared random pool at once and must get complete,
 * distinct blocks.
 */
#include "threads/CThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/Win32Error.h"
#include "platform/Thread.h"
#include "threads/CThreadLocalPtr.h"
#include "threads/CThreadSafeAutoSeededRandomPoolSingleton.h"

using common::CThread;

TEST(CThread, StartingTwiceThrowsAlreadyRunning) {
    CThread thread("Twice");
    std::promise<void> release;
    // A shared_future, so the lambda can hold its own copy and wait on it inside the thread.
    std::shared_future<void> released = release.get_future().share();
    thread.Start([released] { released.wait(); });
    EXPECT_TRUE(thread.IsRunning());
    // Round 0 starts again while the body waits, and round 1 after it has been released and
    // joined. Both must throw, so an object runs once.
    for (int round = 0; round < 2; ++round) {  // while running, then after the end
        SCOPED_TRACE(round);
        try {
            thread.Start([] {});
            FAIL() << "second start accepted";
        } catch (const CThread::CThreadAlreadyRunningException& e) {
            EXPECT_STREQ(e.what(), "Thread is already running");
        }
        if (round == 0) {
            release.set_value();
            thread.Join();
            EXPECT_FALSE(thread.IsRunning());
        }
    }
}

TEST(CThread, JoinRethrowsWhatTheBodyLeft) {
    // A hierarchy exception comes back as its most-derived type with its
    // text; anything else as CRuntimeError "unknown error".
    {
        CThread thread("Win32Failure");
        thread.Start([] {
            // The last error is set before the exception is built. The rethrown text carries
            // "Win32 Error 5" and its message.
            common::SetLastWin32Error(5);
            throw win32::CErrorException("ERROR: delete of x.dll failed");
        });
        try {
            thread.Join();
            FAIL() << "nothing rethrown";
        } catch (const win32::CErrorException& e) {
            EXPECT_STREQ(e.what(), "ERROR: delete of x.dll failed, Win32 Error 5 \"Access is denied.\"");
        }
        // The stored exception stays after Join has rethrown it.
        EXPECT_TRUE(thread.GetException().HasException());
    }
    {
        CThread thread("ThrowsInt");
        // An int is outside the hierarchy, so Join raises a plain CRuntimeError, exactly that
        // type, with "unknown error".
        thread.Start([] { throw 42; });
        try {
            thread.Join();
            FAIL() << "nothing rethrown";
        } catch (const common::CRuntimeError& e) {
            EXPECT_EQ(typeid(e), typeid(common::CRuntimeError));
            EXPECT_STREQ(e.what(), "unknown error");
        }
    }
    {
        CThread thread("Clean");
        thread.Start([] {});
        EXPECT_NO_THROW(thread.Join());
        EXPECT_NO_THROW(thread.Join());  // joining again is harmless
        EXPECT_FALSE(thread.GetException().HasException());
    }
}

TEST(CThread, JoinWithTimeoutReportsARunningThread) {
    CThread thread("Slow");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    thread.Start([released] {
        released.wait();
        throw common::CRuntimeError("late failure", common::cStaticText);
    });
    // Returns false after 20 ms while the body still waits, and nothing is rethrown yet.
    EXPECT_FALSE(thread.Join(std::chrono::milliseconds(20)));  // no rethrow yet
    release.set_value();
    // Once released, the body's late failure comes back through the timed Join.
    EXPECT_THROW(thread.Join(std::chrono::seconds(30)), common::CRuntimeError);

    CThread never("NeverStarted");
    // A thread never started counts as joined at once.
    EXPECT_TRUE(never.Join(std::chrono::milliseconds(0)));
    EXPECT_NO_THROW(never.Join());
}

TEST(CThread, OwnerMayGoWhileTheThreadRuns) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::string> result;
    std::future<std::string> finished = result.get_future();
    {
        // Destroyed while the body is still blocked. If the destructor waited for the body, the
        // release below would never run and the test would hang.
        CThread thread("Outlives", true);
        thread.Start([released, &result] {
            released.wait();
            result.set_value(common::GetCurrentThreadName());
        });
    }
    release.set_value();
    EXPECT_EQ(finished.get(), "Outlives");
}

TEST(CThread, ThreadCarriesItsNameAndPriority) {
    const int base = platform::GetCurrentThreadNiceness();
    struct Case {
        uint32_t priority;
        int delta;  // expected change of niceness when permitted
    };
    // Expected niceness change per priority, lower meaning higher priority.
    const Case cases[] = {{CThread::ePriorityBelowNormal, 5}, {CThread::ePriorityNormal, 0},
                          {CThread::ePriorityAboveNormal, -5}, {CThread::ePriorityHighest, -10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priority);
        CThread thread("GameUpdateThread", true, c.priority);
        std::string name, systemName;
        int niceness = 0;
        thread.Start([&] {
            name = common::GetCurrentThreadName();
            systemName = platform::GetCurrentThreadSystemName();
            niceness = platform::GetCurrentThreadNiceness();
        });
        thread.Join();
        EXPECT_EQ(name, "GameUpdateThread");
        // The system name keeps only 15 bytes, so "GameUpdateThread" loses its last letter.
        EXPECT_EQ(systemName, "GameUpdateThrea");  // the system keeps 15 bytes
        // Clamped to the range −20..19. Base 0 with delta −10 expects −10, and base 17 with delta
        // 5 expects 19.
        int expected = std::min(19, std::max(-20, base + c.delta));
        // Raising priority needs privilege. An unchanged niceness for a negative delta counts as a
        // refused request, not a failure.
        if (c.delta < 0 && niceness == base) continue;  // raising refused without the privilege
        EXPECT_EQ(niceness, expected);
    }
    // The test's own thread has no name set.
    EXPECT_EQ(common::GetCurrentThreadName(), "");
}

TEST(CThreadLocalPtr, EachThreadSeesItsOwnValue) {
    common::CThreadLocalPtr<int> local;
    local.Set(std::make_unique<int>(1));
    std::thread other([&] {
        // The main thread's value is invisible on a new thread, which starts at null.
        EXPECT_EQ(local.Get(), nullptr);
        local.Set(std::make_unique<int>(2));
        EXPECT_EQ(*local.Get(), 2);
        local.Reset();
    });
    other.join();
    ASSERT_NE(local.Get(), nullptr);
    EXPECT_EQ(*local.Get(), 1);
    // After the other thread's Reset, only the main thread's value is counted.
    EXPECT_EQ(local.Size(), 1u);
}

TEST(CThreadSafeAutoSeededRandomPoolSingleton, ConcurrentDrawsGetCompleteDistinctBlocks) {
    auto& pool = common::CThreadSafeAutoSeededRandomPoolSingleton::GetInstance();
    // GetInstance returns the same pool every time.
    EXPECT_EQ(&pool, &common::CThreadSafeAutoSeededRandomPoolSingleton::GetInstance());
    constexpr int cBlocks = 2000;
    constexpr size_t cBlockSize = 32;
    std::vector<std::string> drawn[2];
    std::vector<std::thread> threads;
    for (auto& blocks : drawn) {
        threads.emplace_back([&pool, &blocks] {
            for (int i = 0; i < cBlocks; ++i) {
                std::string block(cBlockSize, '\0');
                pool.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(block.data()), block.size());
                blocks.push_back(block);
                // Checks that draws stay within the inclusive range 10..20.
                CryptoPP::word32 w = pool.GenerateWord32(10, 20);
                EXPECT_TRUE(w >= 10 && w <= 20);
            }
        });
    }
    for (auto& t : threads) t.join();
    // A block left partly unwritten or handed to both threads would repeat.
    std::set<std::string> distinct;
    for (auto& blocks : drawn) {
        ASSERT_EQ(blocks.size(), static_cast<size_t>(cBlocks));
        distinct.insert(blocks.begin(), blocks.end());
    }
    // 2 threads × 2000 blocks must give 4000 distinct strings.
    EXPECT_EQ(distinct.size(), 2u * cBlocks);
    EXPECT_EQ(distinct.count(std::string(cBlockSize, '\0')), 0u);
}
