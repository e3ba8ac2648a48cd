// Encoder set-up on the platform codecs: the configuration handed to the
// codec, per board and component kind; failures; the output thread's life;
// expected frame sizes; dumps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "EncoderTestSupport.h"
#include "media/AString.h"
#include "media/MediaCodecTesting.h"
#include "properties/PropertiesTesting.h"
#include "qoz/QozTesting.h"

namespace {

using android::media_testing::Call;
using enctest::CodecInfo;
using Peer = CMediaCodecEncoderTestPeer;
namespace mt = android::media_testing;

// Shared base for the set-up tests. They give the encoder a codec record through Init, then read
// back from the platform's configure log the message the codec was handed, so they check what
// reached the codec and not what the encoder believes it asked for.
class EncoderSetup : public enctest::CodecTest {
 protected:
  // Takes the newest log entry, so a test that runs Init twice sees the second configuration. With
  // nothing configured yet the result is null, which Int accepts but a direct call on the message
  // does not.
  static android::sp<android::AMessage> LastConfig() {
    std::vector<mt::Record> log = mt::ConfigureLog();
    return log.empty() ? nullptr : log.back().message;
  }
  // A null message and an absent key both come back as -999, a value no table here expects, so a
  // missing setting shows up as a failed comparison instead of a crash.
  static int32_t Int(const android::sp<android::AMessage>& m, const char* key, int32_t missing = -999) {
    int32_t v = missing;
    if (m) m->findInt32(key, &v);
    return v;
  }
};

TEST_F(EncoderSetup, ConfiguresTheCodecFromTheRecord) {
  CMediaCodecEncoder e;
  ASSERT_EQ(e.Init(CodecInfo(KMR_CODEC_H264, 320, 240, 15, 384000, 60, 1100, 77, 31)), 0);
  EXPECT_TRUE(e.IsEncoderReady());
  android::sp<android::AMessage> f = LastConfig();
  ASSERT_TRUE(f != nullptr);
  android::AString mime;
  ASSERT_TRUE(f->findString("mime", &mime));
  EXPECT_STREQ(mime.c_str(), "video/avc");
  EXPECT_EQ(Int(f, "width"), 320);
  EXPECT_EQ(Int(f, "height"), 240);
  EXPECT_EQ(Int(f, "encoder"), 1);
  EXPECT_EQ(Int(f, "color-format"), 21);
  EXPECT_EQ(Int(f, "stride"), 320);
  EXPECT_EQ(Int(f, "slice-height"), 240);
  EXPECT_EQ(Int(f, "bitrate"), 384000);
  EXPECT_EQ(Int(f, "frame-rate"), 15);
  // The record gives the GoP in frames and the codec takes seconds: 60 frames at 15 fps make 4.
  EXPECT_EQ(Int(f, "i-frame-interval"), 4);
  EXPECT_EQ(Int(f, "profile"), 2);
  EXPECT_EQ(Int(f, "level"), 0x200);
  EXPECT_EQ(Int(f, "VideoMinQP_I"), 2);
  EXPECT_EQ(Int(f, "VideoMaxQP_B"), 51);
  // The codec is given the record's spacing of 1100 times eight, so 8800.
  EXPECT_EQ(Int(f, "nResynchMarkerSpacing_size"), 1100 * 8);
  // GoP length less one second of frames: 60 - 15 = 45. ForcedIntraCountdown covers the limits.
  EXPECT_EQ(Peer::ForceCountdown(e), 45);
  EXPECT_EQ(e.DeInit(), 0);
  EXPECT_FALSE(e.IsEncoderReady());
  EXPECT_EQ(mt::LiveCodecs(), 0);
}

// The profile, level and constraint go into the codec record; the two Const fields are the values
// expected in the codec's configuration.
struct LevelCase {
  const char* label;
  int type, profile, level, constraint;
  int profileConst, levelConst;
};

// The constraint byte matters at AVC level 11: 0x10 turns it into level 1b (0x2), while 0xE0
// leaves it at 1.1 (0x4). An AVC profile outside the table, here 100, falls back to constant 1 and
// keeps its own level. For HEVC the high tier is the same level number plus 256: 93 + 256 = 349,
// which gives 0x200 instead of 0x100.
const LevelCase kLevelCases[] = {
    {"AvcBaseline", KMR_CODEC_H264, 66, 10, 0, 1, 0x1},
    {"AvcLevel11With1b", KMR_CODEC_H264, 66, 11, 0x10, 1, 0x2},
    {"AvcLevel11", KMR_CODEC_H264, 66, 11, 0xE0, 1, 0x4},
    {"AvcLevel22Default", KMR_CODEC_H264, 66, 22, 0, 1, 0x80},
    {"AvcLevel51", KMR_CODEC_H264, 88, 51, 0, 4, 0x8000},
    {"AvcUnknownProfile", KMR_CODEC_H264, 100, 30, 0, 1, 0x100},
    {"HevcMain31", KMR_CODEC_H265, 1, 93, 0, 1, 0x100},
    {"HevcHigh31", KMR_CODEC_H265, 1, 349, 0, 1, 0x200},
    {"HevcMain10Level1", KMR_CODEC_H265, 2, 30, 0, 2, 0x1},
    {"H263", KMR_CODEC_H263, 0, 0, 0, 1, 1},
};

class EncoderProfileLevel : public EncoderSetup, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(EncoderProfileLevel, GivesThePlatformConstants) {
  const LevelCase& c = GetParam();
  CMediaCodecEncoder e;
  // The result of Init is not checked here. If no configuration reached the codec, both
  // comparisons below fail on -999.
  e.Init(CodecInfo(c.type, 176, 144, 15, 256000, 15, 0, c.profile, c.level, c.constraint));
  android::sp<android::AMessage> f = LastConfig();
  EXPECT_EQ(Int(f, "profile"), c.profileConst);
  EXPECT_EQ(Int(f, "level"), c.levelConst);
}

INSTANTIATE_TEST_SUITE_P(Tables, EncoderProfileLevel, ::testing::ValuesIn(kLevelCases),
                         [](const auto& info) { return std::string(info.param.label); });

struct RateCase {
  const char* label;
  const char* hardware;  // "ro.boot.hardware"; null: the default board 15
  const char* prefix;
  int gopLen;  // at 15 fps
  const char* key;
  int value;  // -1: the string "ims/encoder/setcbrvt"
  // Whether SetFps and SetBps are accepted on the running encoder: they return 0 if so and 1 if
  // not.
  bool dynamic;
};

// Board, component prefix and GoP length together choose the key and its value. The GoP is what
// separates the two qcom groups: at 15 frames (one second) the rate is fixed for the session,
// while at 60 frames the same board takes changes again. On the default board the prefix decides
// the key, and both OMX. rows give the same result whatever the GoP.
const RateCase kRateCases[] = {
    {"OwnOmxOneSecond", nullptr, "OMX.", 15, "bitrate-mode", 0x7F000001, true},
    {"OwnC2OneSecond", nullptr, "c2.", 15, "vendor.nvl-enc-output.vt-call.value", 1, true},
    {"OwnOmxLong", nullptr, "OMX.", 60, "bitrate-mode", 0x7F000001, true},
    {"QcomOmxOneSecond", "qcom", "OMX.", 15, "user-meta-data-string", -1, false},
    {"QcomC2OneSecond", "qcom", "c2.", 15, "bitrate-mode", 2, false},
    {"QcomOmxLong", "qcom", "OMX.", 60, "bitrate-mode", 0x7F000001, true},
    {"QcomC2Long", "qcom", "c2.", 60, "bitrate-mode", 2, true},
    {"MediatekOneSecond", "mt6789", "c2.", 15, "bitrate-mode", 2, true},
    {"UnisocLong", "ums512", "OMX.", 60, "bitrate-mode", 2, true},
};

class EncoderRateMode : public EncoderSetup, public ::testing::WithParamInterface<RateCase> {};

TEST_P(EncoderRateMode, FollowsBoardComponentAndGop) {
  const RateCase& c = GetParam();
  // Board and prefix have to be in place before Init, because the configuration checked below is
  // built during that call.
  if (c.hardware) properties_testing::Set("ro.boot.hardware", c.hardware);
  mt::SetComponentPrefix(c.prefix);
  CMediaCodecEncoder e;
  ASSERT_EQ(e.Init(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, c.gopLen)), 0);
  android::sp<android::AMessage> f = LastConfig();
  if (c.value == -1) {
    android::AString text;
    ASSERT_TRUE(f->findString(c.key, &text));
    EXPECT_STREQ(text.c_str(), "ims/encoder/setcbrvt");
  } else {
    EXPECT_EQ(Int(f, c.key), c.value);
  }
  EXPECT_EQ(e.SetFps(10), c.dynamic ? 0 : 1);
  EXPECT_EQ(e.SetBps(200000), c.dynamic ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Boards, EncoderRateMode, ::testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.label); });

