// pixop_csc and pixop_cpy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "TestPicture.h"
#include "pixop/pixop.h"

namespace {

using pixop_test::TestPicture;

// Each row gives one colour in both forms, so the same table checks both directions of the
// conversion. Grey shows the limited range: 16 + 219 x 128 / 255 is about 126, where full range
// would give 128.
struct Colour {
  const char* name;
  uint8_t r, g, b;
  uint8_t y, u, v;  // BT.601, limited range
};
constexpr Colour kColours[] = {
    {"black", 0, 0, 0, 16, 128, 128},     {"white", 255, 255, 255, 235, 128, 128},
    {"red", 255, 0, 0, 82, 90, 240},      {"green", 0, 255, 0, 145, 54, 34},
    {"blue", 0, 0, 255, 41, 240, 110},    {"grey", 128, 128, 128, 126, 128, 128},
};
constexpr int kYuvFormats[] = {PIXOP_FMT_I420, PIXOP_FMT_NV12, PIXOP_FMT_NV21};

// A named function lets EXPECT_PRED3 print the values when it fails. The int parameters keep the
// difference signed for byte samples.
bool Near(int a, int b, int tolerance) { return std::abs(a - b) <= tolerance; }

TEST(PixopConvert, PackedRgbToEveryYuvLayout) {
  for (const Colour& c : kColours) {
    for (int format : kYuvFormats) {
      for (int alpha = 0; alpha < 2; ++alpha) {
        // The source and destination are given different padding, so a conversion that used one
        // stride for both pictures would go astray.
        TestPicture rgb(alpha ? PIXOP_FMT_RGBA : PIXOP_FMT_RGB24, 16, 8, 4);
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 16; ++x) {
            rgb.Rgb(x, y, 0) = c.r;
            rgb.Rgb(x, y, 1) = c.g;
            rgb.Rgb(x, y, 2) = c.b;
            if (alpha) rgb.Rgb(x, y, 3) = 255;
          }
        TestPicture yuv(format, 16, 8, 2);
        ASSERT_EQ(pixop_csc(rgb.img(), yuv.img()), PIXOP_OK) << c.name;
        // Luma (5, 3) lies in the 2 x 2 block of chroma sample (2, 1), as 5 / 2 = 2 and 3 / 2 = 1.
        // The picture is one flat colour, so a single point is enough.
        EXPECT_PRED3(Near, yuv.Y(5, 3), c.y, 2) << c.name << " format " << format << " alpha " << alpha;
        EXPECT_PRED3(Near, yuv.U(2, 1), c.u, 2) << c.name << " format " << format << " alpha " << alpha;
        EXPECT_PRED3(Near, yuv.V(2, 1), c.v, 2) << c.name << " format " << format << " alpha " << alpha;
        EXPECT_TRUE(yuv.GuardsIntact());
      }
    }
  }
}

TEST(PixopConvert, EveryYuvLayoutToPackedRgb) {
  for (const Colour& c : kColours) {
    for (int format : kYuvFormats) {
      for (int alpha = 0; alpha < 2; ++alpha) {
        TestPicture yuv(format, 16, 8, 6);
        yuv.FillFlat(c.y, c.u, c.v);
        TestPicture rgb(alpha ? PIXOP_FMT_RGBA : PIXOP_FMT_RGB24, 16, 8, 5);
        ASSERT_EQ(pixop_csc(yuv.img(), rgb.img()), PIXOP_OK) << c.name;
        // The tolerance is 3 here and 2 the other way, because the table's Y, U and V are already
        // rounded and the way back enlarges that error: one step of U moves blue by about 2.
        EXPECT_PRED3(Near, rgb.Rgb(7, 5, 0), c.r, 3) << c.name << " format " << format;
        EXPECT_PRED3(Near, rgb.Rgb(7, 5, 1), c.g, 3) << c.name << " format " << format;
        EXPECT_PRED3(Near, rgb.Rgb(7, 5, 2), c.b, 3) << c.name << " format " << format;
        if (alpha) {
          // YUV carries no alpha, so the conversion has to fill in opaque.
          EXPECT_EQ(rgb.Rgb(7, 5, 3), 255);
        }
        EXPECT_TRUE(rgb.GuardsIntact()) << "row padding untouched";
      }
    }
  }
}

TEST(PixopConvert, RgbRoundTripOfAGradientKeepsDetail) {
  const int w = 64;
  const int h = 48;
  TestPicture rgb(PIXOP_FMT_RGB24, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // No channel wraps: red reaches 63 x 4 = 252, green 47 x 5 = 235, and blue falls no lower
      // than 255 - 126 - 47 = 82. A wrap would add sharp edges that halved chroma cannot keep.
      rgb.Rgb(x, y, 0) = static_cast<uint8_t>(x * 4);
      rgb.Rgb(x, y, 1) = static_cast<uint8_t>(y * 5);
      rgb.Rgb(x, y, 2) = static_cast<uint8_t>(255 - x * 2 - y);
    }
  TestPicture yuv(PIXOP_FMT_NV12, w, h);
  TestPicture back(PIXOP_FMT_RGB24, w, h);
  ASSERT_EQ(pixop_csc(rgb.img(), yuv.img()), PIXOP_OK);
  ASSERT_EQ(pixop_csc(yuv.img(), back.img()), PIXOP_OK);
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = rgb.Rgb(x, y, c) - back.Rgb(x, y, c);
        se += d * d;
      }
  // The mean is taken over 64 x 48 x 3 = 9216 samples. The 35 dB limit allows a mean squared error
  // of about 20.6, or roughly 4.5 levels per sample.
  const double psnr = 10 * std::log10(255.0 * 255.0 / (se / (w * h * 3)));
  EXPECT_GT(psnr, 35.0);
}

