/*
 * Checks tasks made through QOZCreateTaskEx: argument and name, handle life, deletion while
 * running, and priority turned into a nice value. Entry waits on a flag in its argument, so a test
 * decides when the task ends and can look at it while it surely runs. Deleting a task gives up the
 * handle but does not stop the thread, so an argument must outlive the thread, not the handle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ThreadPriority.h"
#include "VeTestSupport.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace {

struct Arg {
  std::atomic<int> value{0};
  std::atomic<bool> release{false};
  char threadName[32] = {};
};

int Entry(void* p) {
  auto* a = static_cast<Arg*>(p);
  pthread_getname_np(pthread_self(), a->threadName, sizeof a->threadName);
  while (!a->release.load()) std::this_thread::yield();
  // The last touch of the argument: whoever reads 42 also finds threadName filled in.
  a->value = 42;
  return 0;
}

TEST(TaskTest, RunsWithItsArgumentAndKeepsItsFullName) {
  Arg a;
  QOZHANDLE t = QOZCreateTaskEx("LocalSender Thread", Entry, &a, 0, 0, 128, 1, __FILE__, __LINE__);
  ASSERT_NE(t, QOZ_INVALID_HANDLE);
  ASSERT_NE(t, 0);
  EXPECT_EQ(QOZResumeTask(t), 0);  // harmless on a running task
  EXPECT_STREQ(QOZGetTaskName(t), "LocalSender Thread");
  EXPECT_EQ(QOZIsTaskRunning(t), 1);
  a.release = true;
  while (QOZIsTaskRunning(t) == 1) std::this_thread::yield();
  EXPECT_EQ(a.value.load(), 42);
  EXPECT_EQ(std::string(a.threadName), "LocalSender Thr");  // kernel keeps 15 characters
  EXPECT_EQ(QOZDeleteTask(t), 0);
  EXPECT_EQ(QOZDeleteTask(t), -1);
  EXPECT_EQ(QOZGetTaskName(t), nullptr);
}

TEST(TaskTest, DeletingARunningTaskLeavesItRunning) {
  // On the heap because the thread outlives its handle; it is freed only after value reads 42.
  auto* a = new Arg();
  QOZHANDLE t = QOZCreateTaskEx("stuck", Entry, a, 0, 0, 128, 1, __FILE__, __LINE__);
  EXPECT_EQ(QOZDeleteTask(t), 0);
  a->release = true;  // the thread was not killed: it still finishes its work
  while (a->value.load() != 42) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  delete a;
}

struct NiceProbe {
  // 99 lies outside the range of nice values, so an unwritten probe cannot match an expected
  // result.
  std::atomic<bool> done{false};
  std::atomic<int> nice{99};
};

int ReadNice(void* p) {
  auto* probe = static_cast<NiceProbe*>(p);
  probe->nice = vetest::ThreadNice();
  probe->done = true;
  return 0;
}

// The nice value a task created with priority runs at.
int TaskNice(int priority) {
  NiceProbe probe;
  QOZHANDLE t = QOZCreateTaskEx("nice probe", ReadNice, &probe, 0, 0, priority, 0, __FILE__, __LINE__);
  EXPECT_NE(t, QOZ_INVALID_HANDLE);
  // A failed expectation does not return, so the loop below still keeps the probe on this stack
  // until the task has ended.
  EXPECT_TRUE(vetest::Eventually([&] { return probe.done.load(); }));
  while (QOZIsTaskRunning(t) == 1) std::this_thread::yield();
  QOZDeleteTask(t);
  return probe.nice.load();
}

TEST(TaskTest, PriorityBecomesANiceValueWhereTheSystemPermits) {
  const int base = vetest::ThreadNice();
  EXPECT_EQ(TaskNice(128), base);  // the normal priority leaves the default
  // 0 leaves the default like 128, although 1 is the strongest raise tested here.
  EXPECT_EQ(TaskNice(0), base);
  if (!vetest::MayRaiseThreads()) GTEST_SKIP() << "this process may not raise a thread's priority";
  EXPECT_EQ(TaskNice(64), -10);
  EXPECT_EQ(TaskNice(1), -19);
}

TEST(TaskTest, RefusedPriorityRunsTheTaskAtTheDefaultAndIsLoggedOnce) {
  vetest::LogCapture capture;
  QOZTestRefuseThreadPriority(1);
  const int base = vetest::ThreadNice();
  EXPECT_EQ(TaskNice(64), base);
  EXPECT_EQ(TaskNice(64), base);
  EXPECT_EQ(QOZSetThreadPriority(64), -1);
  EXPECT_EQ(QOZSetThreadPriority(128), 0);  // nothing to raise, nothing refused
  QOZTestRefuseThreadPriority(0);
  // Two tasks and one direct call were refused at 64, yet one line is logged.
  EXPECT_EQ(vetest::CountLines("scheduling priority 64 (nice -10) refused"), 1);
}

TEST(TaskTest, NullEntryFails) {
  EXPECT_EQ(QOZCreateTaskEx("x", nullptr, nullptr, 0, 0, 128, 1, __FILE__, __LINE__), QOZ_INVALID_HANDLE);
}

}  // namespace
