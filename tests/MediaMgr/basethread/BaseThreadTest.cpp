// CBaseThread on real platform tasks; the stop bound on the virtual clock.
#include "BaseThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qoz/QozTesting.h"
#include "qoz/qoz.h"
#include "VeTestSupport.h"

namespace {

using vetest::Eventually;
using vetest::LineCount;
using vetest::Sink;

// Number of captured lines that carry text. Lines start with
// "function[line]", so "][name] Thread." is the stopper's wait line.
int Count(const std::string& text) { return vetest::CountLines(text); }

// A helper thread that is joined however the test leaves its scope.
class Helper {
public:
    template <typename Body>
    explicit Helper(Body body) : m_thread(body) {}
    ~Helper() { Join(); }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::thread m_thread;
};

// A worker in the shape of the engine's: its own run flag and wake-up event.
// With obeyRunFlag false its body ignores the flag and ends only on release.
class Worker : public CBaseThread {
public:
    explicit Worker(bool obeyRunFlag = true)
        : m_obeyRunFlag(obeyRunFlag), m_hWake(QOZCreateEventEx(__FILE__, __LINE__)) {}
    ~Worker() override { QOZDeleteEvent(m_hWake); }

    void Stop() {
        m_bKeepRunning.store(false);
        QOZSetEvent(m_hWake);
    }
    // A fresh run flag for the next start: Stop() cleared it.
    void Rearm() { m_bKeepRunning.store(true); }
    void Release() {
        m_bReleased.store(true);
        QOZSetEvent(m_hWake);
    }

