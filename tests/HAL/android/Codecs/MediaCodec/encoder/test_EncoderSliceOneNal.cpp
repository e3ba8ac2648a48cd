// The hand-over of the parameter sets that lead a buffer: on the key
// pictures of the real encoders (one of them cut at a slice-size limit) and
// on hand-made buffers. Only parameter sets leave, whole and each with its
// marker, nothing waits on the clock, and the caller is left on the last
// unit.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EncoderTestSupport.h"
#include "EncoderTestUnits.h"
#include "qoz/QozTesting.h"

namespace {

using namespace enctest;
using Bytes = std::vector<uint8_t>;
using Peer = CMediaCodecEncoderTestPeer;

// The first key picture of a real encoder behind the parameter sets it
// needs, in one buffer, as the recording stream hands them out: the sets
// first, then the picture with all its slices.
Bytes FirstKeyPicture(const _stKMR_CodecInfo& info, size_t sets) {
  FakeSendData send(info.type);
  Recording recording;
  CMediaCodecEncoder encoder;
  encoder.setFpSendData(&send);
  if (encoder.Init(info) != 0) return {};
  encoder.EnableRecording(0, Recording::Callback, &recording);
  for (int i = 0; i < 30 && recording.Count() <= sets; ++i) {
    Bytes picture = mediatest::MovingPicture(info.imgWidth, info.imgHeight, i);
    _stInFrame f{1000 + 33 * i, picture.data(), static_cast<uint32_t>(picture.size()), 0};
    encoder.EncodeFrame(f, nullptr, 0);
    enctest::WaitUntil([&] { return recording.Count() > sets; }, 2);
  }
  encoder.DisableRecording();
  encoder.DeInit();
  std::lock_guard<std::mutex> guard(recording.lock);
  if (recording.pieces.size() <= sets) return {};
  Bytes out;
  for (size_t i = 0; i <= sets; ++i) out.insert(out.end(), recording.pieces[i].begin(), recording.pieces[i].end());
  return out;
}

class SliceOneNal : public enctest::CodecTest {
 protected:
  void Use(int type, int headerSpacing = 0) {
    m_type = type;
    m_send.reset(new FakeSendData(type));
    m_encoder.setFpSendData(m_send.get());
    Peer::Prepare(m_encoder, enctest::CodecInfo(type, 176, 144, 15, 384000, 60, headerSpacing));
  }

  // Runs the hand-over on the virtual clock from a thread of its own: a
  // pause taken inside would hold that thread, and is counted, not hung on.
  void Run(const Bytes& buffer) {
    m_len = static_cast<unsigned>(buffer.size());
    m_data = buffer.data();
    QOZVirtualClockEnable(50000);
    const uint64_t waitsBefore = QOZVirtualClockWaitsBegun();
    std::atomic<bool> done{false};
    std::thread worker([&] {
      RTP_MEDIA_DSC dsc = Peer::Descriptor(m_encoder, false);
      Peer::SliceOneNal(m_encoder, dsc, m_len, m_data);
      done = true;
    });
    const bool returned = enctest::WaitUntil([&] { return done.load(); }, 10);
    m_pauses = QOZVirtualClockWaitsBegun() - waitsBefore;
    for (int step = 0; step < 100000 && !done.load(); ++step) QOZVirtualClockAdvance(1);
    worker.join();
    QOZVirtualClockDisable();
    EXPECT_TRUE(returned) << "the hand-over waited on the clock";
  }

  std::vector<int> SentTypes() {
    std::vector<int> out;
    for (const Payload& p : m_send->Payloads()) {
      bool starts = true;
      out.push_back(enctest::PayloadNalType(m_type, p, &starts));
      EXPECT_TRUE(p.marker) << "every parameter set ends with a marker";
    }
    return out;
  }

  void TearDown() override {
    Peer::Release(m_encoder);
    enctest::CodecTest::TearDown();
  }

