/*
 * Starts threads through StartEngineThread that run Look, which records the name and nice value
 * the thread sees for itself in a shared Seen. The joinable case reads it after pthread_join, the
 * detached one after polling done.
 */
#include "EngineThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ThreadPriority.h"
#include "VeTestSupport.h"
#include "qoz/QozTesting.h"

namespace {

struct Seen {
  std::atomic<bool> done{false};
  std::atomic<int> nice{99};
  char name[32] = {};
};

// done is stored last: that atomic store publishes the plain name array to a thread that has seen
// it true. Returning p lets the join check the result.
void* Look(void* p) {
  auto* seen = static_cast<Seen*>(p);
  pthread_getname_np(pthread_self(), seen->name, sizeof seen->name);
  seen->nice = vetest::ThreadNice();
  seen->done = true;
  return p;
}

TEST(EngineThreadTest, JoinableThreadRunsNamedAtItsPriority) {
  Seen seen;
  pthread_t thread;
  ASSERT_TRUE(StartEngineThread("DecOutThread with a long name", Look, &seen, 64, false, &thread));
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, &seen);
  EXPECT_EQ(std::string(seen.name), "DecOutThread wi");  // the kernel keeps 15 characters
  // Raising priority needs a privilege, so the value is checked only where the process has it.
  if (vetest::MayRaiseThreads()) {
    EXPECT_EQ(seen.nice.load(), -10);
  }
}

TEST(EngineThreadTest, RefusedPriorityStillRunsTheThreadAtTheDefault) {
  vetest::LogCapture capture;
  QOZTestRefuseThreadPriority(1);
  const int base = vetest::ThreadNice();
  Seen seen;
  ASSERT_TRUE(StartEngineThread("EncOutThread", Look, &seen, 64, true, nullptr));
  EXPECT_TRUE(vetest::Eventually([&] { return seen.done.load(); }));
  // The refusal is lifted only once the thread has reported, so it covers the whole start.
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
