// Whole send road of the encoder with real codecs: pictures in, RTP payloads
// out of the real packetiser, back through the depacketiser and the platform
// decoder; parameter sets before every IDR, frame tags, slicing and the local
// recording stream.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "EncoderTestSupport.h"
#include "media/MediaCodecTesting.h"
#include "properties/PropertiesTesting.h"

namespace {

using enctest::CodecInfo;
using enctest::FakeSendData;
using enctest::Payload;
using enctest::Recording;
using Bytes = std::vector<uint8_t>;

struct TripCase {
  const char* label;
  int type;
  int width, height, bitrate, headerSpacing;
};

const TripCase kTrips[] = {
    {"H264", KMR_CODEC_H264, 320, 240, 600000, 0},
    {"H264Sliced", KMR_CODEC_H264, 640, 480, 1500000, 1100},
    {"H265", KMR_CODEC_H265, 320, 240, 500000, 0},
    {"H263", KMR_CODEC_H263, 176, 144, 400000, 0},
    {"H263Plus", KMR_CODEC_H263PLUS, 352, 288, 800000, 0},
};

constexpr int kFrames = 40;
constexpr int kForcedAt = 6;
constexpr int kRecordFrom = 3;

int64_t CaptureTime(int i) { return 1000 + i * 33; }

bool IsH26x(int type) { return type == KMR_CODEC_H264 || type == KMR_CODEC_H265; }

bool IsVclHeader(int type, uint8_t header) {
  if (type == KMR_CODEC_H265) return ((header >> 1) & 0x3F) < 32;
  const int t = header & 0x1F;
  return t >= 1 && t <= 5;
}

bool IsIdrType(int type, int nal) {
  return type == KMR_CODEC_H265 ? (nal == 19 || nal == 20) : nal == 5;
}

// Recorded pieces as decoder input: parameter sets joined to their picture.
std::vector<mediatest::Unit> RecordedUnits(int type, const std::vector<Bytes>& pieces, int* pictures) {
  std::vector<mediatest::Unit> units;
  Bytes pending;
  for (const Bytes& p : pieces) {
    pending.insert(pending.end(), p.begin(), p.end());
    if (IsH26x(type) && (p.size() < 5 || !IsVclHeader(type, p[4]))) continue;
    mediatest::Unit u;
    u.bytes.swap(pending);
    u.ptsUs = static_cast<int64_t>(units.size()) * 66000;
    units.push_back(std::move(u));
  }
  *pictures = static_cast<int>(units.size());
  return units;
}

class EncoderRoundTrip : public enctest::CodecTest, public ::testing::WithParamInterface<TripCase> {};

TEST_P(EncoderRoundTrip, EveryAcceptedPictureComesBackDecoded) {
  const TripCase& c = GetParam();
  FakeSendData send(c.type);
  Recording recording;
  std::map<int64_t, int> accepted;  // capture time -> picture index
  {
    CMediaCodecEncoder encoder;
    encoder.setFpSendData(&send);
    ASSERT_EQ(encoder.Init(CodecInfo(c.type, c.width, c.height, 30, c.bitrate, 30, c.headerSpacing,
                                     66, 30, 0xE0)),
              0);
    encoder.SetCVOGranularity(true);
    std::vector<Bytes> pictures;
    for (int i = 0; i < kFrames; ++i) {
      // One picture at a time, each once the one before has left: which
      // pictures the encoder passes over after a large one, and whether it
      // has a free input buffer within its wait, then depend on the pictures
      // alone, not on how fast this machine encodes.
      ASSERT_TRUE(enctest::WaitUntil([&] { return send.FramesSent() >= accepted.size(); }));
      // Recording starts mid-GoP.
      if (i == kRecordFrom) encoder.EnableRecording(4, Recording::Callback, &recording);
      Bytes picture = mediatest::MovingPicture(c.width, c.height, i);
      _stInFrame f{CaptureTime(i), picture.data(), static_cast<uint32_t>(picture.size()),
                   static_cast<uint8_t>(i % 4)};
      if (encoder.EncodeFrame(f, nullptr, i == kForcedAt ? 1 : 0) == 0) accepted[CaptureTime(i)] = i;
    }
    ASSERT_TRUE(enctest::WaitUntil([&] { return send.FramesSent() >= accepted.size(); }));
    EXPECT_EQ(encoder.DeInit(), 0);
  }
  ASSERT_GE(accepted.size(), static_cast<size_t>(kFrames / 2));
  // The encoder passes over a picture or two after a large one; the request
  // for an I-frame then holds for the next picture it takes.
  auto forced = accepted.lower_bound(CaptureTime(kForcedAt));
  ASSERT_TRUE(forced != accepted.end());
  const int forcedAt = forced->second;

  // Frame tags: every payload carries its picture's capture time and CVO byte.
  const std::vector<Payload> payloads = send.Payloads();
  for (const Payload& p : payloads) {
    auto it = accepted.find(static_cast<int64_t>(p.captureMs));
    ASSERT_TRUE(it != accepted.end()) << p.captureMs;
    EXPECT_EQ(p.cvo, it->second % 4);
  }

  if (IsH26x(c.type)) {
    // Parameter sets in front of every IDR; the forced picture is one.
    const int sets = c.type == KMR_CODEC_H265 ? 3 : 2;
    int idrs = 0;
    bool forcedIsIdr = false;
    std::map<uint64_t, int> slices;
    for (size_t i = 0; i < payloads.size(); ++i) {
      bool starts;
      const int nal = enctest::PayloadNalType(c.type, payloads[i], &starts);
      if (starts && IsVclHeader(c.type, c.type == KMR_CODEC_H265 ? nal << 1 : nal)) {
        ++slices[payloads[i].captureMs];
      }
      if (c.type == KMR_CODEC_H264 && nal == 7 && payloads[i].bytes[1] == 66 && payloads[i].bytes[3] == 30) {
        EXPECT_EQ(payloads[i].bytes[2], 0xE0);  // the negotiated constraint byte
      }
      if (!starts || !IsIdrType(c.type, nal)) continue;
      if (i >= 1) {
        bool previousStarts;
        if (IsIdrType(c.type, enctest::PayloadNalType(c.type, payloads[i - 1], &previousStarts))) continue;
      }
      ++idrs;
      if (payloads[i].captureMs == static_cast<uint64_t>(CaptureTime(forcedAt))) forcedIsIdr = true;
      ASSERT_GE(i, static_cast<size_t>(sets));
      for (int s = 0; s < sets; ++s) {
        bool st;
        const int expected = c.type == KMR_CODEC_H265 ? 32 + s + (3 - sets) : 7 + s;
        EXPECT_EQ(enctest::PayloadNalType(c.type, payloads[i - sets + s], &st), expected) << i;
      }
    }
    EXPECT_GE(idrs, 3);  // the first, the forced one and a periodic one
    EXPECT_TRUE(forcedIsIdr);
    if (c.headerSpacing) {
      int multi = 0;
      for (const auto& s : slices) multi += s.second > 1 ? 1 : 0;
      EXPECT_GT(multi, 0);
    }
  }

  std::vector<mediatest::Unit> units = enctest::Reassemble(c.type, payloads);
  ASSERT_EQ(units.size(), accepted.size());
  mediatest::DecodeResult decoded = enctest::DecodeUnits(c.type, c.width, c.height, units);
  ASSERT_EQ(decoded.pictures.size(), accepted.size());
  size_t k = 0;
  for (const auto& a : accepted) {
    const Bytes source = mediatest::MovingPicture(c.width, c.height, a.second);
    EXPECT_GT(mediatest::PsnrNV12(source, decoded.pictures[k].nv12, c.width, c.height), 24.0) << a.second;
    ++k;
  }

  // The recording starts at the forced I-frame and decodes on its own.
  int recorded = 0;
  std::vector<mediatest::Unit> recordedUnits;
  {
    std::lock_guard<std::mutex> guard(recording.lock);
    ASSERT_FALSE(recording.pieces.empty());
    recordedUnits = RecordedUnits(c.type, recording.pieces, &recorded);
  }
  int expectedRecorded = 0;
  for (const auto& a : accepted) expectedRecorded += a.second >= forcedAt ? 1 : 0;
  EXPECT_EQ(recorded, expectedRecorded);
  mediatest::DecodeResult fromRecording = enctest::DecodeUnits(c.type, c.width, c.height, recordedUnits);
  EXPECT_EQ(static_cast<int>(fromRecording.pictures.size()), recorded);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderRoundTrip, ::testing::ValuesIn(kTrips),
                         [](const auto& info) { return std::string(info.param.label); });

class EncoderLayout : public enctest::CodecTest {
 protected:
  void ExpectPictures(const _stKMR_CodecInfo& info, double minPsnr) {
    std::vector<int> accepted;
    mediatest::DecodeResult decoded = enctest::EncodeAndDecode(info, 6, &accepted);
    ASSERT_FALSE(accepted.empty());
    ASSERT_EQ(decoded.pictures.size(), accepted.size());
    for (size_t k = 0; k < accepted.size(); ++k) {
      const Bytes source = mediatest::MovingPicture(info.imgWidth, info.imgHeight, accepted[k]);
      EXPECT_GT(mediatest::PsnrNV12(source, decoded.pictures[k].nv12, info.imgWidth, info.imgHeight),
                minPsnr);
    }
  }
};

// Pictures whose layout in the codec has padding (stride and slice height
// aligned up) still come back whole.
TEST_F(EncoderLayout, PaddedInputBuffersKeepThePicture) {
  android::media_testing::SetEncoderInputAlignment(64, 32);
  ExpectPictures(CodecInfo(KMR_CODEC_H264, 176, 144, 30, 600000, 30), 28.0);
}

// H.263 on board 500 takes I420 input, converted into the codec's buffer.
TEST_F(EncoderLayout, PlanarInputDecodesToThePicture) {
  properties_testing::Set("ro.boot.hardware", "mt6789");
  ExpectPictures(CodecInfo(KMR_CODEC_H263, 176, 144, 30, 600000, 30), 24.0);
}

}  // namespace
