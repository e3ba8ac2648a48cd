#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace {

// Waits (in real time, bounded) until n threads block on the virtual clock.
bool WaitForVirtualWaiters(int n) {
  for (int i = 0; i < 10000; ++i) {
    if (QOZVirtualClockWaiters() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class VirtualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { QOZVirtualClockEnable(1000); }
  void TearDown() override { QOZVirtualClockDisable(); }
};

TEST(EventTest, CreatedClearAndSetBeforeWaitReturnsAtOnce) {
  QOZHANDLE ev = QOZCreateEventEx(__FILE__, __LINE__);
  ASSERT_NE(ev, QOZ_INVALID_HANDLE);
  ASSERT_NE(ev, 0);
  EXPECT_EQ(QOZWaitEventTimeoutEx(ev, 0, __FILE__, __LINE__), 1);  // clear
  QOZSetEvent(ev);
  EXPECT_EQ(QOZWaitEventTimeoutEx(ev, QOZ_WAIT_FOREVER, __FILE__, __LINE__), 0);
  // The wait consumed the signal.
  EXPECT_EQ(QOZWaitEventTimeoutEx(ev, 0, __FILE__, __LINE__), 1);
  QOZSetEvent(ev);
  QOZResetEvent(ev);
  EXPECT_EQ(QOZWaitEventTimeoutEx(ev, 0, __FILE__, __LINE__), 1);
  EXPECT_EQ(QOZDeleteEvent(ev), 0);
}

TEST(EventTest, SetFromAnotherThreadWakesWaiter) {
  QOZHANDLE ev = QOZCreateEventEx(__FILE__, __LINE__);
  std::thread t([ev] { QOZSetEvent(ev); });
  EXPECT_EQ(QOZWaitEventTimeoutEx(ev, QOZ_WAIT_FOREVER, __FILE__, __LINE__), 0);
  t.join();
  QOZDeleteEvent(ev);
}

TEST(EventTest, BadHandles) {
  EXPECT_EQ(QOZSetEvent(QOZ_INVALID_HANDLE), -1);
  EXPECT_EQ(QOZSetEvent(0), -1);
  EXPECT_EQ(QOZWaitEventTimeoutEx(12345, 10, __FILE__, __LINE__), -1);
  QOZHANDLE ev = QOZCreateEventEx(__FILE__, __LINE__);
  QOZDeleteEvent(ev);
  EXPECT_EQ(QOZDeleteEvent(ev), -1);
  EXPECT_EQ(QOZResetEvent(ev), -1);
}

TEST(MutexTest, LockUnlockAndBadHandles) {
  QOZHANDLE m = QOZCreateMutexEx(__FILE__, __LINE__);
  ASSERT_NE(m, QOZ_INVALID_HANDLE);
  EXPECT_EQ(QOZLockMutexTimeoutEx(m, QOZ_WAIT_FOREVER, __FILE__, __LINE__), 0);
  EXPECT_EQ(QOZUnlockMutexEx(m, __FILE__, __LINE__), 0);
  EXPECT_EQ(QOZUnlockMutexEx(m, __FILE__, __LINE__), -1);  // not locked
  EXPECT_EQ(QOZDeleteMutex(m), 0);
  EXPECT_EQ(QOZLockMutexTimeoutEx(m, 0, __FILE__, __LINE__), -1);
  EXPECT_EQ(QOZDeleteMutex(m), -1);
}

TEST(MutexTest, NotRecursive) {
  QOZHANDLE m = QOZCreateMutexEx(__FILE__, __LINE__);
  ASSERT_EQ(QOZLockMutexTimeoutEx(m, QOZ_WAIT_FOREVER, __FILE__, __LINE__), 0);
  EXPECT_EQ(QOZLockMutexTimeoutEx(m, 0, __FILE__, __LINE__), 1);
  QOZUnlockMutexEx(m, __FILE__, __LINE__);
  QOZDeleteMutex(m);
}

TEST_F(VirtualClockTest, TimedLockHeldElsewhereTimesOutOnVirtualTime) {
  QOZHANDLE m = QOZCreateMutexEx(__FILE__, __LINE__);
  ASSERT_EQ(QOZLockMutexTimeoutEx(m, QOZ_WAIT_FOREVER, __FILE__, __LINE__), 0);
  std::atomic<int> result{-2};
  std::thread t([&] { result = QOZLockMutexTimeoutEx(m, 50, __FILE__, __LINE__); });
  ASSERT_TRUE(WaitForVirtualWaiters(1));  // its deadline is fixed
  QOZVirtualClockAdvance(49);
  // Real time passing does not expire the wait; only the virtual clock does.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), -2);
  QOZVirtualClockAdvance(1);
  t.join();
  EXPECT_EQ(result.load(), 1);
  QOZUnlockMutexEx(m, __FILE__, __LINE__);
  QOZDeleteMutex(m);
}

// A timed lock of a free mutex and a timed wait on a set event return at
// once: neither counts as a wait on the clock, which a test stepping the
// clock would take for the thread's next wait.
TEST_F(VirtualClockTest, WhatIsReadyAtOnceIsNoWaitOnTheClock) {
  QOZHANDLE mx = QOZCreateMutexEx(__FILE__, __LINE__);
  QOZHANDLE ev = QOZCreateEventEx(__FILE__, __LINE__);
  QOZSetEvent(ev);
  const uint64_t begun = QOZVirtualClockWaitsBegun();
  EXPECT_EQ(QOZLockMutexTimeoutEx(mx, 1, __FILE__, __LINE__), 0);
  EXPECT_EQ(QOZWaitEventTimeoutEx(ev, 10, __FILE__, __LINE__), 0);
  EXPECT_EQ(QOZVirtualClockWaitsBegun(), begun);
  // A lock held elsewhere is a wait.
  std::thread other([&] {
    EXPECT_EQ(QOZLockMutexTimeoutEx(mx, 1, __FILE__, __LINE__), 0);
    QOZUnlockMutexEx(mx, __FILE__, __LINE__);
  });
  EXPECT_TRUE(WaitForVirtualWaiters(1));
  EXPECT_EQ(QOZVirtualClockWaitsBegun(), begun + 1);
  QOZUnlockMutexEx(mx, __FILE__, __LINE__);
  other.join();
  QOZDeleteEvent(ev);
  QOZDeleteMutex(mx);
}

TEST_F(VirtualClockTest, EventWaitExpiresOnVirtualTime) {
  QOZHANDLE ev = QOZCreateEventEx(__FILE__, __LINE__);
  std::atomic<int> result{-2};
  std::thread t([&] { result = QOZWaitEventTimeoutEx(ev, 500, __FILE__, __LINE__); });
  ASSERT_TRUE(WaitForVirtualWaiters(1));
  EXPECT_EQ(result.load(), -2);
  QOZVirtualClockAdvance(500);
  t.join();
  EXPECT_EQ(result.load(), 1);
  QOZDeleteEvent(ev);
}

TEST_F(VirtualClockTest, TickAndSleepFollowTheVirtualClock) {
  EXPECT_EQ(QOZGetTickCount(), 1000u);
  QOZTimeVal before{};
  QOZGetTimeOfDay(&before);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    QOZSleep(100);
    woke = true;
  });
  ASSERT_TRUE(WaitForVirtualWaiters(1));
  EXPECT_FALSE(woke.load());
  QOZVirtualClockAdvance(100);
  t.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(QOZGetTickCount(), 1100u);
  QOZTimeVal after{};
  QOZGetTimeOfDay(&after);
  uint64_t deltaUs = (after.tv_sec * 1000000 + after.tv_usec) - (before.tv_sec * 1000000 + before.tv_usec);
  EXPECT_EQ(deltaUs, 100000u);
}

