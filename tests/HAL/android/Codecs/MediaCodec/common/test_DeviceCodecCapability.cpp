// The device encoder list the client reads through the engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CEncoder.h"
#include "media/MediaCodecTesting.h"
#include "qoz/qoz.h"

namespace {

// Global because the engine callback is a plain function without a context argument. Sink copies
// each line, so the engine's buffer is not kept.
std::vector<std::string> g_lines;
void Sink(char* line) { g_lines.push_back(line); }

struct CapabilityCase {
  const char* label;
  bool hevc, avc, h263;
  int size;
  const char* text;
  int result;
  int insufficient;  // "Insufficient array length" lines
};

// The text needs 4 characters per name, a comma between names and the terminator: 4 + 1 = 5, 9 + 1
// = 10, 14 + 1 = 15. A name that does not fit is left out whole and gives one log line, so size 9
// holds H265 and reports two. The result is 1 exactly when the list stays empty.
const CapabilityCase kCases[] = {
    {"AllIn64", true, true, true, 64, "H265,H264,H263", 0, 0},
    {"AllIn15", true, true, true, 15, "H265,H264,H263", 0, 0},
    {"AllIn14", true, true, true, 14, "H265,H264", 0, 1},
    {"AllIn10", true, true, true, 10, "H265,H264", 0, 1},
    {"AllIn9", true, true, true, 9, "H265", 0, 2},
    {"AllIn5", true, true, true, 5, "H265", 0, 2},
    {"AllIn4", true, true, true, 4, "", 1, 3},
    {"AvcAndH263", false, true, true, 64, "H264,H263", 0, 0},
    {"AvcAndH263In9", false, true, true, 9, "H264", 0, 1},
    {"None", false, false, false, 64, "", 1, 0},
};

class DeviceCodecCapability : public ::testing::TestWithParam<CapabilityCase> {
 protected:
  void SetUp() override {
    android::media_testing::Reset();
    g_lines.clear();
    QOZSetDebugLevel(4);
    // Attached last, on an empty log, so the counts cover this case alone.
    QOZSetEngineCallBack(Sink);
  }
  void TearDown() override {
    // Detached so that later tests do not add to g_lines.
    QOZSetEngineCallBack(nullptr);
    android::media_testing::Reset();
  }
};

TEST_P(DeviceCodecCapability, ListsThePresentEncodersThatFit) {
  const CapabilityCase& c = GetParam();
  android::media_testing::SetComponentPresent("video/hevc", true, c.hevc);
  android::media_testing::SetComponentPresent("video/avc", true, c.avc);
  android::media_testing::SetComponentPresent("video/3gpp", true, c.h263);
  std::vector<char> buffer(c.size + 8, 'x');  // guard bytes after the given size
  EXPECT_EQ(CEncoder::getDeviceCodecCapability(buffer.data(), c.size), c.result);
  EXPECT_STREQ(buffer.data(), c.text);
  for (size_t i = c.size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 'x');
  int insufficient = 0;
  bool summary = false;
  for (const std::string& l : g_lines) {
    if (l.find("Insufficient array length") != std::string::npos) ++insufficient;
    // The summary line must quote the final text, also when it is empty.
    if (l.find(std::string("Codec support (") + c.text + ")") != std::string::npos) summary = true;
  }
  EXPECT_EQ(insufficient, c.insufficient);
  EXPECT_TRUE(summary);
}

INSTANTIATE_TEST_SUITE_P(Registry, DeviceCodecCapability, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CapabilityCase>& i) { return i.param.label; });

TEST(DeviceCodecCapabilityArguments, NullBufferAndNoRoomAreRefusedUntouched) {
  EXPECT_EQ(CEncoder::getDeviceCodecCapability(nullptr, 64), 1);
  char one = 'x';
  EXPECT_EQ(CEncoder::getDeviceCodecCapability(&one, 0), 1);
  EXPECT_EQ(one, 'x');
  EXPECT_EQ(CEncoder::getDeviceCodecCapability(&one, -5), 1);
  EXPECT_EQ(one, 'x');
  // One byte has room for the terminator only: the text becomes empty, and the result is still 1
  // for an empty list.
  EXPECT_EQ(CEncoder::getDeviceCodecCapability(&one, 1), 1);
  EXPECT_EQ(one, '\0');
}

}  // namespace