// One encoder object serves both halves, with DeInit between them because a running encoder
// refuses a second Init. The same board, GoP and bit rate are used, so the codec type alone
// accounts for the difference.
TEST_F(EncoderSetup, H263SkipsTheRateModeAndH263PlusRunsIt) {
  CMediaCodecEncoder e;
  ASSERT_EQ(e.Init(CodecInfo(KMR_CODEC_H263, 176, 144, 15, 256000, 60)), 0);
  EXPECT_FALSE(LastConfig()->contains("bitrate-mode"));
  EXPECT_FALSE(LastConfig()->contains("vendor.nvl-enc-output.vt-call.value"));
  e.DeInit();
  ASSERT_EQ(e.Init(CodecInfo(KMR_CODEC_H263PLUS, 176, 144, 15, 256000, 60)), 0);
  EXPECT_EQ(Int(LastConfig(), "vendor.nvl-enc-output.vt-call.value"), 1);
}

// Both keys the default board can use are checked, since which of them would appear depends on the
// component prefix.
TEST_F(EncoderSetup, SoftPhoneSetsNoRateMode) {
  properties_testing::Set("OpxFeature_IMS_ConfigMdmnType", "Softphone");
  CMediaCodecEncoder e;
  ASSERT_EQ(e.Init(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 60)), 0);
  EXPECT_FALSE(LastConfig()->contains("bitrate-mode"));
  EXPECT_FALSE(LastConfig()->contains("vendor.nvl-enc-output.vt-call.value"));
}

