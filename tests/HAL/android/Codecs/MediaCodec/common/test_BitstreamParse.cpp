// Picture sizes from H.264 and H.265 parameter sets: hand-built ones, real
// ones from the x264 and x265 encoders, and damaged ones from the far end.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "BitstreamParse.h"
#include "android/Vector.h"
#include "media/ALooper.h"
#include "media/MediaCodec.h"
#include "media/MediaCodecConstants.h"
#include "media/MediaErrors.h"

namespace {

// Writes bits most significant first, with ue(v) and the RBSP trailing bits.
class BitWriter {
 public:
  void bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void bit(uint32_t b) {
    // A byte is added only when its first bit arrives, so back() is the byte being filled:
    // position 0 sets 0x80, position 7 sets 0x01, and position 8 opens the next byte.
    if (m_pos % 8 == 0) m_bytes.push_back(0);
    if (b) m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_pos % 8));
    ++m_pos;
  }
  // The code is v + 1 in binary, behind as many zeros as it has bits after its leading 1. For v =
  // 19, x is 20 = 10100 and n is 4, giving 0000 10100. For v = 0 no zeros are written and the code
  // is a single 1.
  void ue(uint32_t v) {
    uint64_t x = static_cast<uint64_t>(v) + 1;
    int n = 0;
    while ((x >> (n + 1)) != 0) ++n;
    bits(0, n);
    bits(static_cast<uint32_t>(x), n + 1);
  }
  // The closing 1 bit is written even on a byte boundary, where it adds a whole byte 0x80. The
  // padding becomes part of the data, so nothing may be written after this.
  std::vector<uint8_t> finish() {
    bit(1);
    while (m_pos % 8) bit(0);
    return m_bytes;
  }

 private:
  std::vector<uint8_t> m_bytes;
  size_t m_pos = 0;
};

// Field values for one H.264 SPS. The defaults give (19 + 1) * 16 = 320 by (14 + 1) * 16 = 240
// without cropping.
struct AvcSps {
  uint32_t profile = 66;
  uint32_t level = 30;
  uint32_t chroma = 1;
  bool scalingMatrix = false;
  uint32_t firstScalingUe = 1;  // the code of list 0's first delta_scale
  uint32_t pocType = 0;
  uint32_t widthMbsMinus1 = 19;
  // Counts rows of macroblocks for frame-only streams and pairs of rows otherwise: 7 with
  // frameMbsOnly off means (7 + 1) * 2 * 16 = 256 lines.
  uint32_t heightMapUnitsMinus1 = 14;
  bool frameMbsOnly = true;
  bool crop = false;
  // In crop units, not pixels. For 4:2:0 one unit is 2 columns across and 2 lines down, or 4 lines
  // down when frameMbsOnly is off.
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  bool vui = false;
};

