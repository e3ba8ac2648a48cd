// Every codec of the stand-in, through the MediaCodec calls alone: frames
// go in, real coded units come out, the decoder gives the pictures back.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "CodecHarness.h"
#include "media/MediaCodecConstants.h"
#include "media/MediaCodecTesting.h"
#include "media/MediaDefs.h"
#include "media/MediaErrors.h"

using namespace android;
using namespace mediatest;

namespace {

struct CodecCase {
  const char* label;
  const char* mime;
  const char* decoder;  // component name, or null for the preferred one of mime
  int width;
  int height;
  int bitrate;
};

// The two H.263 rows differ in header form: 176x144 is one of the standard's fixed formats, while
// 320x240 is not and needs the extended PLUSPTYPE header. IsIdr reads both.
const CodecCase kCodecs[] = {
    {"H264", "video/avc", nullptr, 320, 240, 600000},
    {"H265", "video/hevc", nullptr, 320, 240, 500000},
    {"H263", "video/3gpp", "c2.android.h263.decoder", 176, 144, 400000},
    {"H263Plus", "video/3gpp", "c2.android.h263.decoder", 320, 240, 800000},
};

// Tells the codecs that send NAL units and a codec-config unit first from H.263, which has
// neither.
bool IsH26x(const CodecCase& c) { return std::string(c.mime) != "video/3gpp"; }

// True when the unit is a key picture by its own syntax.
bool IsIdr(const CodecCase& c, const Unit& u) {
  if (std::string(c.mime) == "video/avc") return !u.bytes.empty() && (u.bytes[4] & 0x1F) == 5;
  if (std::string(c.mime) == "video/hevc") {
    // Byte 4 is the first after a four-byte start code, and the HEVC type sits in its bits 1 to 6:
    // 0x26 gives 19. Types 19 and 20 are the two IDR kinds.
    int t = (u.bytes[4] >> 1) & 0x3F;
    return t == 19 || t == 20;
  }
  // H.263: picture coding type bit after the picture start code (baseline
  // PTYPE bit 9, or in PLUSPTYPE the 3 bits after UFEP and the format).
  const uint8_t* b = u.bytes.data();
  // Byte 4 holds bits 32 to 39 of the picture: the format is in bits 35 to 37 and the coding type
  // in bit 38, where 0 means intra. So 0x08 is an intra picture of format 2 and 0x0A an inter one.
  // Format 7 announces the extended header.
  int format = (b[4] >> 2) & 7;
  if (format != 7) return ((b[4] >> 1) & 1) == 0;
  // 22 bits PSC, 8 TR, 8 PTYPE up to the format; then UFEP (3), with UFEP
  // 1 the 18-bit OPPTYPE, then MPPTYPE whose first 3 bits are the type.
  auto bit = [&](int n) { return (b[n / 8] >> (7 - n % 8)) & 1; };
  int ufep = bit(38) << 2 | bit(39) << 1 | bit(40);
  // With OPPTYPE present the type starts at bit 59, otherwise directly after UFEP at bit 41.
  int pos = ufep == 1 ? 41 + 18 : 41;
  int type = bit(pos) << 2 | bit(pos + 1) << 1 | bit(pos + 2);
  return type == 0;
}

class CodecRoundTrip : public ::testing::TestWithParam<CodecCase> {
 protected:
  // Resetting on both sides keeps a case from starting with what an earlier test left and from
  // leaving its own settings behind.
  void SetUp() override { media_testing::Reset(); }
  void TearDown() override { media_testing::Reset(); }

