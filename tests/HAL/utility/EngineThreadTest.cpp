#include "EngineThread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "VeTestSupport.h"
#include "qoz/QozTesting.h"

namespace {

int ThreadNice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

struct Seen {
  std::atomic<bool> done{false};
  std::atomic<int> nice{99};
  char name[32] = {};
};

void* Look(void* p) {
  auto* seen = static_cast<Seen*>(p);
  pthread_getname_np(pthread_self(), seen->name, sizeof seen->name);
  seen->nice = ThreadNice();
  seen->done = true;
  return p;
}

bool MayRaiseThreads() {
  bool allowed = false;
  std::thread([&] { allowed = setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10) == 0; }).join();
  return allowed;
}

TEST(EngineThreadTest, JoinableThreadRunsNamedAtItsPriority) {
  Seen seen;
  pthread_t thread;
  ASSERT_TRUE(StartEngineThread("DecOutThread with a long name", Look, &seen, 64, false, &thread));
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, &seen);
  EXPECT_EQ(std::string(seen.name), "DecOutThread wi");  // the kernel keeps 15 characters
  if (MayRaiseThreads()) {
    EXPECT_EQ(seen.nice.load(), -10);
  }
}

TEST(EngineThreadTest, RefusedPriorityStillRunsTheThreadAtTheDefault) {
  vetest::LogCapture capture;
  QOZTestRefuseThreadPriority(1);
  const int base = ThreadNice();
  Seen seen;
  ASSERT_TRUE(StartEngineThread("EncOutThread", Look, &seen, 64, true, nullptr));
  EXPECT_TRUE(vetest::Eventually([&] { return seen.done.load(); }));
  QOZTestRefuseThreadPriority(0);
  EXPECT_EQ(seen.nice.load(), base);
  EXPECT_EQ(std::string(seen.name), "EncOutThread");
  EXPECT_EQ(vetest::CountLines("refused"), 1);
}

TEST(EngineThreadTest, JoinableWithoutAPlaceForTheThreadIsRefused) {
  Seen seen;
  EXPECT_FALSE(StartEngineThread("x", Look, &seen, 0, false, nullptr));
  EXPECT_FALSE(StartEngineThread("x", nullptr, &seen, 0, true, nullptr));
}

}  // namespace