    std::atomic<int> m_nRuns{0};
    std::atomic<bool> m_bInside{false};

protected:
    void Run() override {
        m_nRuns.fetch_add(1);
        m_bInside.store(true);
        for (;;) {
            QOZWaitEventTimeoutEx(m_hWake, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
            if (m_bReleased.load() || (m_obeyRunFlag && !m_bKeepRunning.load())) break;
        }
        m_bInside.store(false);
    }

private:
    const bool m_obeyRunFlag;
    const QOZHANDLE m_hWake;
    std::atomic<bool> m_bKeepRunning{true};
    std::atomic<bool> m_bReleased{false};
};

// Returns at once.
class Quick : public CBaseThread {
public:
    std::atomic<int> m_nRuns{0};

protected:
    void Run() override { m_nRuns.fetch_add(1); }
};

class BaseThread : public ::testing::Test {
protected:
    void SetUp() override {
        vetest::TakeLines();
        QOZInitialize(1024);
        QOZSetEngineCallBack(&Sink);
    }
    void TearDown() override {
        QOZTestDelayTaskEnds(0);
        QOZSetEngineCallBack(nullptr);
        if (QOZVirtualClockIsEnabled()) QOZVirtualClockDisable();
        QOZFinalize();
    }
};

TEST_F(BaseThread, StartRunStop) {
    Worker worker;
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_STREQ(worker.GetName(), "");
    worker.StartThread("LocalSender Thread");
    EXPECT_TRUE(worker.IsRunning());
    EXPECT_STREQ(worker.GetName(), "LocalSender Thread");
    ASSERT_TRUE(Eventually([&] { return worker.m_bInside.load(); }));
    EXPECT_TRUE(worker.IsThreadAlive());
    EXPECT_EQ(Count("LocalSender Thread Handler = "), 1);
    EXPECT_EQ(Count("CBaseThread::ThreadHandler(LocalSender Thread) Entry"), 1);

    worker.Stop();
    worker.WaitThreadUntilEnd(500);
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_FALSE(worker.IsThreadAlive());
    EXPECT_FALSE(worker.m_bInside.load());
    EXPECT_EQ(worker.m_nRuns.load(), 1);
    EXPECT_EQ(Count("CBaseThread::ThreadHandler(LocalSender Thread) Exit"), 1);
    EXPECT_EQ(Count("finish [LocalSender Thread] Thread."), 1);
    EXPECT_EQ(Count("delete [LocalSender Thread] Thread."), 1);
    EXPECT_EQ(Count("[F#]"), 0);

    // Idle again: the object can be started anew.
    worker.Rearm();
    worker.StartThread("LocalSender Thread");
    ASSERT_TRUE(Eventually([&] { return worker.m_nRuns.load() == 2; }));
    worker.Stop();
    worker.WaitThreadUntilEnd(0);
    EXPECT_FALSE(worker.IsThreadAlive());
}

TEST_F(BaseThread, SecondStartWhileRunningChangesNothing) {
    Worker worker;
    worker.StartThread("first");
    ASSERT_TRUE(Eventually([&] { return worker.m_bInside.load(); }));
    size_t before = LineCount();
    worker.StartThread("second");
    EXPECT_EQ(LineCount(), before);  // logs nothing
    EXPECT_STREQ(worker.GetName(), "first");
    worker.Stop();
    worker.WaitThreadUntilEnd(0);
    EXPECT_EQ(worker.m_nRuns.load(), 1);
}

TEST_F(BaseThread, NameIsCutAndNullKeepsTheOldOne) {
    std::string longName(100, 'n');
    longName[0] = 'L';
    Quick quick;
    quick.StartThread(longName.c_str());
    EXPECT_EQ(std::string(quick.GetName()), longName.substr(0, 63));
    EXPECT_EQ(Count(longName + " Handler = "), 1);  // the argument itself is printed
    ASSERT_TRUE(Eventually([&] { return !quick.IsThreadAlive(); }));
    quick.WaitThreadUntilEnd(500);

    quick.StartThread(nullptr);
    EXPECT_EQ(std::string(quick.GetName()), longName.substr(0, 63));
    ASSERT_TRUE(Eventually([&] { return quick.m_nRuns.load() == 2 && !quick.IsThreadAlive(); }));
    quick.WaitThreadUntilEnd(500);
}

TEST_F(BaseThread, WaitAfterRunReturnedDoesNotWait) {
    Quick quick;
    quick.StartThread("Quick");
    ASSERT_TRUE(Eventually([&] { return !quick.IsRunning() && !quick.IsThreadAlive(); }));
    quick.WaitThreadUntilEnd(0);
    EXPECT_EQ(Count("][Quick] Thread."), 0);  // the wait line is only for a running thread
    EXPECT_EQ(Count("finish [Quick] Thread."), 1);
    EXPECT_EQ(Count("delete [Quick] Thread."), 1);
    EXPECT_EQ(Count("still runs"), 0);
}

TEST_F(BaseThread, WaitOnNeverStartedObjectOnlyLogs) {
    Quick quick;
    quick.WaitThreadUntilEnd(500);
    EXPECT_FALSE(quick.IsRunning());
    EXPECT_EQ(quick.m_nRuns.load(), 0);
    EXPECT_EQ(Count("finish [] Thread."), 1);
    EXPECT_EQ(Count("delete [] Thread."), 1);
    EXPECT_EQ(Count("][] Thread."), 0);  // no wait
}

// Time stands still on the virtual clock: a wait without limit is still
// waiting after ten virtual seconds, and returns once the body ends.
TEST_F(BaseThread, WaitWithoutLimitOutlastsAnyTime) {
    QOZVirtualClockEnable(1000);
    Worker worker;
    worker.StartThread("Unbounded");
    ASSERT_TRUE(Eventually([&] { return worker.m_bInside.load(); }));
    std::atomic<bool> done{false};
    Helper stopper([&] {
        worker.WaitThreadUntilEnd(0);
        done.store(true);
    });
    ASSERT_TRUE(Eventually([] { return Count("][Unbounded] Thread.") == 1; }));
    for (int i = 0; i < 100; ++i) QOZVirtualClockAdvance(100);
    EXPECT_FALSE(done.load());
    worker.Stop();
    // The 5-ms pause after the end follows the virtual clock too.
    bool finished = Eventually([&] {
        QOZVirtualClockAdvance(1);
        return done.load();
    });
    stopper.Join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(worker.IsThreadAlive());
    EXPECT_EQ(Count("[F#]"), 0);
}

// A body that ignores its run flag: the stopper gives up after its bound,
// the task is not killed, and the object refuses a second body beside it.
TEST_F(BaseThread, StopperReturnsAfterItsBoundAndLeavesTheTaskAlive) {
    QOZVirtualClockEnable(0);
    Worker worker(/*obeyRunFlag=*/false);
    worker.StartThread("Stuck");
    ASSERT_TRUE(Eventually([&] { return worker.m_bInside.load(); }));
    worker.Stop();  // ignored by this body

    std::atomic<bool> done{false};
    std::atomic<uint64_t> elapsed{0};
    Helper stopper([&] {
        uint64_t start = QOZGetTickCount();
        worker.WaitThreadUntilEnd(500);
        elapsed.store(QOZGetTickCount() - start);
        done.store(true);
    });
    ASSERT_TRUE(Eventually([] { return Count("][Stuck] Thread.") == 1; }));
    // The line comes just before the timed wait: the clock moves once the
    // stopper waits on it, or its bound would count from a later tick.
    ASSERT_TRUE(vetest::WaitForClockWaiters(1));
    QOZVirtualClockAdvance(499);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time for a wrong early return
    EXPECT_EQ(Count("finish [Stuck] Thread."), 0);
    QOZVirtualClockAdvance(1);
    // The clock stands at 500 until the test moves it: the wait gave up at
    // exactly its bound.
    EXPECT_TRUE(Eventually([] { return Count("finish [Stuck] Thread.") == 1; }));
    EXPECT_EQ(QOZGetTickCount(), 500u);
    bool finished = Eventually([&] {
        QOZVirtualClockAdvance(1);
        return done.load();
    });
    stopper.Join();
    ASSERT_TRUE(finished);
    EXPECT_GE(elapsed.load(), 505u);  // the bound, then the 5-ms pause

    EXPECT_FALSE(worker.IsRunning());
    EXPECT_TRUE(worker.IsThreadAlive());  // not killed
    EXPECT_TRUE(worker.m_bInside.load());
    EXPECT_EQ(Count("[F#][Stuck] Thread did not end in 500 ms"), 1);
    EXPECT_EQ(Count("still runs"), 1);  // the platform released the handle only

    size_t before = LineCount();
    worker.StartThread("Stuck again");
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.m_nRuns.load(), 1);
    EXPECT_EQ(LineCount(), before + 1);
    EXPECT_EQ(Count("[F#]Thread Stuck again still ends"), 1);