// A test that saw a thread counted among the waiters and then reads the
// count of waits begun must find that thread's wait in it; otherwise it
// takes a wait that has already begun for the next one and moves the clock
// before the thread has fixed its next deadline.
TEST_F(VirtualClockTest, ACountedWaiterIsAlreadyAmongTheWaitsBegun) {
  constexpr uint64_t kSleeps = 200000;
  const uint64_t base = QOZVirtualClockWaitsBegun();
  std::atomic<uint64_t> entered{0};
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    for (uint64_t k = 1; k <= kSleeps; ++k) {
      entered.store(k);
      QOZSleep(0);  // counted and over at once: the deadline is now
    }
    done = true;
  });
  uint64_t missed = 0;
  while (!done.load()) {
    const uint64_t sleep = entered.load();
    if (QOZVirtualClockWaiters() >= 1 && QOZVirtualClockWaitsBegun() < base + sleep) ++missed;
  }
  sleeper.join();
  EXPECT_EQ(missed, 0u);
  EXPECT_EQ(QOZVirtualClockWaitsBegun(), base + kSleeps);
}

TEST(ClockTest, RealTickIsMonotonic) {
  uint64_t a = QOZGetTickCount();
  QOZSleep(5);
  uint64_t b = QOZGetTickCount();
  EXPECT_GE(b, a + 5);
}

}  // namespace