  int m_type = 0;
  std::unique_ptr<FakeSendData> m_send;
  CMediaCodecEncoder m_encoder;
  unsigned m_len = 0;
  const unsigned char* m_data = nullptr;
  uint64_t m_pauses = 0;
};

struct RealCase {
  const char* label;
  int type;
  int width, height, bitrate, headerSpacing;
  std::vector<int> sets;  // NAL types of the parameter sets, in order
};

const RealCase kRealCases[] = {
    {"H264Sliced", KMR_CODEC_H264, 640, 480, 1500000, 1100, {7, 8}},
    {"H264", KMR_CODEC_H264, 320, 240, 600000, 0, {7, 8}},
    {"H265", KMR_CODEC_H265, 320, 240, 500000, 0, {32, 33, 34}},
};

void PrintTo(const RealCase& c, std::ostream* os) { *os << c.label; }

class SliceOneNalReal : public SliceOneNal, public ::testing::WithParamInterface<RealCase> {};

TEST_P(SliceOneNalReal, SendsTheSetsAndStopsOnTheLastSlice) {
  const RealCase& c = GetParam();
  const _stKMR_CodecInfo info = enctest::CodecInfo(c.type, c.width, c.height, 15, c.bitrate, 30, c.headerSpacing);
  const Bytes key = FirstKeyPicture(info, c.sets.size());
  ASSERT_FALSE(key.empty());
  const std::vector<mediatest::Nal> nals = mediatest::SplitNals(key);
  ASSERT_GT(nals.size(), c.sets.size());
  for (const mediatest::Nal& n : nals) ASSERT_EQ(n.startCode, 4);
  const size_t slices = nals.size() - c.sets.size();
  if (c.headerSpacing > 0) {
    // The limit cut the picture: slices in front of the last one must be skipped.
    ASSERT_GE(slices, 2u);
    for (size_t i = c.sets.size(); i < nals.size(); ++i) EXPECT_LE(nals[i].size, 1100u) << i;
  }

  Use(c.type, c.headerSpacing);
  Run(key);
  EXPECT_EQ(SentTypes(), c.sets);
  EXPECT_EQ(m_pauses, 0u);
  const mediatest::Nal& last = nals.back();
  EXPECT_EQ(m_data, key.data() + last.offset);
  EXPECT_EQ(m_len, key.size() - last.offset);
  // Each set left whole: its bytes, start code stripped, as the encoder made them.
  const std::vector<Payload> sent = m_send->Payloads();
  ASSERT_EQ(sent.size(), c.sets.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const Bytes whole(key.begin() + static_cast<long>(nals[i].offset) + 4,
                      key.begin() + static_cast<long>(nals[i].offset + 4 + nals[i].size));
    EXPECT_EQ(sent[i].bytes, whole) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Encoders, SliceOneNalReal, ::testing::ValuesIn(kRealCases),
                         [](const auto& info) { return std::string(info.param.label); });

struct HandCase {
  const char* label;
  int type;
  Bytes buffer;
  std::vector<int> sent;
  size_t lastAt;  // where the caller is left
};

const HandCase kHandCases[] = {
    {"SetsThenPicture", KMR_CODEC_H264, Join({kSps, kPps, kIdr}), {7, 8}, kSps.size() + kPps.size()},
    {"SeiSkipped", KMR_CODEC_H264, Join({kSps, kSei, kPps, kIdr}), {7, 8}, kSps.size() + kSei.size() + kPps.size()},
    {"SlicesInFrontSkipped", KMR_CODEC_H264, Join({kSps, kP, kP, kP}), {7}, kSps.size() + 2 * kP.size()},
    {"LastUnitASetStays", KMR_CODEC_H264, Join({kIdr, kSps}), {}, kIdr.size()},
    {"OneUnitSendsNothing", KMR_CODEC_H264, kSps, {}, 0},
    {"H265SetsInFront", KMR_CODEC_H265, Join({kVps, kHsps, kIdrW}), {32, 33}, kVps.size() + kHsps.size()},
    {"H264SetsMeanNothingToH265", KMR_CODEC_H265, Join({kSps, kPps, kIdrW}), {}, kSps.size() + kPps.size()},
    {"H263HasNoSets", KMR_CODEC_H263, Join({kSps, kIdr}), {}, kSps.size()},
    // Bytes in front of the first start code: no header to read, skipped.
    {"LeadingBytesSkipped", KMR_CODEC_H264, Join({Bytes{0x67, 0x42, 0x00}, kPps, kIdr}), {8}, 3 + kPps.size()},
    {"ShorterThanAStartCode", KMR_CODEC_H264, Bytes{0, 0, 1}, {}, 0},
};

void PrintTo(const HandCase& c, std::ostream* os) { *os << c.label; }

class SliceOneNalHand : public SliceOneNal, public ::testing::WithParamInterface<HandCase> {};

TEST_P(SliceOneNalHand, LeavesTheCallerOnTheLastUnit) {
  const HandCase& c = GetParam();
  Use(c.type, 1100);
  Run(c.buffer);
  EXPECT_EQ(SentTypes(), c.sent);
  EXPECT_EQ(m_pauses, 0u);
  EXPECT_EQ(m_data, c.buffer.data() + c.lastAt);
  EXPECT_EQ(m_len, c.buffer.size() - c.lastAt);
}

INSTANTIATE_TEST_SUITE_P(Buffers, SliceOneNalHand, ::testing::ValuesIn(kHandCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Without a sender record nothing leaves, and the caller still moves on.
TEST_F(SliceOneNal, WithoutSenderRecordOnlyMovesOn) {
  Use(KMR_CODEC_H264);
  m_encoder.setFpSendData(nullptr);
  const Bytes buffer = Join({kSps, kPps, kIdr});
  Run(buffer);
  EXPECT_TRUE(m_send->Payloads().empty());
  EXPECT_EQ(m_len, kIdr.size());
}

}  // namespace