// Follows the order and the conditions of the H.264 syntax; one bit too many or too few shifts
// every later field. Emulation prevention bytes are not inserted, so the result is the bare
// syntax.
std::vector<uint8_t> BuildAvcSps(const AvcSps& s) {
  BitWriter w;
  w.bits(0x67, 8);
  w.bits(s.profile, 8);
  w.bits(0, 8);
  w.bits(s.level, 8);
  w.ue(0);
  if (s.profile == 100) {
    w.ue(s.chroma);
    if (s.chroma == 3) w.bit(0);
    w.ue(0);
    w.ue(0);
    w.bit(0);
    w.bit(s.scalingMatrix);
    if (s.scalingMatrix) {
      // List 0 present with a few deltas, the rest absent.
      w.bit(1);
      // Code 4 is -2. With the default first code the running scale starts at 8 and goes 9, 10,
      // 11, 9, 10 and on up to 21. It must not reach 0, because a 0 ends the list early and the
      // remaining codes would be read as other fields.
      for (int j = 0; j < 16; ++j) w.ue(j == 0 ? s.firstScalingUe : j == 3 ? 4 : 1);  // se(+1) = ue 1, se(+2) = ue 3 ...
      for (int i = 1; i < 8; ++i) w.bit(0);
    }
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(s.pocType);
  if (s.pocType == 0) w.ue(2);
  if (s.pocType == 1) {
    w.bit(0);
    w.ue(1);
    w.ue(1);
    // The cycle length: 2 announces exactly the two offsets written next.
    w.ue(2);
    w.ue(3);
    w.ue(4);
  }
  w.ue(1);  // max_num_ref_frames
  w.bit(0);
  w.ue(s.widthMbsMinus1);
  w.ue(s.heightMapUnitsMinus1);
  w.bit(s.frameMbsOnly);
  if (!s.frameMbsOnly) w.bit(0);
  w.bit(1);
  w.bit(s.crop);
  if (s.crop) {
    w.ue(s.cropLeft);
    w.ue(s.cropRight);
    w.ue(s.cropTop);
    w.ue(s.cropBottom);
  }
  w.bit(s.vui);
  return w.finish();
}

// flag is the value expected in the last argument of FindAVCDimensions: true in the table for
// accepted sizes with POC type 0 and no VUI, false for the rest.
struct AvcCase {
  const char* label;
  AvcSps sps;
  int width, height, cropWidth, cropHeight;
  bool flag;
};

AvcSps With(void (*edit)(AvcSps&)) {
  AvcSps s;
  edit(s);
  return s;
}

// Cropped720p has 68 * 16 = 1088 lines, and 4 * 2 cropped leaves 1080. Fields has 256 lines, and 2
// * 4 cropped leaves 248. TooWide is 257 * 16 = 4112 columns, and CropBeyondPicture takes 200 * 2
// = 400 from 320; both must report zeros, not leave the outputs alone.
const AvcCase kAvcCases[] = {
    {"Qvga", AvcSps{}, 320, 240, 320, 240, true},
    {"Cropped720p", With([](AvcSps& s) { s.widthMbsMinus1 = 79; s.heightMapUnitsMinus1 = 67; s.crop = true; s.cropBottom = 4; }),
     1280, 1088, 1280, 1080, true},
    {"High420", With([](AvcSps& s) { s.profile = 100; }), 320, 240, 320, 240, true},
    {"HighScalingMatrix", With([](AvcSps& s) { s.profile = 100; s.scalingMatrix = true; }), 320, 240, 320, 240, true},
    {"Fields", With([](AvcSps& s) { s.frameMbsOnly = false; s.heightMapUnitsMinus1 = 7; s.crop = true; s.cropBottom = 2; }),
     320, 256, 320, 248, true},
    // A delta_scale far outside -128..127 is read modulo 256, without overflow.
    {"HugeScalingDelta", With([](AvcSps& s) { s.profile = 100; s.scalingMatrix = true; s.firstScalingUe = 0xFFFFFFFDu; }),
     320, 240, 320, 240, true},
    {"Vui", With([](AvcSps& s) { s.vui = true; }), 320, 240, 320, 240, false},
    {"PocType1", With([](AvcSps& s) { s.pocType = 1; }), 320, 240, 320, 240, false},
    {"PocType2", With([](AvcSps& s) { s.pocType = 2; }), 320, 240, 320, 240, false},
    {"TooWide", With([](AvcSps& s) { s.widthMbsMinus1 = 256; }), 0, 0, 0, 0, false},
    {"CropBeyondPicture", With([](AvcSps& s) { s.crop = true; s.cropRight = 200; }), 0, 0, 0, 0, false},
};

class AvcDimensions : public ::testing::TestWithParam<AvcCase> {};

TEST_P(AvcDimensions, GivesTheCodedAndCroppedSize) {
  const AvcCase& c = GetParam();
  std::vector<uint8_t> sps = BuildAvcSps(c.sps);
  // No case expects -1, and flag starts as the opposite of the expected value, so an output left
  // unwritten fails the check.
  int w = -1, h = -1, cw = -1, ch = -1;
  bool flag = !c.flag;
  FindAVCDimensions(sps.data(), static_cast<int>(sps.size()), &w, &h, &cw, &ch, flag);
  EXPECT_EQ(w, c.width);
  EXPECT_EQ(h, c.height);
  EXPECT_EQ(cw, c.cropWidth);
  EXPECT_EQ(ch, c.cropHeight);
  EXPECT_EQ(flag, c.flag);
}

INSTANTIATE_TEST_SUITE_P(Sps, AvcDimensions, ::testing::ValuesIn(kAvcCases),
                         [](const ::testing::TestParamInfo<AvcCase>& i) { return i.param.label; });

TEST(AvcDimensions, EmulationPreventionBytesAreRemovedBeforeReading) {
  // Profile, constraint and level all 0 give 67 00 00 00: an encoder writes
  // 67 00 00 03 00, and the 03 is not part of the syntax.
  AvcSps s;
  s.profile = 0;
  s.level = 0;
  std::vector<uint8_t> raw = BuildAvcSps(s);
  ASSERT_EQ(raw[1] | raw[2] | raw[3], 0);
  std::vector<uint8_t> escaped(raw.begin(), raw.begin() + 3);
  escaped.push_back(3);
  escaped.insert(escaped.end(), raw.begin() + 3, raw.end());
  for (const auto& sps : {raw, escaped}) {
    int w, h, cw, ch;
    bool flag;
    FindAVCDimensions(sps.data(), static_cast<int>(sps.size()), &w, &h, &cw, &ch, flag);
    EXPECT_EQ(cw, 320);
    EXPECT_EQ(ch, 240);
  }
}

// ---- H.265 ------------------------------------------------------------------

struct HevcSps {
  uint32_t subLayers = 0;
  bool subProfile = true;
  bool subLevel = true;
  uint32_t width = 640, height = 480;
  bool window = false;
  // Window offsets in units of 2 pixels for 4:2:0: b = 8 on 736 lines hides 16 and leaves 720.
  uint32_t l = 0, r = 0, t = 0, b = 0;
};

std::vector<uint8_t> BuildHevcSps(const HevcSps& s) {
  BitWriter w;
  w.bits(0x4201, 16);  // NAL header, type 33
  // These 8 bits fill byte 2, so the profile block starts at byte 3, its compatibility flags at
  // byte 4 and its constraint flags at byte 8. The emulation byte test relies on these offsets.
  w.bits(0, 4);
  w.bits(s.subLayers, 3);
  w.bit(1);
  // general profile/tier/level: 96 bits, with the level byte 93 last.
  w.bits(0x01, 8);
  w.bits(0x60000000, 32);
  w.bits(0, 32);
  w.bits(0, 16);
  w.bits(93, 8);
  if (s.subLayers > 0) {
    for (uint32_t i = 0; i < s.subLayers; ++i) {
      w.bit(s.subProfile);
      w.bit(s.subLevel);
    }
    // Pads the flag pairs to 8, two bytes in all: 2 sub-layers give 2 real pairs and 6 zero pairs.
    // With subLayers 0 the padding is absent too.
    for (uint32_t i = s.subLayers; i < 8; ++i) w.bits(0, 2);
    for (uint32_t i = 0; i < s.subLayers; ++i) {
      if (s.subProfile) {
        w.bits(0, 32);
        w.bits(0, 32);
        w.bits(0, 24);
      }
      if (s.subLevel) w.bits(90, 8);
    }
  }
  w.ue(0);
  w.ue(1);
  w.ue(s.width);
  w.ue(s.height);
  w.bit(s.window);
  if (s.window) {
    w.ue(s.l);
    w.ue(s.r);
    w.ue(s.t);
    w.ue(s.b);
  }
  w.ue(0);
  return w.finish();
}

// Puts a four-byte start code before each unit. The units are copied unchanged, so one that holds
// 00 00 01 would be split by a reader.
std::vector<uint8_t> AnnexB(std::initializer_list<std::vector<uint8_t>> units) {
  std::vector<uint8_t> out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

struct HevcCase {
  const char* label;
  HevcSps sps;
  int width, height, left, right, top, bottom;  // -1: not written
};

// The braces fill HevcSps in field order, sub-layers first. WindowTooLarge hides 2 * (20 + 20) =
// 80 of 64 columns, and OddWidth has 641, which 4:2:0 cannot carry; both must give 0 x 0 with the
// window outputs untouched.
const HevcCase kHevcCases[] = {
    {"NoSubLayers", HevcSps{}, 640, 480, -1, -1, -1, -1},
    {"TwoSubLayers", HevcSps{2}, 640, 480, -1, -1, -1, -1},
    {"SubLayersLevelOnly", HevcSps{3, false, true}, 640, 480, -1, -1, -1, -1},
    {"Window", HevcSps{0, true, true, 1280, 736, true, 0, 0, 0, 8}, 1280, 736, 0, 0, 0, 8},
    {"WindowTooLarge", HevcSps{0, true, true, 64, 64, true, 20, 20, 0, 0}, 0, 0, -1, -1, -1, -1},
    {"OddWidth", HevcSps{0, true, true, 641, 480}, 0, 0, -1, -1, -1, -1},
};

class HevcDimensions : public ::testing::TestWithParam<HevcCase> {};

TEST_P(HevcDimensions, GivesTheCodedSizeAndWindow) {
  const HevcCase& c = GetParam();
  // A VPS (0x40 >> 1 = 32) and a PPS (0x44 >> 1 = 34) surround the SPS, so the parser has to pick
  // out type 33.
  std::vector<uint8_t> stream = AnnexB({{0x40, 0x01, 0x0C}, BuildHevcSps(c.sps), {0x44, 0x01, 0xC1}});
  int w = -1, h = -1, l = -1, r = -1, t = -1, b = -1;
  MakeHEVCCodecSpecificData(stream.data(), stream.size(), &w, &h, &l, &r, &t, &b);
  EXPECT_EQ(w, c.width);
  EXPECT_EQ(h, c.height);
  EXPECT_EQ(l, c.left);
  EXPECT_EQ(r, c.right);
  EXPECT_EQ(t, c.top);
  EXPECT_EQ(b, c.bottom);
}

INSTANTIATE_TEST_SUITE_P(Sps, HevcDimensions, ::testing::ValuesIn(kHevcCases),
                         [](const ::testing::TestParamInfo<HevcCase>& i) { return i.param.label; });

TEST(HevcDimensions, EmulationByteBeforeALowByteIsDroppedAndKeptBeforeAHighOne) {
  // Width 0 x ... the profile bytes 00 00 give the chance: put 00 00 03 01
  // in the general constraint flags, where the value does not matter.
  std::vector<uint8_t> sps = BuildHevcSps(HevcSps{});
  // Bytes 4..7 are the 32 compatibility flags 0x60000000: make bytes 6, 7
  // zero already, byte 8 (first constraint byte) 0x01 after an 03.
  sps[8] = 0x01;
  // Without the 03, bytes 5 to 8 would read 00 00 00 01, a start code, and cut the unit short.
  std::vector<uint8_t> escaped(sps.begin(), sps.begin() + 8);
  escaped.push_back(3);
  escaped.insert(escaped.end(), sps.begin() + 8, sps.end());
  std::vector<uint8_t> stream = AnnexB({escaped});
  int w = 0, h = 0, l = 0, r = 0, t = 0, b = 0;
  MakeHEVCCodecSpecificData(stream.data(), stream.size(), &w, &h, &l, &r, &t, &b);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);

  // 00 00 03 04: the 03 is data, so the fields after it shift and the
  // size read is not 640 x 480.
  escaped[9] = 0x04;
  stream = AnnexB({escaped});
  // Cleared because the 640 x 480 of the first call would fail the check below if this call writes
  // nothing.
  w = h = 0;
  MakeHEVCCodecSpecificData(stream.data(), stream.size(), &w, &h, &l, &r, &t, &b);
  EXPECT_FALSE(w == 640 && h == 480);
}

TEST(HevcDimensions, NoSpsWritesNothing) {
  std::vector<uint8_t> stream = AnnexB({{0x40, 0x01, 0x0C}, {0x44, 0x01, 0xC1}});
  int w = 7, h = 7, l = 7, r = 7, t = 7, b = 7;
  MakeHEVCCodecSpecificData(stream.data(), stream.size(), &w, &h, &l, &r, &t, &b);
  EXPECT_EQ(w + h + l + r + t + b, 42);
  EXPECT_TRUE(FindNALForHEVC(stream.data(), 2, 32) == nullptr);
  android::sp<android::ABuffer> vps = FindNALForHEVC(stream.data(), stream.size(), 32);
  ASSERT_TRUE(vps != nullptr);
  EXPECT_EQ(vps->size(), 3u);
  EXPECT_EQ(vps->data()[0], 0x40);
}

// ---- NAL walk -----------------------------------------------------------------

TEST(NextNalUnit, FourByteStartCodesLeaveNoZeroBehind) {
  // The first unit is at offsets 4 to 6. Offset 7 is the extra zero of the four-byte start code
  // and belongs to neither unit: the size stops at 3 and the cursor moves on to offset 8.
  const std::vector<uint8_t> b = {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xCC, 0xDD};
  const unsigned char* data = b.data();
  unsigned long size = b.size();
  const unsigned char* nal;
  unsigned long nalSize;
  ASSERT_EQ(getNextNALUnit(&data, &size, &nal, &nalSize, false), 0);
  EXPECT_EQ(nal, b.data() + 4);
  EXPECT_EQ(nalSize, 3u);
  EXPECT_EQ(data, b.data() + 8);  // at the second 00 00 01
  EXPECT_EQ(size, b.size() - 8);
  // The last unit is only complete when a start code is known to follow.
  const unsigned char* keep = data;
  // -11 is -EAGAIN, and the cursor stays put, so a caller can append data and ask again.
  EXPECT_EQ(getNextNALUnit(&data, &size, &nal, &nalSize, false), -11);
  EXPECT_EQ(data, keep);
  EXPECT_EQ(nal, nullptr);
  // With the last argument true, the end of the buffer also ends the unit. The cursor then becomes
  // null with size 0, which a loop has to test before calling again.
  ASSERT_EQ(getNextNALUnit(&data, &size, &nal, &nalSize, true), 0);
  EXPECT_EQ(nalSize, 3u);
  EXPECT_EQ(nal[0], 0x68);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

// A start code right behind another leaves the unit between them empty; it
// is still handed out with its one header byte, never with size 0.
TEST(NextNalUnit, StartCodeRightBehindAnotherGivesAOneByteUnit) {
  // The unit at offset 3 is the first zero of the second start code. The cursor is left on that
  // same byte, so the next call still sees the whole 00 00 01 and reaches 0x68.
  const std::vector<uint8_t> b = {0, 0, 1, 0, 0, 1, 0x68, 0xCC, 0xDD};
  const unsigned char* data = b.data();
  unsigned long size = b.size();
  const unsigned char* nal;
  unsigned long nalSize;
  ASSERT_EQ(getNextNALUnit(&data, &size, &nal, &nalSize, false), 0);
  EXPECT_EQ(nal, b.data() + 3);
  EXPECT_EQ(nalSize, 1u);
  EXPECT_EQ(data, b.data() + 3);  // at the second 00 00 01
  ASSERT_EQ(getNextNALUnit(&data, &size, &nal, &nalSize, true), 0);
  EXPECT_EQ(nal, b.data() + 6);
  EXPECT_EQ(nalSize, 3u);
}

TEST(NextNalUnit, NoStartCodeKeepsTheLastTwoBytes) {
  // The two zeros at the end could be the front of a start code that continues in later data, so
  // they are kept while the 4 bytes before them are dropped.
  const std::vector<uint8_t> b = {1, 2, 3, 4, 0, 0};
  const unsigned char* data = b.data();
  unsigned long size = b.size();
  const unsigned char* nal;
  unsigned long nalSize;
  EXPECT_EQ(getNextNALUnit(&data, &size, &nal, &nalSize, true), -11);
  EXPECT_EQ(data, b.data() + 4);
  EXPECT_EQ(size, 2u);
  const std::vector<uint8_t> tail = {0, 0, 1};
  data = tail.data();
  size = tail.size();
  EXPECT_EQ(getNextNALUnit(&data, &size, &nal, &nalSize, true), -11);
}

// ---- Real parameter sets --------------------------------------------------------

std::vector<uint8_t> CodecConfig(const char* mime, int width, int height) {
  using namespace android;
  sp<ALooper> looper = new ALooper();
  looper->start();
  sp<MediaCodec> codec = MediaCodec::CreateByType(looper, mime, true);
  if (!codec) return {};
  sp<AMessage> f = new AMessage();
  f->setString("mime", mime);
  f->setInt32("width", width);
  f->setInt32("height", height);
  f->setInt32("encoder", 1);
  f->setInt32("color-format", COLOR_FormatYUV420SemiPlanar);
  f->setInt32("bitrate", 500000);
  f->setInt32("frame-rate", 15);
  f->setInt32("i-frame-interval", 1);
  std::vector<uint8_t> out;
  Vector<sp<MediaCodecBuffer>> inputs, outputs;
  // Order matters: the buffer arrays can be fetched only once the codec is configured and started.
  if (codec->configure(f, nullptr, nullptr, 0) == OK && codec->start() == OK &&
      codec->getInputBuffers(&inputs) == OK && codec->getOutputBuffers(&outputs) == OK) {
    size_t index;
    if (codec->dequeueInputBuffer(&index, 1000000) == OK) {
      std::memset(inputs[index]->base(), 128, inputs[index]->capacity());
      codec->queueInputBuffer(index, 0, inputs[index]->capacity(), 0, 0);
      // Each wait lasts up to 1000000 microseconds. A result other than OK, such as a format
      // change or a timeout, uses up one of the ten tries.
      for (int tries = 0; tries < 10 && out.empty(); ++tries) {
        size_t offset, size;
        int64_t pts;
        uint32_t flags;
        status_t s = codec->dequeueOutputBuffer(&index, &offset, &size, &pts, &flags, 1000000);
        if (s == OK) {
          if (flags & BUFFER_FLAG_CODEC_CONFIG) {
            // Copied before the release, after which the buffer belongs to the codec again.
            out.assign(outputs[index]->base() + offset, outputs[index]->base() + offset + size);
          }
          codec->releaseOutputBuffer(index);
        }
      }
    }
  }
  codec->release();
  return out;
}

struct RealCase {
  int width, height;
};

class RealParameterSets : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealParameterSets, X264SpsGivesTheEncodedSize) {
  std::vector<uint8_t> config = CodecConfig("video/avc", GetParam().width, GetParam().height);
  ASSERT_GT(config.size(), 8u);
  ASSERT_EQ(config[4] & 0x1F, 7);
  const unsigned char* data = config.data();
  unsigned long size = config.size();
  const unsigned char* nal;
  unsigned long nalSize;
  ASSERT_EQ(getNextNALUnit(&data, &size, &nal, &nalSize, true), 0);
  int w, h, cw, ch;
  bool flag;
  FindAVCDimensions(nal, static_cast<int>(nalSize), &w, &h, &cw, &ch, flag);
  EXPECT_EQ(cw, GetParam().width);
  EXPECT_EQ(ch, GetParam().height);
  EXPECT_EQ(w % 16, 0);
}

TEST_P(RealParameterSets, X265SpsGivesTheEncodedSize) {
  std::vector<uint8_t> config = CodecConfig("video/hevc", GetParam().width, GetParam().height);
  ASSERT_GT(config.size(), 8u);
  // The offsets start at 0 because they are not written when the SPS has no window; the coded size
  // then counts in full.
  int w = 0, h = 0, l = 0, r = 0, t = 0, b = 0;
  MakeHEVCCodecSpecificData(config.data(), config.size(), &w, &h, &l, &r, &t, &b);
  EXPECT_EQ(w - 2 * (l + r), GetParam().width);
  EXPECT_EQ(h - 2 * (t + b), GetParam().height);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RealParameterSets,
                         ::testing::Values(RealCase{176, 144}, RealCase{640, 480}, RealCase{1280, 720}),
                         [](const ::testing::TestParamInfo<RealCase>& i) {
                           return std::to_string(i.param.width) + "x" + std::to_string(i.param.height);
                         });

// ---- Damaged input ------------------------------------------------------------

bool SizesInBounds(int w, int h) {
  // Either refused as 0 x 0, or even and within 16 to 4096 on both sides. A leftover -1 fails, so
  // the outputs must have been written.
  return (w == 0 && h == 0) || (w >= 16 && w <= 4096 && h >= 16 && h <= 4096 && w % 2 == 0 && h % 2 == 0);
}

TEST(DamagedInput, EveryPrefixAndRandomBytesGiveBoundedSizes) {
  std::vector<std::vector<uint8_t>> fixtures;
  for (const AvcCase& c : kAvcCases) fixtures.push_back(BuildAvcSps(c.sps));
  std::vector<std::vector<uint8_t>> hevc;
  for (const HevcCase& c : kHevcCases) hevc.push_back(AnnexB({BuildHevcSps(c.sps)}));

  for (const auto& f : fixtures) {
    for (size_t n = 0; n <= f.size(); ++n) {
      std::vector<uint8_t> prefix(f.begin(), f.begin() + n);  // exact size: ASan sees any over-read
      int w = -1, h = -1, cw = -1, ch = -1;
      bool flag;
      FindAVCDimensions(prefix.data(), static_cast<int>(n), &w, &h, &cw, &ch, flag);
      EXPECT_TRUE(SizesInBounds(w, h) && SizesInBounds(cw, ch)) << n;
    }
  }
  for (const auto& f : hevc) {
    for (size_t n = 0; n <= f.size(); ++n) {
      std::vector<uint8_t> prefix(f.begin(), f.begin() + n);
      // Starts at 0, not -1: a prefix too short to hold an SPS writes nothing, and that counts as
      // refused.
      int w = 0, h = 0, l = 0, r = 0, t = 0, b = 0;
      MakeHEVCCodecSpecificData(prefix.data(), n, &w, &h, &l, &r, &t, &b);
      EXPECT_TRUE(SizesInBounds(w, h)) << n;
    }
  }
  std::mt19937 rng(12345);
  for (int i = 0; i < 10000; ++i) {
    std::vector<uint8_t> junk(1 + rng() % 64);
    // The extra zeros make start codes, 00 00 03 and long zero runs more frequent than in even
    // noise.
    for (auto& byte : junk) byte = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    int w = -1, h = -1, cw = -1, ch = -1;
    bool flag;
    FindAVCDimensions(junk.data(), static_cast<int>(junk.size()), &w, &h, &cw, &ch, flag);
    ASSERT_TRUE(SizesInBounds(w, h) && SizesInBounds(cw, ch));
    // The header byte 0x42 means type 33, which takes the junk past the unit search and into the
    // SPS fields.
    std::vector<uint8_t> stream = {0, 0, 1, 0x42};
    stream.insert(stream.end(), junk.begin(), junk.end());
    int hw = 0, hh = 0, l = 0, r = 0, t = 0, b = 0;
    MakeHEVCCodecSpecificData(stream.data(), stream.size(), &hw, &hh, &l, &r, &t, &b);
    ASSERT_TRUE(SizesInBounds(hw, hh));
    const unsigned char* data = junk.data();
    unsigned long size = junk.size();
    const unsigned char* nal;
    unsigned long nalSize;
    int guard = 0;
    // The null test ends the walk after the last unit. Junk is at most 64 bytes, so the guard
    // matters only if the cursor stops advancing.
    while (data && getNextNALUnit(&data, &size, &nal, &nalSize, true) == 0 && ++guard < 100) {
      ASSERT_GE(nal, junk.data());
      ASSERT_LE(nal + nalSize, junk.data() + junk.size());
    }
  }
}

TEST(DamagedInput, UeWithTooManyLeadingZerosIsRefused) {
  // 32 zeros and then a 1: the code would need 33 bits, so 0xFFFFFFFF reports the refusal. The
  // longest code that fits has 31 zeros and ends at 0xFFFFFFFE, so the two cannot be confused.
  const uint8_t zeros[8] = {0, 0, 0, 0, 0x80, 0, 0, 0};
  android::ABitReader br(zeros, sizeof(zeros));
  EXPECT_EQ(parseUE(&br), 0xFFFFFFFFu);
  const uint8_t ok[1] = {0x38};  // 0011 1 -> 00111 = 6
  android::ABitReader r2(ok, 1);
  EXPECT_EQ(parseUE(&r2), 6u);
}

}  // namespace
