// Encoder input and control on the platform codecs: forced I-frames, input
// skipping, buffer layouts, rate changes, restarts, loss levels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EncoderTestSupport.h"
#include "media/MediaCodecTesting.h"
#include "properties/PropertiesTesting.h"

namespace {

using android::media_testing::Call;
using enctest::CodecInfo;
using enctest::FakeSendData;
using Peer = CMediaCodecEncoderTestPeer;
namespace mt = android::media_testing;

// Drives one encoder through its public calls against the platform test codec and checks what the
// codec was asked to do. Start builds a sender record and an initialised encoder, Encode feeds it
// numbered moving pictures, and Count and Values read back the parameters sent to the codec since
// the last reset. Other checks use the configuration log, the number of live codecs and the
// engine's log lines. Codec settings such as input capacity, component prefix and hardware
// property are made before Start, while a one-time failure is armed just before the call it should
// hit.
class EncoderInput : public enctest::CodecTest {
 protected:
  void TearDown() override {
    // The encoder goes first because the base class then puts the test codec and the properties
    // back to their defaults, which must not happen under a running encoder.
    m_encoder.reset();
    CodecTest::TearDown();
  }
  void Start(const _stKMR_CodecInfo& info) {
    m_info = info;
    // The old encoder was given a raw pointer to the old sender record, so it is destroyed before
    // the next line frees that record.
    m_encoder.reset();
    m_send.reset(new FakeSendData(info.type));
    m_send->codecInfo = info;
    m_encoder.reset(new CMediaCodecEncoder());
    m_encoder->setFpSendData(m_send.get());
    ASSERT_EQ(m_encoder->Init(info), 0);
  }
  // Returns 0 when the picture was accepted and 1 when it was refused. Capture times are 66 ms
  // apart, close to 15 frames a second: index 2 gives 1132. The last field cycles through 0 to 3.
  // The picture size comes from m_info, so a test that changes the encoder's resolution must
  // change m_info as well.
  int Encode(int index, int forceI = 0) {
    // Kept in a member because the frame record below carries just a pointer and a size.
    m_picture = mediatest::MovingPicture(m_info.imgWidth, m_info.imgHeight, index);
    _stInFrame f{1000 + index * 66, m_picture.data(), static_cast<uint32_t>(m_picture.size()),
                 static_cast<uint8_t>(index & 3)};
    return m_encoder->EncodeFrame(f, nullptr, forceI);
  }
  // Counts log records that hold the key, whatever its value or type.
  static int Count(const char* key) {
    int n = 0;
    for (const mt::Record& r : mt::ParameterLog()) n += r.message->contains(key) ? 1 : 0;
    return n;
  }
  // Gives the int32 values of the key in the order they were sent; records without it are passed
  // over, so an empty result means it was never sent as an int32.
  static std::vector<int32_t> Values(const char* key) {
    std::vector<int32_t> v;
    for (const mt::Record& r : mt::ParameterLog()) {
      int32_t x;
      if (r.message->findInt32(key, &x)) v.push_back(x);
    }
    return v;
  }

  _stKMR_CodecInfo m_info{};
  std::vector<uint8_t> m_picture;
  std::unique_ptr<FakeSendData> m_send;
  // Declared after m_send so that it is destroyed before it; the encoder's pointer to the sender
  // record stays valid to the end.
  std::unique_ptr<CMediaCodecEncoder> m_encoder;
};

// An encoder that was never initialised answers 1 to each control call as well as to a picture,
// even though the picture itself is complete.
TEST_F(EncoderInput, RefusedBeforeInit) {
  CMediaCodecEncoder e;
  std::vector<uint8_t> p = mediatest::MovingPicture(176, 144, 0);
  EXPECT_EQ(e.EncodeFrame({0, p.data(), static_cast<uint32_t>(p.size()), 0}, nullptr, 0), 1);
  EXPECT_EQ(e.SetFps(10), 1);
  EXPECT_EQ(e.SetBps(100000), 1);
  EXPECT_EQ(e.SetForceIFrame(), 1);
  EXPECT_EQ(e.SetResolution(320, 240), 1);
  EXPECT_EQ(e.RestartEncoder(), 1);
}

TEST_F(EncoderInput, LongGopForcesAnIdrAboutOnceASecond) {
  enctest::LogCapture log;
  // A GOP of 60 at 15 frames a second lasts four seconds, which is what brings the countdown into
  // play; a one-second GOP does not.
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 60));
  for (int i = 0; i < 46; ++i) Encode(i);
  // The countdown starts at 45 and asks on pictures 1, 16 and 31.
  EXPECT_EQ(Count("request-sync"), 3);
  // The requests are 15 pictures apart, so the next would fall on picture 46, the last one sent.
  // Reaching zero is logged once and adds no fourth request.
  EXPECT_EQ(log.Count("m_nInitForceIFrame == 0"), 1);
}

