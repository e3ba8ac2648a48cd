/*
 * Checks which log lines get written, how they are prefixed and cut, and which also go to the
 * hook. Sink, registered before each test, and Hook, installed by the test that needs it, copy
 * their lines into global lists under one mutex. The fixture empties both lists first and
 * afterwards removes the callbacks and sets the debug level to 2.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_sinkLines;
std::vector<std::string> g_hookLines;

void Sink(char* line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sinkLines.emplace_back(line);
}
void Hook(char* line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hookLines.emplace_back(line);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sinkLines.clear();
    g_hookLines.clear();
    QOZSetEngineCallBack(Sink);
    g_CallbackFunction = nullptr;
  }
  void TearDown() override {
    QOZSetEngineCallBack(nullptr);
    g_CallbackFunction = nullptr;
    QOZSetDebugLevel(2);
  }
};

TEST_F(LogTest, GatingByPriority) {
  struct Row {
    int priority;
    int level;
    bool written;
  };
  // A line is written when its level is not above the priority, so priority 0 silences level 1 and
  // up.
  const Row rows[] = {{0, 1, false}, {1, 1, true}, {2, 3, false}, {3, 3, true},
                      {4, 4, true},  {3, 4, false}, {4, 1, true}};
  for (const Row& r : rows) {
    g_sinkLines.clear();
    QOZSetDebugLevel(r.priority);
    VE_LOG(r.level, "x");
    EXPECT_EQ(g_sinkLines.size(), r.written ? 1u : 0u) << "priority " << r.priority << " level " << r.level;
  }
}

TEST_F(LogTest, PrefixIsFunctionAndLine) {
  QOZSetDebugLevel(4);
  // Must stay directly above the VE_LOG call, whose line number it predicts.
  const int line = __LINE__ + 1;
  VE_LOG(1, "value %d", 7);
  ASSERT_EQ(g_sinkLines.size(), 1u);
  EXPECT_EQ(g_sinkLines[0], std::string("TestBody[") + std::to_string(line) + "]value 7");
}

TEST_F(LogTest, LongLineIsCutAt512Bytes) {
  QOZSetDebugLevel(4);
  std::string big(600, 'a');
  VE_LOG(1, "%s", big.c_str());
  ASSERT_EQ(g_sinkLines.size(), 1u);
  // The 512 bytes include the terminating zero, and the prefix uses up part of the other 511.
  EXPECT_EQ(g_sinkLines[0].size(), 511u);
  EXPECT_EQ(g_sinkLines[0].back(), 'a');
}

TEST_F(LogTest, HookedLineWrittenAtPriorityZeroAndHandedToHook) {
  QOZSetDebugLevel(0);
  g_CallbackFunction = Hook;
  VE_LOG_HOOK("[F#]failed %s", "here");
  VE_LOG(1, "not written");
  ASSERT_EQ(g_sinkLines.size(), 1u);
  ASSERT_EQ(g_hookLines.size(), 1u);
  EXPECT_EQ(g_sinkLines[0], g_hookLines[0]);
  EXPECT_NE(g_hookLines[0].find("[F#]failed here"), std::string::npos);
}

TEST_F(LogTest, HookedLineWithoutHookStillWritten) {
  QOZSetDebugLevel(0);
  VE_LOG_HOOK("line");
  EXPECT_EQ(g_sinkLines.size(), 1u);
}

TEST_F(LogTest, TextIsNeverAFormat) {
  // Were this text used as a format, its specifiers would reach for arguments that were not
  // passed.
  QOZOemDebugPrintf2(1, "%s%s%n %d");
  ASSERT_EQ(g_sinkLines.size(), 1u);
  EXPECT_EQ(g_sinkLines[0], "%s%s%n %d");
  QOZOemDebugPrintf2(1, nullptr);
  EXPECT_EQ(g_sinkLines.size(), 1u);
}

TEST_F(LogTest, DebugLevelClamped) {
  QOZSetDebugLevel(9);
  EXPECT_EQ(GetDebugPriority(), 4);
  QOZSetDebugLevel(-3);
  EXPECT_EQ(GetDebugPriority(), 0);
}

}  // namespace
