// Image utilities against hand-computed pictures.
#include "ImageUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "TestSupport.h"
#include "qoz/qoz.h"

namespace {

using hal_image_test::LogCapture;
using hal_image_test::Psnr;

// Runs rotation, resizing, chroma swapping, cropping, colour conversion and camera plane copies on
// small pictures whose samples can be worked out by hand. Most tests build them with Raw, which
// holds a packed picture with guard bytes behind it and hides the chroma layout behind U and V. A
// test fills the source, calls one function, then compares samples through the accessors and
// checks the guard for writes past the end. Refused calls must return 1 and, where a destination
// is given, leave it as it was.
constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

const _eRawDataType kNV12 = KMR_RAW_NV12;
const _eRawDataType kNV21 = KMR_RAW_NV21;
const _eRawDataType kI420 = KMR_RAW_I420;

// A packed 4:2:0 picture followed by guard bytes.
struct Raw {
  // The whole buffer starts as guard value, picture area included, which is what lets Untouched
  // find a write anywhere. A 16 x 8 picture has 192 bytes and 64 more behind them.
  Raw(int w, int h, _eRawDataType t = KMR_RAW_NV12)
      : width(w), height(h), type(t), bytes(static_cast<size_t>(w) * h * 3 / 2),
        mem(bytes + kGuardBytes, kGuard) {}
  uint8_t* data() { return mem.data(); }
  uint8_t& Y(int x, int y) { return mem[static_cast<size_t>(y) * width + x]; }
  uint8_t& U(int x, int y) { return Chroma(x, y, false); }
  uint8_t& V(int x, int y) { return Chroma(x, y, true); }
  bool GuardIntact() const {
    for (size_t i = bytes; i < mem.size(); ++i)
      if (mem[i] != kGuard) return false;
    return true;
  }
  // Useful only for a picture that was never filled. A write of the guard value itself would go
  // unnoticed.
  bool Untouched() const {
    for (uint8_t b : mem)
      if (b != kGuard) return false;
    return true;
  }
  // Neighbouring samples differ, and x and y have different factors, so a shifted or transposed
  // copy gives wrong values. Larger pictures wrap modulo 256, so values repeat there.
  void FillMarked() {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) Y(x, y) = static_cast<uint8_t>(x * 7 + y * 13);
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x) {
        U(x, y) = static_cast<uint8_t>(x * 3 + y * 5);
        V(x, y) = static_cast<uint8_t>(255 - x - y * 11);
      }
  }

  int width;
  int height;
  _eRawDataType type;
  // Must stay declared before mem: members are initialised in declaration order, and the size of
  // mem is computed from bytes.
  size_t bytes;
  std::vector<uint8_t> mem;

 private:
  // Takes chroma coordinates, half the luma ones. In a 16 x 8 picture, V(1, 1) is byte 169 in I420
  // (128 luma, 32 for the U plane, 8 + 1), 147 in NV12 and 146 in NV21. The type is read on each
  // call, so changing it makes the same bytes read as another layout without moving them.
  uint8_t& Chroma(int x, int y, bool v) {
    const size_t luma = static_cast<size_t>(width) * height;
    if (type == KMR_RAW_I420) {
      const size_t plane = luma / 4;
      return mem[luma + (v ? plane : 0) + static_cast<size_t>(y) * (width / 2) + x];
    }
    const bool vFirst = type == KMR_RAW_NV21;
    return mem[luma + static_cast<size_t>(y) * width + 2 * x + ((v != vFirst) ? 1 : 0)];
  }
};