  // A bitrate of 0 selects the case's own rate. Failure to start is reported with EXPECT because
  // ASSERT cannot be used in a function that returns a value; the empty result then fails the
  // caller's own checks.
  EncodeResult EncodeStream(int frames, const std::function<void(int, MediaCodec&)>& control = nullptr,
                            int bitrate = 0) {
    const CodecCase& c = GetParam();
    Codec enc = StartCodec(c.mime, false, true,
                           EncoderFormat(c.mime, c.width, c.height, bitrate ? bitrate : c.bitrate, 15));
    EXPECT_TRUE(enc.codec != nullptr);
    if (!enc.codec) return {};
    EncodeResult r = Encode(enc, c.width, c.height, frames, control);
    enc.codec->release();
    return r;
  }
};

TEST_P(CodecRoundTrip, DecodesBackEveryFrameAbove30dB) {
  const CodecCase& c = GetParam();
  const int kFrames = 30;
  EncodeResult enc = EncodeStream(kFrames);
  ASSERT_TRUE(enc.formatBeforeFirstUnit);
  std::vector<Unit> pictures;
  for (const Unit& u : enc.units) {
    if (!(u.flags & BUFFER_FLAG_CODEC_CONFIG)) pictures.push_back(u);
  }
  ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));
  // Encode stamps picture i with i * 66000 microseconds, so this also catches units that are
  // dropped, doubled or out of order.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(pictures[i].ptsUs, i * 66000) << i;

  sp<AMessage> format = new AMessage();
  format->setString("mime", c.mime);
  format->setInt32("width", c.width);
  format->setInt32("height", c.height);
  format->setInt32("encoder", 0);
  format->setInt32("color-format", COLOR_FormatYUV420SemiPlanar);
  Codec dec = StartCodec(c.decoder ? c.decoder : c.mime, c.decoder != nullptr, false, format);
  ASSERT_TRUE(dec.codec != nullptr);
  DecodeResult out = Decode(dec, enc.units);
  dec.codec->release();

  ASSERT_EQ(out.pictures.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(out.formatChangesBeforeFirstPicture, 1);
  // Tracks the worst frame, so one bad picture cannot hide in an average; 99 is what PsnrNV12
  // gives for equal pictures.
  double worst = 99;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(out.pictures[i].width, c.width);
    ASSERT_EQ(out.pictures[i].height, c.height);
    EXPECT_EQ(out.pictures[i].ptsUs, i * 66000);
    worst = std::min(worst, PsnrNV12(out.pictures[i].nv12, MovingPicture(c.width, c.height, i),
                                     c.width, c.height));
  }
  EXPECT_GE(worst, 30.0);
}

TEST_P(CodecRoundTrip, FirstOutputIsCodecConfigAndFramesCarryOnlySlices) {
  const CodecCase& c = GetParam();
  EncodeResult enc = EncodeStream(20);
  ASSERT_FALSE(enc.units.empty());
  if (IsH26x(c)) {
    const Unit& config = enc.units.front();
    // Compares the whole flag word: the config unit must not carry a key-frame or end-of-stream
    // flag as well.
    EXPECT_EQ(config.flags, BUFFER_FLAG_CODEC_CONFIG);
    std::vector<int> types;
    for (const Nal& n : SplitNals(config.bytes)) {
      EXPECT_EQ(n.startCode, 4);
      types.push_back(std::string(c.mime) == "video/avc" ? (n.header & 0x1F) : ((n.header >> 1) & 0x3F));
    }
    if (std::string(c.mime) == "video/avc") {
      // Sequence then picture parameter set; HEVC below has the video parameter set, type 32, in
      // front of its two.
      EXPECT_EQ(types, (std::vector<int>{7, 8}));
    } else {
      EXPECT_EQ(types, (std::vector<int>{32, 33, 34}));
    }
  } else {
    EXPECT_EQ(enc.units.front().flags & BUFFER_FLAG_CODEC_CONFIG, 0u);
  }
  size_t frames = 0;
  for (const Unit& u : enc.units) {
    if (u.flags & BUFFER_FLAG_CODEC_CONFIG) continue;
    ++frames;
    EXPECT_NE(u.flags, BUFFER_FLAG_CODEC_CONFIG);
    if (!IsH26x(c)) {
      ASSERT_GE(u.bytes.size(), 5u);
      EXPECT_EQ(u.bytes[0], 0);
      EXPECT_EQ(u.bytes[1], 0);
      // The start code is 22 bits long, so only the upper six bits of the third byte belong to it;
      // the lower two are already the temporal reference.
      EXPECT_EQ(u.bytes[2] & 0xFC, 0x80);  // picture start code
      continue;
    }
    std::vector<Nal> nals = SplitNals(u.bytes);
    ASSERT_EQ(nals.size(), 1u) << "one slice, nothing else, in frame " << frames;
    EXPECT_EQ(nals[0].offset, 0u);
    EXPECT_EQ(nals[0].startCode, 4);
    int t = std::string(c.mime) == "video/avc" ? (nals[0].header & 0x1F) : ((nals[0].header >> 1) & 0x3F);
    if (std::string(c.mime) == "video/avc") {
      EXPECT_TRUE(t == 1 || t == 5) << t;
    } else {
      EXPECT_TRUE(t == 1 || t == 19 || t == 20) << t;  // TRAIL_R or IDR
    }
    // The flag is checked against the type read from the bytes, so a wrongly flagged unit fails in
    // either direction.
    EXPECT_EQ((u.flags & BUFFER_FLAG_KEY_FRAME) != 0, IsIdr(c, u));
  }
  EXPECT_EQ(frames, 20u);
  // The first picture is unit 1 where a config unit comes before it and unit 0 for H.263.
  EXPECT_TRUE(IsIdr(c, enc.units[IsH26x(c) ? 1 : 0]));
}

