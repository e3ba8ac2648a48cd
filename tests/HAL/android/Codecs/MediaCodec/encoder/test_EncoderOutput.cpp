// The output side's guards: the huge-frame rule, the 2-second output-rate
// window and the send-rate guard, on explicit platform ticks.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "EncoderTestSupport.h"
#include "VeTestSupport.h"
#include "media/MediaCodecTesting.h"
#include "qoz/QozTesting.h"

namespace {

using enctest::FakeSendData;
using Peer = CMediaCodecEncoderTestPeer;

struct HugeCase {
  const char* label;
  int expected;
  uint32_t size;
  bool allowIncrease;
  int skip, factor;  // 7 and 9: left as they were
};

const HugeCase kHugeCases[] = {
    {"QuarterPlusAllowed", 40000, 12000, true, 0, 1},
    {"QuarterPlusNotAllowed", 40000, 12000, false, 7, 9},
    {"ExactlyQuarter", 40000, 10000, true, 7, 9},
    {"ExactlyHalfIsNotHuge", 40000, 20000, true, 0, 1},
    {"HalfPlusOne", 40000, 20001, true, 1, 2},
    {"TwentyOneKb", 40000, 21000, true, 1, 2},
    {"ThirtyFiveKb", 40000, 35000, true, 2, 3},
    {"SeventyKbCapped", 40000, 70000, true, 2, 3},
    {"TinyExpected", 3, 2, true, -1, 0},
};

class EncoderHugeFrame : public ::testing::TestWithParam<HugeCase> {};

TEST_P(EncoderHugeFrame, SkipAndStretch) {
  const HugeCase& c = GetParam();
  CMediaCodecEncoder e;
  Peer::SetSkipCount(e, 7);
  Peer::SetSendTimeFactor(e, 9);
  Peer::SetAllowIncrease(e, c.allowIncrease);
  Peer::ApplyHugeFrameRule(e, c.expected, c.size);
  EXPECT_EQ(Peer::SkipCount(e), c.skip);
  EXPECT_EQ(Peer::SendTimeFactor(e), c.factor);
}

INSTANTIATE_TEST_SUITE_P(Rule, EncoderHugeFrame, ::testing::ValuesIn(kHugeCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(EncoderFrameTags, OutputTakesItsPicturesTagsAndDroppedOnesGoWithIt) {
  CMediaCodecEncoder e;
  Peer::AddTags(e, 0, 1, 1000);
  Peer::AddTags(e, 66000, 2, 1066);  // a picture the codec will drop
  Peer::AddTags(e, 132000, 3, 1132);
  Peer::TakeTags(e, 0);
  EXPECT_EQ(Peer::OutputCvo(e), 1);
  EXPECT_EQ(Peer::OutputCaptureTime(e), 1000);
  Peer::TakeTags(e, 132000);
  EXPECT_EQ(Peer::OutputCvo(e), 3);
  EXPECT_EQ(Peer::OutputCaptureTime(e), 1132);
  EXPECT_EQ(Peer::PendingTags(e), 0u);
  Peer::TakeTags(e, 198000);  // no entry: the previous frame's tags stay
  EXPECT_EQ(Peer::OutputCvo(e), 3);
  EXPECT_EQ(Peer::OutputCaptureTime(e), 1132);
}

class EncoderRateWindow : public ::testing::Test {
 protected:
  EncoderRateWindow() : m_send(KMR_CODEC_H264, false) { m_encoder.setFpSendData(&m_send); }
  FakeSendData m_send;
  CMediaCodecEncoder m_encoder;
};

TEST_F(EncoderRateWindow, EntriesAgeOutAfterTwoSeconds) {
  EXPECT_EQ(Peer::CalculateRate(m_encoder, 1000, 100), 0);
  EXPECT_EQ(m_send.rate.load(), 400u);
  Peer::CalculateRate(m_encoder, 3000, 1);  // the first entry is exactly 2000 ms old: kept
  EXPECT_EQ(m_send.rate.load(), 404u);
  Peer::CalculateRate(m_encoder, 3001, 1);  // now 2001 ms old: removed
  EXPECT_EQ(m_send.rate.load(), 8u);
}

TEST_F(EncoderRateWindow, NoTransportNoWindow) {
  m_send.transport = false;
  EXPECT_EQ(Peer::CalculateRate(m_encoder, 1000, 100), 1);
  EXPECT_EQ(m_send.rate.load(), 0u);
  CMediaCodecEncoder alone;
  EXPECT_EQ(Peer::CalculateRate(alone, 1000, 100), 1);
}

TEST_F(EncoderRateWindow, FirstFrameNeverDrivesTheRateBelowZero) {
  // The first frame since Init resets the stored rate; when it ages out it
  // must not be taken off a total that never held it.
  Peer::CheckSendRate(m_encoder, 1000, 50000);
  EXPECT_EQ(m_send.rate.load(), 0u);
  Peer::CheckSendRate(m_encoder, 3500, 10);
  EXPECT_EQ(m_send.rate.load(), 40u);
}

class EncoderSendRateGuard : public EncoderRateWindow {
 protected:
  void SetUp() override {
    m_send.maxKbps = 384;
    Peer::SetSentBitrate(m_encoder, 300000);
    Peer::CheckSendRate(m_encoder, 1000, 10);  // first frame: starts the period
  }
  bool Fired() {
    const bool fired = Peer::SkipCount(m_encoder) == 1 && Peer::SendTimeFactor(m_encoder) == 2;
    Peer::SetSkipCount(m_encoder, 0);
    Peer::SetSendTimeFactor(m_encoder, 0);
    return fired;
  }
};

// Cap: the larger of 384 kbps and 300 kbit/s, plus 10 %: 422400 bit/s.
TEST_F(EncoderSendRateGuard, FiresAboveTheCapOnceThePeriodHasPassed) {
  Peer::CheckSendRate(m_encoder, 1100, 100000);  // 400000 bit/s, but within 300 ms
  EXPECT_FALSE(Fired());
  Peer::CheckSendRate(m_encoder, 1301, 1000);  // 404000: below the cap
  EXPECT_FALSE(Fired());
  Peer::CheckSendRate(m_encoder, 1302, 4601);  // 422404: above
  EXPECT_TRUE(Fired());
  Peer::CheckSendRate(m_encoder, 1500, 100000);  // within 300 ms of firing
  EXPECT_FALSE(Fired());
  Peer::CheckSendRate(m_encoder, 1603, 10);
  EXPECT_TRUE(Fired());
}

TEST_F(EncoderSendRateGuard, UsesTheCodecRateWhenItIsHigher) {
  Peer::SetSentBitrate(m_encoder, 500000);  // cap 550000
  Peer::CheckSendRate(m_encoder, 1400, 130000);  // 520000
  EXPECT_FALSE(Fired());
  Peer::CheckSendRate(m_encoder, 1401, 8000);  // 552000
  EXPECT_TRUE(Fired());
}

TEST_F(EncoderSendRateGuard, NotWhileASkipIsPending) {
  Peer::SetSkipCount(m_encoder, -1);
  Peer::CheckSendRate(m_encoder, 1400, 200000);
  EXPECT_EQ(Peer::SkipCount(m_encoder), -1);
  Peer::SetSkipCount(m_encoder, 2);
  Peer::CheckSendRate(m_encoder, 1401, 200000);
  EXPECT_EQ(Peer::SkipCount(m_encoder), 2);
}

TEST_F(EncoderSendRateGuard, NeverWithoutAMaximum) {
  m_send.maxKbps = 0;
  Peer::CheckSendRate(m_encoder, 1400, 1000000);
  EXPECT_FALSE(Fired());
}

// One frame per frame interval: after a frame is sent the thread sleeps the
// interval less the time the sending took and a 10 % slack (100 - 0 - 10 ms
// at 10 fps), on the platform clock.
TEST(EncoderOutputPacing, OneFramePerIntervalOnThePlatformClock) {
  android::media_testing::Reset();
  FakeSendData send(KMR_CODEC_H264);
  std::map<uint64_t, uint64_t> firstTick;  // capture time -> tick of its first payload
  {
    enctest::ClockDriver clock(50000);
    CMediaCodecEncoder encoder;
    encoder.setFpSendData(&send);
    ASSERT_EQ(encoder.Init(enctest::CodecInfo(KMR_CODEC_H264, 176, 144, 10, 256000, 10)), 0);
    int accepted = 0;
    for (int i = 0; i < 6; ++i) {
      std::vector<uint8_t> p = mediatest::MovingPicture(176, 144, i);
      accepted += encoder.EncodeFrame({1000 + i * 100, p.data(), static_cast<uint32_t>(p.size()), 0},
                                      nullptr, 0) == 0;
    }
    ASSERT_GE(accepted, 3);
    ASSERT_TRUE(enctest::WaitUntil([&] { return send.FramesSent() >= static_cast<size_t>(accepted); }));
    encoder.DeInit();
  }
  for (const enctest::Payload& p : send.Payloads()) firstTick.emplace(p.captureMs, p.sentTick);
  ASSERT_GE(firstTick.size(), 3u);
  // The clock may step once between the thread's reading of it and the
  // packetiser's, on either frame: a gap is 90 ms give or take that step.
  uint64_t shortest = UINT64_MAX;
  for (auto it = std::next(firstTick.begin()); it != firstTick.end(); ++it) {
    const uint64_t gap = it->second - std::prev(it)->second;
    EXPECT_GE(gap, 89u);
    shortest = std::min(shortest, gap);
  }
  EXPECT_LE(shortest, 91u);
}

// The output thread waits for the codec's output instead of polling it on a
// timer: once its frame interval is over, the next encoded frame leaves as
// soon as the codec gives it, while the clock stands still.
TEST(EncoderOutputPacing, AFrameLeavesAsSoonAsTheCodecGivesIt) {
  android::media_testing::Reset();
  FakeSendData send(KMR_CODEC_H264);
  QOZVirtualClockEnable(50000);
  CMediaCodecEncoder encoder;
  encoder.setFpSendData(&send);
  ASSERT_EQ(encoder.Init(enctest::CodecInfo(KMR_CODEC_H264, 176, 144, 10, 256000, 10)), 0);
  std::vector<uint8_t> p = mediatest::MovingPicture(176, 144, 0);
  ASSERT_EQ(encoder.EncodeFrame({1000, p.data(), static_cast<uint32_t>(p.size()), 0}, nullptr, 0), 0);
  // The parameter sets come first and are followed by a 1 ms sleep.
  for (int ms = 0; ms < 100 && send.FramesSent() < 1; ++ms) {
    ASSERT_TRUE(vetest::WaitForClockWaiters(1));
    ASSERT_TRUE(vetest::StepVirtualClock(1));
  }
  ASSERT_EQ(send.FramesSent(), 1u);
  // The frame interval (100 ms at 10 fps) runs out; nothing is encoded yet.
  ASSERT_TRUE(vetest::WaitForClockWaiters(1));
  QOZVirtualClockAdvance(100);
  p = mediatest::MovingPicture(176, 144, 1);
  ASSERT_EQ(encoder.EncodeFrame({1100, p.data(), static_cast<uint32_t>(p.size()), 0}, nullptr, 0), 0);
  EXPECT_TRUE(enctest::WaitUntil([&] { return send.FramesSent() >= 2; }, 5));
  // DeInit waits for the thread, which may sleep on the clock.
  QOZVirtualClockDisable();
  encoder.DeInit();
}

struct StatusCase {
  const char* label;
  android::status_t status;
  const char* line;
};

const StatusCase kStatusCases[] = {
    {"BuffersChanged", android::INFO_OUTPUT_BUFFERS_CHANGED, "Output Buffers Changed. -1014"},
    {"FormatChanged", android::INFO_FORMAT_CHANGED, "Info format Changed. -1012"},
    {"OtherError", android::BAD_VALUE, "waiting.. code: [-22]"},
};

class EncoderOutputStatus : public ::testing::TestWithParam<StatusCase> {};

// A codec status on the output side is logged and passed over; frames keep
// coming afterwards.
TEST_P(EncoderOutputStatus, IsLoggedAndTheStreamGoesOn) {
  const StatusCase& c = GetParam();
  android::media_testing::Reset();
  enctest::LogCapture log;
  FakeSendData send(KMR_CODEC_H264);
  CMediaCodecEncoder encoder;
  encoder.setFpSendData(&send);
  ASSERT_EQ(encoder.Init(enctest::CodecInfo(KMR_CODEC_H264, 176, 144, 30, 256000, 30)), 0);
  android::media_testing::FailNext(android::media_testing::Call::kDequeueOutput, c.status);
  ASSERT_TRUE(enctest::WaitUntil([&] { return log.Has(c.line); }));
  if (c.status != android::BAD_VALUE) {
    // Written by the output thread right after the status line.
    EXPECT_TRUE(enctest::WaitUntil([&] { return log.Has("waiting.. code: ["); }));
  }
  int accepted = 0;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> p = mediatest::MovingPicture(176, 144, i);
    accepted += encoder.EncodeFrame({1000 + i * 33, p.data(), static_cast<uint32_t>(p.size()), 0},
                                    nullptr, 0) == 0;
  }
  EXPECT_TRUE(enctest::WaitUntil([&] { return send.FramesSent() >= static_cast<size_t>(accepted); }));
  EXPECT_GT(accepted, 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, EncoderOutputStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