// Code 1 turns a quarter counter-clockwise, code 2 clockwise: the corner
// markers of a 320 x 240 picture end up where the rotation sense says.
TEST(HalImageRotate, QuarterAndHalfTurnsMoveTheCorners) {
  struct Row {
    int code;
    int w, h;            // output size
    int tlX, tlY;        // where the input's top-left corner lands
    int trX, trY;        // and its top-right corner
  };
  // Two corners are enough to tell the codes apart. Code 3 is the half turn, 0 a plain copy, 4
  // swaps left and right, and 5 swaps top and bottom. With one corner alone, code 4 would look the
  // same as a clockwise turn on a square picture.
  const Row rows[] = {
      {1, 240, 320, 0, 319, 0, 0},     // counter-clockwise
      {2, 240, 320, 239, 0, 239, 319}, // clockwise
      {3, 320, 240, 319, 239, 0, 239},
      {0, 320, 240, 0, 0, 319, 0},
      {4, 320, 240, 319, 0, 0, 0},
      {5, 320, 240, 0, 239, 319, 239},
  };
  for (const Row& r : rows) {
    Raw src(320, 240);
    // Fills the picture but not the guard. The two marked samples then stand out against a flat
    // 16.
    std::memset(src.data(), 16, src.bytes);
    src.Y(0, 0) = 200;
    src.Y(319, 0) = 100;
    Raw dst(r.w, r.h);
    ASSERT_EQ(Rotate(src.data(), dst.data(), 320, 240, r.code, kNV12, kNV12), 0) << r.code;
    EXPECT_EQ(dst.Y(r.tlX, r.tlY), 200) << "code " << r.code;
    EXPECT_EQ(dst.Y(r.trX, r.trY), 100) << "code " << r.code;
    EXPECT_TRUE(dst.GuardIntact()) << "code " << r.code;
  }
}

// Any raw type other than I420 and NV21 is NV12, on either side.
TEST(HalImageRotate, UnknownRawTypeIsNV12) {
  const _eRawDataType five = static_cast<_eRawDataType>(5);
  Raw src(16, 8);
  src.FillMarked();
  Raw expected(8, 16), a(8, 16), b(8, 16);
  ASSERT_EQ(Rotate(src.data(), expected.data(), 16, 8, 2, kNV12, kNV12), 0);
  ASSERT_EQ(Rotate(src.data(), a.data(), 16, 8, 2, five, kNV12), 0);
  ASSERT_EQ(Rotate(src.data(), b.data(), 16, 8, 2, kNV12, five), 0);
  // Comparing mem takes in luma, chroma and guard at once.
  EXPECT_EQ(a.mem, expected.mem);
  EXPECT_EQ(b.mem, expected.mem);
}

// Source and destination layouts are given apart: NV21 in, I420 out.
TEST(HalImageRotate, ConvertsLayoutWhileTurning) {
  Raw src(16, 8, kNV21);
  src.FillMarked();
  Raw dst(8, 16, kI420);
  ASSERT_EQ(Rotate(src.data(), dst.data(), 16, 8, 2, kNV21, kI420), 0);
  // Clockwise: output (x, y) comes from input (y, h - 1 - x).
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(dst.Y(x, y), src.Y(y, 7 - x));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 4; ++x) {
      // The same turn on the 8 x 4 chroma grid, hence 3 - x. The accessors read NV21 on one side
      // and I420 on the other, so U and V are also shown to have kept their places.
      ASSERT_EQ(dst.U(x, y), src.U(y, 3 - x));
      ASSERT_EQ(dst.V(x, y), src.V(y, 3 - x));
    }
  Raw back(16, 8, kI420);  // and back, counter-clockwise
  // The input is now the turned picture, so its size is given as 8 x 16.
  ASSERT_EQ(Rotate420(dst.data(), back.data(), 8, 16, 1), 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(back.Y(x, y), src.Y(x, y));
}

TEST(HalImageRotate, RefusedSizesWriteNothing) {
  Raw src(16, 8);
  Raw dst(16, 8);
  // One reason for each call: zero width, odd width, and a rotation code outside the known ones.
  EXPECT_EQ(Rotate(src.data(), dst.data(), 0, 8, 2, kNV12, kNV12), 1);
  EXPECT_EQ(Rotate(src.data(), dst.data(), 15, 8, 0, kNV12, kNV12), 1);
  EXPECT_EQ(Rotate(src.data(), dst.data(), 16, 8, 9, kNV12, kNV12), 1);
  EXPECT_TRUE(dst.Untouched());
}