// The second Init asks for another picture size. A single entry in the configure log shows that it
// was turned away before any codec was configured, and the one live codec is still the first.
TEST_F(EncoderSetup, SecondInitIsRefusedAndLeavesTheCodecRunning) {
  enctest::LogCapture log;
  CMediaCodecEncoder e;
  ASSERT_EQ(e.Init(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 15)), 0);
  EXPECT_EQ(e.Init(CodecInfo(KMR_CODEC_H264, 320, 240, 15, 256000, 15)), 1);
  EXPECT_TRUE(log.Has(
      "[F#]In Encoder Init, this function can not be called after encoder initialization."));
  EXPECT_EQ(mt::LiveCodecs(), 1);
  EXPECT_EQ(mt::ConfigureLog().size(), 1u);
  EXPECT_TRUE(e.IsEncoderReady());
}

// Pairs the platform call made to fail with the log line Init must write for it, so each case also
// proves that Init stopped at the intended step.
struct FailCase {
  const char* label;
  Call call;
  const char* line;
};

const FailCase kFailCases[] = {
    {"Configure", Call::kConfigure, "[F#]In Encoder Init, configure failed!!"},
    {"Start", Call::kStart, "[F#]In Encoder Init, Start Failed"},
    {"InputBuffers", Call::kGetInputBuffers, "[F#]In Encoder Init, getInputBuffers Failed"},
    {"OutputBuffers", Call::kGetOutputBuffers, "[F#]In Encoder Init, getOutputBuffers Failed"},
    {"Create", Call::kCreate, "[F#]In Encoder Init, no encoder for video/avc"},
};