    // Once the old body ends by itself the object is usable again.
    worker.Release();
    ASSERT_TRUE(Eventually([&] { return !worker.IsThreadAlive(); }));
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(Count("CBaseThread::ThreadHandler(Stuck) Exit"), 1);
    QOZVirtualClockDisable();
    worker.StartThread("Restarted");
    EXPECT_TRUE(worker.IsRunning());
    ASSERT_TRUE(Eventually([&] { return worker.m_nRuns.load() == 2; }));
    worker.Release();
    worker.WaitThreadUntilEnd(0);
    EXPECT_FALSE(worker.IsThreadAlive());
}

// A task that has set its end event is not yet gone: on a loaded machine it
// may not run again for a while. The stopper releases its handle once it
// has left, never while it still runs.
TEST_F(BaseThread, AStopReleasesTheHandleOfAnEndedTaskOnlyOnceItHasLeft) {
    QOZTestDelayTaskEnds(50);
    Worker worker;
    worker.StartThread("Leaving");
    ASSERT_TRUE(Eventually([&] { return worker.m_bInside.load(); }));
    worker.Stop();
    worker.WaitThreadUntilEnd(0);
    EXPECT_FALSE(worker.IsThreadAlive());
    EXPECT_EQ(Count("still runs"), 0);
    EXPECT_EQ(Count("[F#]"), 0);
}

TEST_F(BaseThread, ManyStartsAndStopsGiveBackTheirResources) {
    Worker worker;
    for (int i = 0; i < 50; ++i) {
        worker.StartThread("Cycle");
        worker.Stop();
        worker.WaitThreadUntilEnd(0);
        ASSERT_FALSE(worker.IsThreadAlive());
        worker.Rearm();
    }
    EXPECT_EQ(Count("still runs"), 0);
    EXPECT_EQ(Count("[F#]"), 0);
}

}  // namespace