TEST_F(EncoderInput, OneSecondGopOnlyOnRequest) {
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 15));
  // The GOP is exactly one second here, so the single request expected comes from the forceI
  // argument on index 7.
  for (int i = 0; i < 20; ++i) Encode(i, i == 7 ? 1 : 0);
  EXPECT_EQ(Count("request-sync"), 1);
}

TEST_F(EncoderInput, ZeroFrameRateNeverForces) {
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 60));
  // The GOP of 60 would force I-frames at 15 frames a second. A rate of 0 is accepted and leaves
  // no interval to count, so even the first picture makes no request.
  ASSERT_EQ(m_encoder->SetFps(0), 0);
  for (int i = 0; i < 20; ++i) Encode(i);
  EXPECT_EQ(Count("request-sync"), 0);
}

TEST_F(EncoderInput, PendingSkipsDropPictures) {
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 15));
  // Each refused picture uses up one pending skip: 2, then 1, then 0, and the third picture is
  // accepted.
  Peer::SetSkipCount(*m_encoder, 2);
  EXPECT_EQ(Encode(0), 1);
  EXPECT_EQ(Encode(1), 1);
  EXPECT_EQ(Encode(2), 0);
}

TEST_F(EncoderInput, SmallInputBufferIsRefusedAndGivenBack) {
  enctest::LogCapture log;
  // 176 * 144 = 25344 bytes hold the luma plane alone, while the whole picture takes 25344 * 3 / 2
  // = 38016.
  mt::SetInputCapacity(176 * 144);
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 15));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Encode(i), 1);
  EXPECT_TRUE(log.Has("inbuffer(38016) is larger than dst(25344)"));
  // Every refused buffer went back to the codec: none ran out.
  EXPECT_FALSE(log.Has("dequeueInputBuffer Failed"));
}

TEST_F(EncoderInput, CodecStatusesAreHandled) {
  enctest::LogCapture log;
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 256000, 15));
  // An armed failure hits one call. Without an input buffer the picture is refused with 1, but a
  // failure to queue a filled buffer is just logged and the call still returns 0, so callers
  // cannot learn of it from the result.
  mt::FailNext(Call::kDequeueInput, android::WOULD_BLOCK);
  EXPECT_EQ(Encode(0), 1);
  EXPECT_TRUE(log.Has("dequeueInputBuffer Failed..-11, size = 38016"));
  mt::FailNext(Call::kQueueInput, android::BAD_VALUE);
  EXPECT_EQ(Encode(1), 0);
  EXPECT_TRUE(log.Has("[F#]queueInputBuffer Failed..-22"));
  EXPECT_EQ(Encode(2), 0);
  mt::FailNext(Call::kRequestIdr, android::UNKNOWN_ERROR);
  EXPECT_EQ(m_encoder->SetForceIFrame(), 1);
  EXPECT_TRUE(log.Has("[F#] VideoEncoder_InsertIFrame: forceIDR failed"));
  EXPECT_EQ(m_encoder->SetForceIFrame(), 0);
}

TEST_F(EncoderInput, FrameRateScalesTheBitRateFromItsBase) {
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 384000, 60));
  ASSERT_EQ(m_encoder->SetFps(10), 0);
  ASSERT_EQ(m_encoder->SetBps(300000), 0);
  ASSERT_EQ(m_encoder->SetFps(15), 0);
  ASSERT_EQ(m_encoder->SetFps(20), 0);  // above the initial rate: the base
  ASSERT_EQ(m_encoder->SetFps(0), 0);
  ASSERT_EQ(m_encoder->SetFps(10), 0);  // the base survives a frame rate of 0
  // Below the initial 15 frames a second the codec gets base * 15 / fps: 384000 * 15 / 10 =
  // 576000, then 300000 * 15 / 10 = 450000 once the base has changed. At 15, 20 and 0 the base
  // goes out unscaled.
  EXPECT_EQ(Values("video-bitrate"),
            (std::vector<int32_t>{576000, 450000, 300000, 300000, 300000, 450000}));
  _stKMR_CodecInfo out{};
  m_encoder->GetCodecParamInfo(&out);
  EXPECT_EQ(out.bitrate, 300000);  // unscaled, so a later Init does not raise it again
  EXPECT_EQ(m_encoder->GetFps(), 10u);
}