TEST(HalImageResize, FlatPictureKeepsItsColourInEachLayout) {
  for (_eRawDataType t : {kNV12, kNV21, kI420}) {
    Raw src(640, 480, t);
    src.FillMarked();
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) src.Y(x, y) = 81;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) {
        src.U(x, y) = 90;
        src.V(x, y) = 240;
      }
    Raw dst(360, 270, t);
    // Resize420 takes no raw type, while Resize is told the layout of the chroma.
    if (t == kI420) {
      ASSERT_EQ(Resize420(src.data(), 640, 480, dst.data(), 360, 270), 0);
    } else {
      ASSERT_EQ(Resize(src.data(), 640, 480, dst.data(), 360, 270, t), 0);
    }
    // The last luma sample; (179, 134) below is the last chroma sample of the 180 x 135 grid. On a
    // flat picture the filter cannot change the value, so a difference points to a wrong position
    // or swapped chroma.
    EXPECT_EQ(dst.Y(359, 269), 81);
    EXPECT_EQ(dst.U(100, 100), 90) << t;
    EXPECT_EQ(dst.V(179, 134), 240) << t;
    EXPECT_TRUE(dst.GuardIntact());
  }
}

TEST(HalImageResize, ZeroSizedTargetWritesNothing) {
  Raw src(64, 48);
  Raw dst(32, 24);
  EXPECT_EQ(Resize(src.data(), 64, 48, dst.data(), 0, 24, kNV12), 1);
  EXPECT_EQ(Resize(src.data(), 0, 0, dst.data(), 32, 24, kNV12), 1);
  EXPECT_TRUE(dst.Untouched());
}

// Chroma sizes around the 32-byte block: below, exact, one pair over.
TEST(HalImageSwap, NV21ToNV12CopiesLumaAndSwapsPairs) {
  // The chroma sizes in bytes are 12, 32, 34, 66 and 30. 34 and 66 leave one pair after one and
  // two full blocks, which the code for the remainder has to handle.
  const int sizes[][2] = {{6, 4}, {8, 8}, {34, 2}, {66, 2}, {10, 6}};
  for (const auto& s : sizes) {
    Raw src(s[0], s[1], kNV21);
    src.FillMarked();
    Raw dst(s[0], s[1], kNV12);
    ASSERT_EQ(ConvertNV21toNV12(src.data(), dst.data(), s[0], s[1]), 0);
    for (int y = 0; y < s[1]; ++y)
      for (int x = 0; x < s[0]; ++x) ASSERT_EQ(dst.Y(x, y), src.Y(x, y));
    for (int y = 0; y < s[1] / 2; ++y)
      for (int x = 0; x < s[0] / 2; ++x) {
        // src is read as NV21 and dst as NV12, so equal values mean that the two bytes of each
        // pair have changed places.
        ASSERT_EQ(dst.U(x, y), src.U(x, y)) << s[0] << "x" << s[1];
        ASSERT_EQ(dst.V(x, y), src.V(x, y)) << s[0] << "x" << s[1];
      }
    EXPECT_TRUE(dst.GuardIntact());
  }
  Raw dst(6, 4);
  EXPECT_EQ(ConvertNV21toNV12(nullptr, dst.data(), 6, 4), 1);
  EXPECT_TRUE(dst.Untouched());
}

TEST(HalImageSwap, InPlaceTwiceGivesTheInputBack) {
  const int sizes[][2] = {{6, 4}, {64, 2}, {66, 2}, {98, 2}, {320, 240}};
  for (const auto& s : sizes) {
    Raw pic(s[0], s[1], kNV21);
    pic.FillMarked();
    // Includes the guard bytes, so the final comparison also covers them.
    const std::vector<uint8_t> original = pic.mem;
    ASSERT_EQ(NV21toNV12InPlace(pic.data(), s[0], s[1]), 0);
    EXPECT_EQ(0, std::memcmp(pic.data(), original.data(), static_cast<size_t>(s[0]) * s[1]))
        << "luma untouched";
    // Only the label changes, so that V now reads the second byte of each pair.
    pic.type = kNV12;
    // In NV21 the last pair starts with V at bytes - 2; after the swap that value must be at bytes
    // - 1. For 6 x 4 this is byte 34 moving to 35.
    EXPECT_EQ(pic.V(s[0] / 2 - 1, s[1] / 2 - 1), original[pic.bytes - 2]) << "last pair swapped";
    EXPECT_TRUE(pic.GuardIntact());
    ASSERT_EQ(NV21toNV12InPlace(pic.data(), s[0], s[1]), 0);
    EXPECT_EQ(pic.mem, original);
  }
  uint8_t one[4] = {1, 2, 3, 4};
  // A 1 x 1 picture has no complete chroma pair and is refused; the buffer must keep its values.
  EXPECT_EQ(NV21toNV12InPlace(one, 1, 1), 1);
  EXPECT_EQ(NV21toNV12InPlace(nullptr, 8, 8), 1);
  EXPECT_EQ(one[1], 2);
}