// Between YUV layouts every sample lands exactly.
TEST(PixopConvert, BetweenYuvLayoutsIsExact) {
  for (int from : kYuvFormats) {
    // The pairs include a layout with itself, so pixop_csc must also work as a plain copy between
    // two separate pictures.
    for (int to : kYuvFormats) {
      TestPicture src(from, 10, 6, 3);
      src.FillMarked();
      TestPicture dst(to, 10, 6, 1);
      ASSERT_EQ(pixop_csc(src.img(), dst.img()), PIXOP_OK);
      for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x) ASSERT_EQ(dst.Y(x, y), src.Y(x, y));
      // A 10 x 6 picture has 5 x 3 chroma samples, so an odd chroma size is covered too.
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
          ASSERT_EQ(dst.U(x, y), src.U(x, y)) << from << "->" << to;
          ASSERT_EQ(dst.V(x, y), src.V(x, y)) << from << "->" << to;
        }
      EXPECT_TRUE(dst.GuardsIntact());
    }
  }
}

TEST(PixopConvert, RefusesOtherSizesAndPairs) {
  TestPicture nv12(PIXOP_FMT_NV12, 16, 8);
  TestPicture bigger(PIXOP_FMT_RGB24, 18, 8);
  TestPicture rgba(PIXOP_FMT_RGBA, 16, 8);
  TestPicture rgb(PIXOP_FMT_RGB24, 16, 8);
  EXPECT_EQ(pixop_csc(nv12.img(), bigger.img()), PIXOP_ERR_GEOMETRY);
  EXPECT_EQ(pixop_csc(rgb.img(), rgba.img()), PIXOP_ERR_FORMAT);
  // NV12 to NV12 is a valid pair, so the refusal comes from passing the same memory as source and
  // destination.
  EXPECT_EQ(pixop_csc(nv12.img(), nv12.img()), PIXOP_ERR_OVERLAP);
  // A refused call must leave the destination as it was, which means the checks come before the
  // first write.
  EXPECT_TRUE(bigger.Unchanged());
  EXPECT_TRUE(rgba.Unchanged());
}

// The codec buffer copy: a strided picture with more allocated rows into a
// packed one, and back, in both YUV layouts the codecs use.
TEST(PixopCopy, StridedAndPackedBothWays) {
  for (int format : {PIXOP_FMT_I420, PIXOP_FMT_NV12}) {
    TestPicture strided(format, 20, 10, 12);
    // Raises rows for all three entries. The two pictures now differ in rows but not in size, and
    // the copy must accept that and take its height from the picture.
    for (int i = 0; i < 3; ++i) strided.img()->rows[i] += 8;  // storage height above the picture
    strided.FillMarked();
    TestPicture packed(format, 20, 10);
    ASSERT_EQ(pixop_cpy(strided.img(), packed.img()), PIXOP_OK);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x) ASSERT_EQ(packed.Y(x, y), strided.Y(x, y));
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 10; ++x) {
        ASSERT_EQ(packed.U(x, y), strided.U(x, y));
        ASSERT_EQ(packed.V(x, y), strided.V(x, y));
      }
    // Goes from packed to padded rows. The last luma and last V samples are checked because an
    // error in the stride grows with each row and is largest there.
    TestPicture again(format, 20, 10, 7);
    ASSERT_EQ(pixop_cpy(packed.img(), again.img()), PIXOP_OK);
    EXPECT_EQ(again.Y(19, 9), strided.Y(19, 9));
    EXPECT_EQ(again.V(9, 4), strided.V(9, 4));
    EXPECT_TRUE(again.GuardsIntact());
  }
}

TEST(PixopCopy, OddSizesAndPackedRgbAreCopied) {
  TestPicture src(PIXOP_FMT_RGB24, 7, 3, 2);
  // The largest value is 6 + 20 + 200 = 226, so no byte wraps and position and channel can both be
  // told from it.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 7; ++x)
      for (int c = 0; c < 3; ++c) src.Rgb(x, y, c) = static_cast<uint8_t>(x + 10 * y + 100 * c);
  TestPicture dst(PIXOP_FMT_RGB24, 7, 3);
  // Packed RGB has no halved chroma planes, so 7 x 3 needs no rounding to even.
  ASSERT_EQ(pixop_cpy(src.img(), dst.img()), PIXOP_OK);
  EXPECT_EQ(dst.Rgb(6, 2, 2), 6 + 20 + 200);
  EXPECT_TRUE(dst.GuardsIntact());
}

TEST(PixopCopy, RefusesDifferentLayoutsOrSizes) {
  TestPicture nv12(PIXOP_FMT_NV12, 20, 10);
  TestPicture i420(PIXOP_FMT_I420, 20, 10);
  TestPicture smaller(PIXOP_FMT_NV12, 18, 10);
  // pixop_csc converts this same pair. The copy does not fall back to a conversion, so a caller
  // must choose the right function for its layouts.
  EXPECT_EQ(pixop_cpy(nv12.img(), i420.img()), PIXOP_ERR_FORMAT);
  EXPECT_EQ(pixop_cpy(nv12.img(), smaller.img()), PIXOP_ERR_GEOMETRY);
  EXPECT_TRUE(i420.Unchanged());
  EXPECT_TRUE(smaller.Unchanged());
}

}  // namespace