TEST_F(EncoderInput, RefusedRateChangeKeepsTheState) {
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 384000, 60));
  mt::FailNext(Call::kSetParameters, android::UNKNOWN_ERROR);
  EXPECT_EQ(m_encoder->SetBps(200000), 1);
  _stKMR_CodecInfo out{};
  m_encoder->GetCodecParamInfo(&out);
  // The new base is stored after the codec has taken it; a refused 200000 leaves 384000 for later
  // scaling and restarts.
  EXPECT_EQ(out.bitrate, 384000);
}

TEST_F(EncoderInput, SetResolutionRestartsAtTheNewSizeAndKeepsTheFrameRate) {
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 384000, 60));
  ASSERT_EQ(m_encoder->SetFps(10), 0);
  Encode(0);
  ASSERT_EQ(m_encoder->SetResolution(320, 240), 0);
  EXPECT_TRUE(m_encoder->IsEncoderReady());
  EXPECT_EQ(m_encoder->GetFps(), 10u);
  EXPECT_EQ(LastConfigInt("width"), 320);
  EXPECT_EQ(LastConfigInt("height"), 240);
  // The restart configures the codec with the scaled rate, 384000 * 15 / 10, because the frame
  // rate of 10 is carried over.
  EXPECT_EQ(LastConfigInt("bitrate"), 576000);
  // The restart sets the countdown back to its starting value, although a picture was encoded
  // before it.
  EXPECT_EQ(Peer::ForceCountdown(*m_encoder), 45);
  // Encode sizes its picture from m_info, which SetResolution on the encoder does not touch.
  m_info.imgWidth = 320;
  m_info.imgHeight = 240;
  EXPECT_EQ(Encode(1), 0);
  // One live codec shows that the restart released the old one.
  EXPECT_EQ(mt::LiveCodecs(), 1);
}

TEST_F(EncoderInput, FailedRestartLeavesTheEncoderIdle) {
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 384000, 60));
  mt::FailNext(Call::kConfigure, android::UNKNOWN_ERROR);
  EXPECT_EQ(m_encoder->RestartEncoder(), 1);
  EXPECT_FALSE(m_encoder->IsEncoderReady());
  // The codec whose configuration failed is released too, so a failed restart leaves nothing
  // behind.
  EXPECT_EQ(mt::LiveCodecs(), 0);
}

TEST_F(EncoderInput, SetGopRestartsOnlyOnAChange) {
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 384000, 15));
  EXPECT_EQ(m_encoder->SetGop(15), 0);
  // The single entry is the one from Init; setting the GOP it already has does not configure the
  // codec again.
  EXPECT_EQ(mt::ConfigureLog().size(), 1u);
  EXPECT_EQ(m_encoder->SetGop(45), 0);
  ASSERT_EQ(mt::ConfigureLog().size(), 2u);
  // The interval is given to the codec in seconds: 45 pictures / 15 per second = 3.
  EXPECT_EQ(LastConfigInt("i-frame-interval"), 3);
  _stKMR_CodecInfo out{};
  m_encoder->GetCodecParamInfo(&out);
  EXPECT_EQ(out.gopLen, 45);
}

TEST_F(EncoderInput, RotationRestartsOncePerAngle) {
  Start(CodecInfo(KMR_CODEC_H264, 320, 240, 15, 384000, 15));
  EXPECT_EQ(m_encoder->applyRotation(90), 0);
  EXPECT_EQ(m_encoder->applyRotation(90), 0);
  // One configuration from Init and one from the first turn by 90 degrees, which swaps width and
  // height; the repeated angle adds none.
  ASSERT_EQ(mt::ConfigureLog().size(), 2u);
  EXPECT_EQ(LastConfigInt("width"), 240);
  EXPECT_EQ(LastConfigInt("height"), 320);
}

// One loss level and the I-frame ratio it should send. The key depends on the component prefix:
// "c2." codecs take the long vendor key, "OMX." codecs the short one.
struct LossCase {
  const char* label;
  const char* prefix;
  int level;
  const char* key;
  int ratio;  // -1: nothing sent
};

// The ratio falls as the level rises: 23 at level 1, 20 at 3, 18 at 4 and 16 at 5. Level 2 sends
// nothing on a freshly started encoder.
const LossCase kLossCases[] = {
    {"PttC2", "c2.", 5, "vendor.nvl-enc-output.i-frame-ratio.value", 16},
    {"HeavyC2", "c2.", 4, "vendor.nvl-enc-output.i-frame-ratio.value", 18},
    {"ThreeOmx", "OMX.", 3, "i-frame-ratio", 20},
    {"LowOmx", "OMX.", 1, "i-frame-ratio", 23},
    {"UnchangedSendsNothing", "c2.", 2, "vendor.nvl-enc-output.i-frame-ratio.value", -1},
};