TEST(HalImageCrop, CentredWindowAtEvenOffsets) {
  struct Row {
    int sw, sh, dw, dh;
    int col, row;  // expected window origin
  };
  // The origin is half the size difference, rounded down to an even number: 352 to 320 gives 16,
  // while 70 to 64 gives 3 and so 2. One chroma pair serves two columns and two rows of luma, so
  // an odd origin would put the colours out of step with the luma.
  const Row rows[] = {
      {352, 288, 320, 240, 16, 24}, {640, 480, 320, 240, 160, 120},
      {64, 48, 64, 48, 0, 0},       {70, 50, 64, 44, 2, 2},
      {220, 180, 220, 180, 0, 0},
  };
  for (const Row& r : rows) {
    Raw src(r.sw, r.sh);
    src.FillMarked();
    Raw dst(r.dw, r.dh);
    ASSERT_EQ(CropImage(dst.data(), r.dw, r.dh, src.data(), r.sw, r.sh), 0);
    for (int y = 0; y < r.dh; ++y)
      for (int x = 0; x < r.dw; ++x) ASSERT_EQ(dst.Y(x, y), src.Y(r.col + x, r.row + y)) << r.sw;
    for (int y = 0; y < r.dh / 2; ++y)
      for (int x = 0; x < r.dw / 2; ++x) {
        // The chroma origin is exactly half the luma origin, which works because that is even.
        ASSERT_EQ(dst.U(x, y), src.U(r.col / 2 + x, r.row / 2 + y)) << r.sw;
        ASSERT_EQ(dst.V(x, y), src.V(r.col / 2 + x, r.row / 2 + y)) << r.sw;
      }
    EXPECT_TRUE(dst.GuardIntact());
  }
}

TEST(HalImageCrop, DegenerateAndOversizedWindows) {
  Raw src(64, 48);
  src.FillMarked();
  Raw one(32, 2);  // room for a 32 x 2 picture, but only one row is asked for
  ASSERT_EQ(CropImage(one.data(), 32, 1, src.data(), 64, 48), 0);
  // Half of 48 - 1, rounded down, is 23, and the even rule makes it row 22. The column is (64 -
  // 32) / 2 = 16.
  for (int x = 0; x < 32; ++x) EXPECT_EQ(one.mem[x], src.Y(16 + x, 22));
  // A height of 1 gives zero chroma rows, so writing stops after the 32 luma bytes.
  for (size_t i = 32; i < one.mem.size(); ++i) ASSERT_EQ(one.mem[i], kGuard) << "only one luma row";

  Raw none(32, 24);
  EXPECT_EQ(CropImage(none.data(), 32, 0, src.data(), 64, 48), 1);
  EXPECT_EQ(CropImage(none.data(), 32, -2, src.data(), 64, 48), 1);
  // A window larger than the source would start before it: refused.
  EXPECT_EQ(CropImage(none.data(), 66, 24, src.data(), 64, 48), 1);
  EXPECT_EQ(CropImage(none.data(), 32, 50, src.data(), 64, 48), 1);
  EXPECT_TRUE(none.Untouched());
}

TEST(HalImagePlanar, NV12ToI420InPlace) {
  Raw pic(4, 2);
  std::memset(pic.data(), 7, 8);
  // Two U, V pairs. Made planar, the four bytes must read 10, 11, 20, 21.
  const uint8_t pairs[] = {10, 20, 11, 21};
  std::memcpy(pic.data() + 8, pairs, sizeof pairs);
  // Taken right before the call, so that a block still held after it shows up as a higher count.
  const long live = QOZMemLiveBlocks();
  ASSERT_EQ(ConvertNV12toI420(pic.data(), 4, 2), 0);
  EXPECT_EQ(pic.mem[8], 10);
  EXPECT_EQ(pic.mem[9], 11);
  EXPECT_EQ(pic.mem[10], 20);
  EXPECT_EQ(pic.mem[11], 21);
  EXPECT_EQ(pic.mem[0], 7);
  EXPECT_EQ(QOZMemLiveBlocks(), live) << "the temporary is freed";

  Raw src(16, 8);
  src.FillMarked();
  // The conversion overwrites its input, so src is kept as the NV12 reference.
  Raw planar = src;
  ASSERT_EQ(ConvertNV12toI420(planar.data(), 16, 8), 0);
  planar.type = kI420;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      ASSERT_EQ(planar.U(x, y), src.U(x, y));
      ASSERT_EQ(planar.V(x, y), src.V(x, y));
    }
  EXPECT_TRUE(planar.GuardIntact());
  EXPECT_EQ(ConvertNV12toI420(nullptr, 16, 8), 1);
}

