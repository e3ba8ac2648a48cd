/*
 * Checks one-shot and periodic timers. The fixture tests run on a virtual clock that starts at
 * 10000 and moves only when a test advances it, so tick values can be compared exactly. The plain
 * tests use the real clock and the timer thread, and check what cancel and delete promise about a
 * callback that is due or already running. Callbacks get a pointer to the test's own state and
 * record their runs there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace {

struct Counter {
  std::atomic<int> fires{0};
  // Guards ticks. The fires count rises only after the tick is stored, so a test that sees a count
  // may read that entry.
  std::mutex mutex;
  std::vector<uint64_t> ticks;
  QOZHANDLE timer = QOZ_INVALID_HANDLE;
};

void Count(void* user) {
  auto* c = static_cast<Counter*>(user);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->ticks.push_back(QOZGetTickCount());
  c->fires++;
}

class TimerVirtualTest : public ::testing::Test {
 protected:
  void SetUp() override { QOZVirtualClockEnable(10000); }
  void TearDown() override { QOZVirtualClockDisable(); }
};

TEST_F(TimerVirtualTest, OneShotFiresOnceAtItsDelay) {
  Counter c;
  QOZHANDLE t = QOZCreateTimerEx("one");
  ASSERT_NE(t, QOZ_INVALID_HANDLE);
  ASSERT_EQ(QOZStartTimer(t, 300, Count, &c), 0);
  QOZVirtualClockAdvance(299);
  EXPECT_EQ(c.fires.load(), 0);
  QOZVirtualClockAdvance(1);
  EXPECT_EQ(c.fires.load(), 1);
  QOZVirtualClockAdvance(5000);
  EXPECT_EQ(c.fires.load(), 1);
  // The clock started at 10000, so a delay of 300 ends at 10300.
  EXPECT_EQ(c.ticks[0], 10300u);
  QOZDeleteTimer(t);
}

TEST_F(TimerVirtualTest, PeriodicFiresEveryPeriodAtItsDeadline) {
  Counter c;
  QOZHANDLE t = QOZCreateTimerEx("periodic");
  QOZStartPeriodicTimer(t, 100, Count, &c);
  QOZVirtualClockAdvance(1000);
  EXPECT_EQ(c.fires.load(), 10);
  // One advance of 1000 runs ten callbacks, and each reads its own deadline as the time: 10100
  // first, 11000 last, not 11000 ten times.
  for (size_t i = 0; i < c.ticks.size(); ++i) EXPECT_EQ(c.ticks[i], 10100u + 100u * i);
  QOZCancelTimer(t);
  QOZVirtualClockAdvance(1000);
  EXPECT_EQ(c.fires.load(), 10);
  // The handle stays usable after a cancel.
  QOZStartTimer(t, 10, Count, &c);
  QOZVirtualClockAdvance(10);
  EXPECT_EQ(c.fires.load(), 11);
  QOZDeleteTimer(t);
}

void RestartSelf(void* user) {
  auto* c = static_cast<Counter*>(user);
  Count(user);
  QOZCancelTimer(c->timer);
  // Count has already added this run, so the third run sees 3 and leaves the timer unarmed.
  if (c->fires < 3) QOZStartTimer(c->timer, 50, RestartSelf, user);
}

TEST_F(TimerVirtualTest, CallbackMayCancelAndRestartItsOwnTimer) {
  Counter c;
  c.timer = QOZCreateTimerEx("self");
  QOZStartTimer(c.timer, 50, RestartSelf, &c);
  // Deadlines set by a callback during the advance still fall within it: 10050, then 10100, then
  // 10150.
  QOZVirtualClockAdvance(1000);
  EXPECT_EQ(c.fires.load(), 3);
  EXPECT_EQ(c.ticks, (std::vector<uint64_t>{10050, 10100, 10150}));
  QOZDeleteTimer(c.timer);
}

void DeleteSelf(void* user) {
  auto* c = static_cast<Counter*>(user);
  c->fires++;
  QOZDeleteTimer(c->timer);  // must not wait for itself
}

TEST_F(TimerVirtualTest, DeleteInsideOwnCallbackDoesNotDeadlock) {
  Counter c;
  c.timer = QOZCreateTimerEx("del");
  QOZStartPeriodicTimer(c.timer, 10, DeleteSelf, &c);
  QOZVirtualClockAdvance(100);
  // Ten periods pass, but the first callback deletes the timer, and the handle is dead afterwards.
  EXPECT_EQ(c.fires.load(), 1);
  EXPECT_EQ(QOZCancelTimer(c.timer), -1);
}

TEST(TimerTest, BadHandles) {
  EXPECT_EQ(QOZStartTimer(QOZ_INVALID_HANDLE, 1, Count, nullptr), -1);
  EXPECT_EQ(QOZCancelTimer(0), -1);
  EXPECT_EQ(QOZDeleteTimer(777), -1);
  QOZHANDLE t = QOZCreateTimerEx("x");
  // A live handle does not help: a null callback is refused by itself.
  EXPECT_EQ(QOZStartTimer(t, 1, nullptr, nullptr), -1);
  QOZDeleteTimer(t);
  EXPECT_EQ(QOZStartTimer(t, 1, Count, nullptr), -1);
}

TEST(TimerTest, NoCallbackStartsAfterCancelReturns) {
  // Real clock and real threads: arm a timer and cancel it well before its
  // deadline, again and again; no callback may run after that. A round in
  // which this thread was held up until near the deadline proves nothing
  // (the callback may rightly have begun before the cancel) and is not
  // counted.
  std::atomic<int> ran{0};
  auto cb = [](void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); };
  QOZHANDLE t = QOZCreateTimerEx("race");
  int counted = 0, late = 0;
  for (int i = 0; i < 200; ++i) {
    const int before = ran.load();
    const uint64_t armed = QOZGetTickCount();
    QOZStartTimer(t, 4, cb, &ran);
    if (i % 2) std::this_thread::yield();
    QOZCancelTimer(t);
    // The deadline is 4 ticks after arming; a cancel that returned within fewer than 3 came
    // clearly before it.
    const bool inTime = QOZGetTickCount() - armed < 3;
    // Longer than the delay, so a callback that escaped the cancel shows up in this round.
    // Uncounted rounds sleep too, which keeps their callbacks out of the next round's starting
    // value.
    std::this_thread::sleep_for(std::chrono::milliseconds(6));
    if (!inTime) continue;
    ++counted;
    late += ran.load() - before;
  }
  QOZDeleteTimer(t);
  // Without a counted round the check for late callbacks would pass without having tested
  // anything.
  EXPECT_GT(counted, 0);
  EXPECT_EQ(late, 0);
}

TEST(TimerTest, DeleteWaitsForCallbackRunningOnTheTimerThread) {
  struct State {
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
  };
  auto* s = new State();
  auto cb = [](void* user) {
    auto* st = static_cast<State*>(user);
    st->inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    st->done = true;
  };
  QOZHANDLE t = QOZCreateTimerEx("slow");
  QOZStartTimer(t, 0, cb, s);
  while (!s->inside.load()) std::this_thread::yield();
  // The callback is inside its 50 ms sleep here; done can only be true afterwards if the delete
  // waited for it.
  QOZDeleteTimer(t);
  EXPECT_TRUE(s->done.load());
  delete s;  // safe: the callback has returned
}

TEST(TimerTest, RealOneShotFiresAfterItsDelay) {
  Counter c;
  QOZHANDLE t = QOZCreateTimerEx("real");
  // Read before arming, so start + 20 is a true lower bound. There is no upper bound, since the
  // thread may be scheduled late.
  uint64_t start = QOZGetTickCount();
  QOZStartTimer(t, 20, Count, &c);
  while (c.fires.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(c.ticks[0], start + 20);
  QOZDeleteTimer(t);
}

}  // namespace