class EncoderLossLevel : public EncoderInput, public ::testing::WithParamInterface<LossCase> {};

TEST_P(EncoderLossLevel, SetsTheIFrameRatio) {
  const LossCase& c = GetParam();
  // Must come before Start, which creates the codec whose name decides the key.
  mt::SetComponentPrefix(c.prefix);
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 384000, 15));
  const uint32_t before = Peer::ExpectedI(*m_encoder);
  m_encoder->SetLongTermLossLevel(c.level);
  if (c.ratio < 0) {
    EXPECT_TRUE(mt::ParameterLog().empty());
    return;
  }
  EXPECT_EQ(Values(c.key), (std::vector<int32_t>{c.ratio}));
  // Above level 2 the expected I-frame size has to shrink along with the ratio; for level 1 just
  // the ratio is checked.
  if (c.level > 2) {
    EXPECT_LT(Peer::ExpectedI(*m_encoder), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, EncoderLossLevel, ::testing::ValuesIn(kLossCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(EncoderInput, IFrameRatioIsClampedAndOnlyForTheOwnBoard) {
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 384000, 15));
  m_encoder->SetIFrameRatio(10);
  m_encoder->SetIFrameRatio(60);
  // Requests outside 15 to 50 are moved to the nearer end, 10 to 15 and 60 to 50, and still sent.
  EXPECT_EQ(Values("vendor.nvl-enc-output.i-frame-ratio.value"), (std::vector<int32_t>{15, 50}));
  // Empties the parameter log, so that the two values above do not count in the check on the other
  // board.
  mt::Reset();
  properties_testing::Set("ro.boot.hardware", "qcom");
  Start(CodecInfo(KMR_CODEC_H264, 176, 144, 15, 384000, 60));
  m_encoder->SetLongTermLossLevel(4);
  m_encoder->SetIFrameRatio(30);
  EXPECT_TRUE(mt::ParameterLog().empty());
}

// H.263 on board 500 takes planar input: the codec gets I420 while the
// caller's NV12 buffer stays as it was (the sender may hand it over again).
TEST_F(EncoderInput, PlanarInputLeavesTheCallersPictureAlone) {
  properties_testing::Set("ro.boot.hardware", "mt6789");
  Start(CodecInfo(KMR_CODEC_H263, 176, 144, 15, 384000, 15));
  EXPECT_EQ(Peer::ColorFormat(*m_encoder), 19);
  EXPECT_EQ(LastConfigInt("color-format"), 19);
  std::vector<uint8_t> picture = mediatest::MovingPicture(176, 144, 3);
  const std::vector<uint8_t> original = picture;
  // The same buffer goes in three times, so a conversion done in place would show at the first
  // comparison and spoil the later pictures.
  for (int i = 0; i < 3; ++i) {
    _stInFrame f{1000 + i * 66, picture.data(), static_cast<uint32_t>(picture.size()), 0};
    EXPECT_EQ(m_encoder->EncodeFrame(f, nullptr, 0), 0);
    EXPECT_EQ(picture, original);
  }
}

// The room a planar picture needs is worked out for its own layout: with a
// padded stride its V plane ends past where an NV12 picture would.
TEST_F(EncoderInput, PlanarLayoutNeedsItsOwnRoom) {
  enctest::LogCapture log;
  properties_testing::Set("ro.boot.hardware", "mt6789");
  mt::SetEncoderInputAlignment(64, 16);  // stride 192 for 176 pixels
  // With stride 192 the luma takes 192 * 144 = 27648 bytes. NV12 adds 71 full chroma rows and a
  // last one of 176: 27648 + 13632 + 176 = 41456.
  mt::SetInputCapacity(41456);           // what an NV12 picture would need
  Start(CodecInfo(KMR_CODEC_H263, 176, 144, 15, 384000, 15));
  EXPECT_EQ(Encode(0), 1);
  // Planar chroma has stride 96. U takes 96 * 72 = 6912 bytes and V 96 * 71 + 88 = 6904, so 27648
  // + 6912 + 6904 = 41464, which is 8 bytes more than the buffer holds.
  EXPECT_TRUE(log.Has("inbuffer(41464) is larger than dst(41456)"));
}

}  // namespace