TEST(HalImageRgb, UnsupportedRawTypeWritesNothing) {
  LogCapture log;
  Raw src(16, 8);
  std::vector<uint8_t> rgb(16 * 8 * 4, kGuard);
  EXPECT_EQ(ConvertToRGB(static_cast<_eRawDataType>(5), src.data(), rgb.data(), 16, 8, 16, false), 1);
  EXPECT_TRUE(log.Has("not supported format"));
  EXPECT_EQ(ConvertToRGB(kNV12, nullptr, rgb.data(), 16, 8, 16, false), 1);
  for (uint8_t b : rgb) ASSERT_EQ(b, kGuard);
}

// A longer output row leaves the bytes past the picture alone; RGBA gets
// alpha 255.
TEST(HalImageRgb, EveryLayoutToRgbWithRowLength) {
  for (_eRawDataType t : {kNV12, kNV21, kI420}) {
    for (bool alpha : {false, true}) {
      Raw src(16, 8, t);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) src.Y(x, y) = 82;
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
          // With luma 82, these chroma values give nearly pure red. Swapped U and V would give
          // blue instead, so the check below also proves the chroma order of each layout.
          src.U(x, y) = 90;
          src.V(x, y) = 240;
        }
      const int bpp = alpha ? 4 : 3;
      const int rowLength = 20;
      // The row length is in pixels, not bytes. With alpha a row has 80 bytes, 64 of picture and
      // 16 that must stay as they are; without it, 60 bytes, 48 and 12.
      std::vector<uint8_t> rgb(static_cast<size_t>(rowLength) * bpp * 8, kGuard);
      ASSERT_EQ(ConvertToRGB(t, src.data(), rgb.data(), 16, 8, rowLength, alpha), 0);
      // The pixel at x = 9, y = 5. Row 5 is reached correctly only if the row length, not the
      // picture width, was used for stepping.
      const uint8_t* px = &rgb[(5 * rowLength + 9) * bpp];
      EXPECT_NEAR(px[0], 255, 3) << t;
      EXPECT_NEAR(px[1], 0, 3) << t;
      EXPECT_NEAR(px[2], 0, 3) << t;
      if (alpha) {
        EXPECT_EQ(px[3], 255);
      }
      for (int y = 0; y < 8; ++y)
        for (int i = 16 * bpp; i < rowLength * bpp; ++i)
          ASSERT_EQ(rgb[static_cast<size_t>(y) * rowLength * bpp + i], kGuard);
    }
  }
}

TEST(HalImageRgb, Rgb24ToNV12AndBack) {
  const int w = 64;
  const int h = 48;
  std::vector<uint8_t> rgb(w * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The three ramps stay within 0 to 252, 0 to 235 and 90 to 200, so no value wraps. Sharp
      // edges would lose much of their colour when chroma is halved, and the round trip would miss
      // the limit below.
      rgb[(y * w + x) * 3 + 0] = static_cast<uint8_t>(x * 4);
      rgb[(y * w + x) * 3 + 1] = static_cast<uint8_t>(y * 5);
      rgb[(y * w + x) * 3 + 2] = static_cast<uint8_t>(200 - x - y);
    }
  Raw nv12(w, h);
  ASSERT_EQ(ConvertRGB24toNV12(rgb.data(), nv12.data(), w, h), 0);
  EXPECT_TRUE(nv12.GuardIntact());
  std::vector<uint8_t> back(w * h * 3);
  ASSERT_EQ(ConvertToRGB(kNV12, nv12.data(), back.data(), w, h, w, false), 0);
  // The way through NV12 halves the chroma and rounds, so the result is compared by
  // signal-to-noise ratio and not byte by byte.
  EXPECT_GT(Psnr(rgb.data(), back.data(), rgb.size()), 35.0);
}

}  // namespace