class EncoderInitFailure : public EncoderSetup, public ::testing::WithParamInterface<FailCase> {};

// The failure is armed for one call only. The first Init therefore fails and must leave no live
// codec, DeInit finds nothing to end and returns 1, and the last Init succeeds on the same object,
// which shows that no state was left behind.
TEST_P(EncoderInitFailure, ReleasesTheCodecAndStaysIdle) {
  const FailCase& c = GetParam();
  enctest::LogCapture log;
  mt::FailNext(c.call, android::UNKNOWN_ERROR);
  CMediaCodecEncoder e;
  EXPECT_EQ(e.Init(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 15)), 1);
  EXPECT_TRUE(log.Has(c.line));
  EXPECT_FALSE(e.IsEncoderReady());
  EXPECT_EQ(mt::LiveCodecs(), 0);
  EXPECT_EQ(e.DeInit(), 1);
  EXPECT_EQ(e.Init(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 15)), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, EncoderInitFailure, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Two different refusals: a codec type the encoder does not know, and a known type for which the
// platform has no encoder component.
TEST_F(EncoderSetup, UnsupportedCodecAndMissingEncoderAreRefused) {
  enctest::LogCapture log;
  CMediaCodecEncoder e;
  EXPECT_EQ(e.Init(CodecInfo(50, 176, 144, 15, 256000, 15)), 1);
  EXPECT_TRUE(log.Has("[F#]In Encoder Init, Unsupported Codec : 50"));
  mt::SetComponentPresent("video/hevc", true, false);
  EXPECT_EQ(e.Init(CodecInfo(KMR_CODEC_H265, 176, 144, 15, 256000, 15)), 1);
  EXPECT_FALSE(e.IsEncoderReady());
}

// DeInit waits for the output thread through its end event: without one
// the thread could not be waited for, so it is never started.
TEST_F(EncoderSetup, WithoutItsEndEventInitIsRefusedAndNoThreadRuns) {
  // The capture is declared outside the inner block so that it still collects lines while the
  // encoder is destroyed.
  enctest::LogCapture log;
  {
    CMediaCodecEncoder e;
    QOZTestFailEventCreations("MediaCodecEncoder", 1);
    EXPECT_EQ(e.Init(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 15)), 1);
    // Clears the failure, so that the second Init below can create its event.
    QOZTestFailEventCreations(nullptr, 0);
    EXPECT_TRUE(log.Has("[F#]In Encoder Init, end event not created"));
    EXPECT_FALSE(e.IsEncoderReady());
    EXPECT_EQ(mt::LiveCodecs(), 0);
    EXPECT_EQ(e.DeInit(), 1);
    // The next Init has its event again and runs.
    ASSERT_EQ(e.Init(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 15)), 0);
    EXPECT_EQ(e.DeInit(), 0);
  }
  EXPECT_EQ(log.Count("Set End event"), 1) << "only the thread of the second Init ran";
}

TEST_F(EncoderSetup, DeInitEndsTheOutputThreadEveryTime) {
  enctest::LogCapture log;
  CMediaCodecEncoder e;
  // Init straight followed by DeInit: the thread may not have run yet, and
  // DeInit must still wait for it before it frees what the thread uses.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(e.Init(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 15)), 0);
    ASSERT_EQ(e.DeInit(), 0);
    // Counted straight after DeInit returns. The output thread writes this line as it ends, so a
    // DeInit that did not wait could leave the count one short.
    EXPECT_EQ(log.Count("Set End event"), i + 1);
  }
  EXPECT_TRUE(log.Has("[S#] EFPS:0, EBPS:0"));
  EXPECT_EQ(e.DeInit(), 1);
  EXPECT_TRUE(log.Has("In Encoder DeInit, this function can be called after encoder initialization."));
}

// There is no DeInit call here: leaving the block has to release the codec through the destructor
// alone.
TEST_F(EncoderSetup, DestructionStopsARunningEncoder) {
  {
    CMediaCodecEncoder e;
    ASSERT_EQ(e.Init(CodecInfo(KMR_CODEC_H265, 176, 144, 15, 256000, 15)), 0);
  }
  EXPECT_EQ(mt::LiveCodecs(), 0);
}