TEST_P(CodecRoundTrip, RequestSyncMakesTheNextFrameAnIdr) {
  const CodecCase& c = GetParam();
  // Asks for a key picture in both available ways, by parameter before picture 9 and by direct
  // call before picture 17. Encode runs the callback before it queues that picture, so the request
  // must take effect on exactly that one.
  EncodeResult enc = EncodeStream(24, [](int i, MediaCodec& codec) {
    if (i == 9) {
      sp<AMessage> p = new AMessage();
      p->setInt32("request-sync", 0);
      EXPECT_EQ(codec.setParameters(p), OK);
    }
    if (i == 17) {
      EXPECT_EQ(codec.requestIDRFrame(), OK);
    }
  });
  std::vector<int> idr;
  // Counts pictures only; a config unit would shift the positions against the input frame numbers.
  int index = 0;
  for (const Unit& u : enc.units) {
    if (u.flags & BUFFER_FLAG_CODEC_CONFIG) continue;
    if (IsIdr(c, u)) idr.push_back(index);
    ++index;
  }
  // The exact list also rules out key pictures nobody asked for, apart from the first.
  EXPECT_EQ(idr, (std::vector<int>{0, 9, 17}));
}

TEST_P(CodecRoundTrip, LowerVideoBitrateMakesTheStreamSmaller) {
  const CodecCase& c = GetParam();
  const int kSwitch = 20, kFrames = 50;
  EncodeResult enc = EncodeStream(kFrames, [&](int i, MediaCodec& codec) {
    if (i == kSwitch) {
      sp<AMessage> p = new AMessage();
      // A fifth of the starting rate, for example 600000 down to 120000.
      p->setInt32("video-bitrate", c.bitrate / 5);
      EXPECT_EQ(codec.setParameters(p), OK);
    }
  }, c.bitrate);
  std::vector<size_t> sizes;
  for (const Unit& u : enc.units) {
    if (!(u.flags & BUFFER_FLAG_CODEC_CONFIG)) sizes.push_back(u.bytes.size());
  }
  ASSERT_EQ(sizes.size(), static_cast<size_t>(kFrames));
  // Skip the first frames after each start: the intra picture and the rate
  // control settling.
  size_t before = std::accumulate(sizes.begin() + 8, sizes.begin() + kSwitch, size_t{0}) / (kSwitch - 8);
  // The averages cover pictures 8 to 19 and 30 to 49. With the rate cut to a fifth, asking for
  // less than half the size leaves room for imperfect rate control.
  size_t after = std::accumulate(sizes.begin() + kSwitch + 10, sizes.end(), size_t{0}) / (kFrames - kSwitch - 10);
  EXPECT_LT(after * 2, before) << "before " << before << " after " << after;
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecRoundTrip, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<CodecCase>& i) { return i.param.label; });

TEST(H264Slices, SliceSizeLimitCutsFramesIntoSlicesOfAtMostThatSize) {
  media_testing::Reset();
  sp<AMessage> f = EncoderFormat("video/avc", 640, 480, 2000000, 15);
  // This limit is given in bits, 8800 here, while the check below compares bytes. At 2000000 bits
  // per second and 15 frames a picture averages about 16600 bytes, far above one slice.
  f->setInt32("nResynchMarkerSpacing_size", 1100 * 8);
  Codec enc = StartCodec("video/avc", false, true, f);
  ASSERT_TRUE(enc.codec != nullptr);
  EncodeResult r = Encode(enc, 640, 480, 6);
  enc.codec->release();
  size_t multi = 0;
  for (const Unit& u : r.units) {
    if (u.flags & BUFFER_FLAG_CODEC_CONFIG) continue;
    std::vector<Nal> nals = SplitNals(u.bytes);
    if (nals.size() > 1) ++multi;
    for (const Nal& n : nals) {
      EXPECT_EQ(n.startCode, 4);
      // Nal::size leaves out the start code, so the limit applies to the NAL unit alone.
      EXPECT_LE(n.size, 1100u);
      int t = n.header & 0x1F;
      EXPECT_TRUE(t == 1 || t == 5) << t;
    }
  }
  // Each of the six pictures must have been split; otherwise small pictures could meet the size
  // limit without any slicing.
  EXPECT_EQ(multi, 6u);
}

}  // namespace