namespace {

// A camera image's planes, as the three layouts hand them out with padded
// rows, all copy into the same packed NV12 picture.
TEST(HalImageCamera, EveryLayoutWithPaddedRowsCopiesToPackedNV12) {
  constexpr int w = 8, h = 4, pad = 5, stride = w + pad, cw = w / 2, ch = h / 2;
  std::vector<uint8_t> expected(w * h * 3 / 2);
  // Luma takes 0 to 31, U 100 to 107 and V 200 to 207. The ranges do not meet, and the padding
  // value 0xEE is in none of them, so a byte from the wrong plane or from the padding is noticed.
  for (int i = 0; i < w * h; ++i) expected[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < cw * ch; ++i) {
    expected[w * h + 2 * i] = static_cast<uint8_t>(100 + i);      // U
    expected[w * h + 2 * i + 1] = static_cast<uint8_t>(200 + i);  // V
  }
  std::vector<uint8_t> luma(stride * h, 0xEE);
  for (int r = 0; r < h; ++r) std::memcpy(&luma[r * stride], &expected[r * w], w);
  for (const char* layout : {"NV12", "NV21", "I420"}) {
    SCOPED_TRACE(layout);
    const bool planar = std::strcmp(layout, "I420") == 0;
    const bool vFirst = std::strcmp(layout, "NV21") == 0;
    // Room for two padded planes of 26 bytes each. I420 uses both halves; the interleaved layouts
    // use only the first.
    std::vector<uint8_t> chroma(stride * ch * 2, 0xEE);
    // The last value is the distance between two samples of the same chroma plane: 1 when planar,
    // 2 when U and V alternate. The two null pointers are the chroma planes, set once the buffer
    // is filled.
    Yuv420Planes in{luma.data(), stride, nullptr, nullptr, stride, planar ? 1 : 2};
    for (int r = 0; r < ch; ++r) {
      for (int c = 0; c < cw; ++c) {
        const uint8_t u = expected[w * h + 2 * (r * cw + c)], v = expected[w * h + 2 * (r * cw + c) + 1];
        if (planar) {
          chroma[r * stride + c] = u;
          chroma[stride * ch + r * stride + c] = v;
        } else {
          chroma[r * stride + 2 * c + (vFirst ? 1 : 0)] = u;
          chroma[r * stride + 2 * c + (vFirst ? 0 : 1)] = v;
        }
      }
    }
    // For the interleaved layouts both pointers lead into the same rows, one byte apart. Which of
    // them comes first is what tells NV12 from NV21.
    in.u = planar ? chroma.data() : chroma.data() + (vFirst ? 1 : 0);
    in.v = planar ? chroma.data() + stride * ch : chroma.data() + (vFirst ? 0 : 1);
    std::vector<uint8_t> out(w * h * 3 / 2, 0);
    ASSERT_EQ(CopyToNV12(in, out.data(), w, h), 0);
    EXPECT_EQ(out, expected);
  }
}

TEST(HalImageCamera, OtherLayoutsAreLeftToTheCaller) {
  std::vector<uint8_t> planes(64, 1), out(24, 7);
  // The samples are two bytes apart as in a pair layout, but U and V start 24 bytes from each
  // other instead of one.
  const Yuv420Planes apart{planes.data(), 4, planes.data() + 16, planes.data() + 40, 4, 2};  // neither pair order
  // U and V are neighbours here, but a step of 3 fits neither the planar nor the pair layout.
  const Yuv420Planes wide{planes.data(), 4, planes.data() + 16, planes.data() + 17, 8, 3};
  EXPECT_EQ(CopyToNV12(apart, out.data(), 4, 4), 1);
  EXPECT_EQ(CopyToNV12(wide, out.data(), 4, 4), 1);
  EXPECT_EQ(CopyToNV12(apart, out.data(), 3, 4), 1);
  EXPECT_EQ(out, std::vector<uint8_t>(24, 7));
}

}  // namespace
