#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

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
  auto* a = new Arg();
  QOZHANDLE t = QOZCreateTaskEx("stuck", Entry, a, 0, 0, 128, 1, __FILE__, __LINE__);
  EXPECT_EQ(QOZDeleteTask(t), 0);
  a->release = true;  // the thread was not killed: it still finishes its work
  while (a->value.load() != 42) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  delete a;
}

TEST(TaskTest, NullEntryFails) {
  EXPECT_EQ(QOZCreateTaskEx("x", nullptr, nullptr, 0, 0, 128, 1, __FILE__, __LINE__), QOZ_INVALID_HANDLE);
}

}  // namespace