// The rows follow GoP length minus frame rate, held between 0 and, at 15 fps, 45. So 20 - 15 gives
// 5, 150 - 15 = 135 is cut to 45, and 10 - 30 becomes 0.
TEST_F(EncoderSetup, ForcedIntraCountdown) {
  struct {
    int fps, gop, countdown;
  } cases[] = {{15, 15, 0}, {15, 60, 45}, {15, 150, 45}, {15, 20, 5}, {30, 10, 0}};
  for (const auto& c : cases) {
    CMediaCodecEncoder e;
    ASSERT_EQ(e.Init(CodecInfo(KMR_CODEC_H264, 176, 144, c.fps, 256000, c.gop)), 0);
    EXPECT_EQ(Peer::ForceCountdown(e), c.countdown) << c.fps << "/" << c.gop;
  }
}

TEST_F(EncoderSetup, ExpectedFrameSizes) {
  // b = 384000, f = 15: base = ((b x 8) / 15) >> 3 = 25600; P =
  // ((((b x 13 x 4) / 14) / 15) >> 3) x 5 >> 2 = 14856.
  const struct {
    int bitrate;
    uint32_t fps;
    int level;
    uint32_t i, p;
  } table[] = {
      {384000, 15, 2, 32000, 14856}, {384000, 15, 3, 20480, 14856}, {384000, 15, 4, 15360, 14856},
      {384000, 15, 5, 10880, 14856}, {384000, 1, 2, 480000, 0},     {384000, 0, 2, 0, 0},
  };
  for (const auto& c : table) {
    CMediaCodecEncoder e;
    // The inputs are set directly, so the sums are checked without Init or a codec.
    Peer::SetRateInputs(e, c.bitrate, c.fps, c.level);
    EXPECT_EQ(e.SetExpectedBits(), 0);
    EXPECT_EQ(Peer::ExpectedI(e), c.i) << c.fps << " " << c.level;
    EXPECT_EQ(Peer::ExpectedP(e), c.p) << c.fps << " " << c.level;
  }
}

// Points the storage root at a temporary directory for the length of one test. The variable is
// removed in TearDown, before the directory member is destroyed, so later tests do not inherit a
// path that is gone.
class EncoderDump : public EncoderSetup {
 protected:
  void SetUp() override {
    EncoderSetup::SetUp();
    setenv("VE_STORAGE_ROOT", m_dir.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VE_STORAGE_ROOT");
    EncoderSetup::TearDown();
  }
  int DumpFiles() { return enctest::CountFiles(m_dir.path() + "/ims_videoengine_dump"); }
  enctest::TempDir m_dir;
};

TEST_F(EncoderDump, OffByDefault) {
  CMediaCodecEncoder e;
  ASSERT_EQ(e.Init(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 15)), 0);
  e.DeInit();
  EXPECT_EQ(DumpFiles(), 0);
}

TEST_F(EncoderDump, SwitchBitWritesInputAndOutput) {
  // 16 is a single set bit, 1 << 4; that one switch turns on both the input and the output dump.
  properties_testing::Set("nvl.ims.videoengine.dumps", "16");
  enctest::FakeSendData send(KMR_CODEC_H264);
  CMediaCodecEncoder e;
  e.setFpSendData(&send);
  ASSERT_EQ(e.Init(CodecInfo(KMR_CODEC_H264, 176, 144, 30, 256000, 30)), 0);
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> picture = mediatest::MovingPicture(176, 144, i);
    e.EncodeFrame({1000 + i * 33, picture.data(), static_cast<uint32_t>(picture.size()), 0}, nullptr, 0);
  }
  // Output is produced on the encoder's own thread, so the test waits for all three frames to
  // leave before DeInit stops it.
  ASSERT_TRUE(enctest::WaitUntil([&] { return send.FramesSent() >= 3; }));
  e.DeInit();
  // One file for the input side and one for the output side, however many pictures went through.
  EXPECT_EQ(DumpFiles(), 2);
}

}  // namespace
