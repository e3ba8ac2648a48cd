// pixop_rot: the sense of every code, layouts in any pair, and refusals that
// leave the output untouched.
#include <gtest/gtest.h>

#include <string>

#include "TestPicture.h"
#include "pixop/pixop.h"

namespace {

using pixop_test::TestPicture;

// The one written statement of what each code does, on a 4 x 2 luma plane
//   1 2 3 4
//   5 6 7 8
struct Marker {
  int code;
  // Size of the output, not of the input: a quarter turn makes the 4 x 2 plane 2 x 4.
  int width;
  int height;
  // Output samples row by row, in rows of width. After PIXOP_ROT_90_CCW they read 4 8, 3 7, 2 6, 1
  // 5, so the input's top-right sample has become the top-left one.
  uint8_t luma[8];
};
constexpr Marker kMarkers[] = {
    {PIXOP_ROT_0, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}},
    {PIXOP_ROT_90_CCW, 2, 4, {4, 8, 3, 7, 2, 6, 1, 5}},
    {PIXOP_ROT_90_CW, 2, 4, {5, 1, 6, 2, 7, 3, 8, 4}},
    {PIXOP_ROT_180, 4, 2, {8, 7, 6, 5, 4, 3, 2, 1}},
    {PIXOP_MIRROR_H, 4, 2, {4, 3, 2, 1, 8, 7, 6, 5}},
    {PIXOP_MIRROR_V, 4, 2, {5, 6, 7, 8, 1, 2, 3, 4}},
};

TEST(PixopRotate, EachCodeMovesTheMarkerAsDocumented) {
  for (const Marker& m : kMarkers) {
    TestPicture src(PIXOP_FMT_NV12, 4, 2);
    src.FillMarked();  // luma 1..8 row by row
    TestPicture dst(PIXOP_FMT_NV12, m.width, m.height);
    ASSERT_EQ(pixop_rot(src.img(), m.code, dst.img()), PIXOP_OK) << "code " << m.code;
    for (int i = 0; i < 8; ++i) {
      // Splits the flat index into a position: with width 2, sample 3 is x 1, y 1.
      EXPECT_EQ(dst.Y(i % m.width, i / m.width), m.luma[i]) << "code " << m.code << " sample " << i;
    }
  }
}

// Where output sample (x, y) comes from in a w x h input.
void SourceOf(int code, int w, int h, int x, int y, int* sx, int* sy) {
  // Works backwards from the output, so a caller that visits each output sample once has checked
  // the whole plane. w and h are the input plane's size, even for the quarter turns that swap the
  // sides. On the 4 x 2 marker, output (0, 0) of PIXOP_ROT_90_CW comes from x 0, y 2 - 1 - 0 = 1,
  // which holds 5, as in the table.
  switch (code) {
    case PIXOP_ROT_90_CCW: *sx = w - 1 - y; *sy = x; return;
    case PIXOP_ROT_90_CW: *sx = y; *sy = h - 1 - x; return;
    case PIXOP_ROT_180: *sx = w - 1 - x; *sy = h - 1 - y; return;
    case PIXOP_MIRROR_H: *sx = w - 1 - x; *sy = y; return;
    case PIXOP_MIRROR_V: *sx = x; *sy = h - 1 - y; return;
    // PIXOP_ROT_0 lands here, and so would a code that has no case of its own.
    default: *sx = x; *sy = y; return;
  }
}

std::string Name(int format) {
  switch (format) {
    case PIXOP_FMT_I420: return "I420";
    case PIXOP_FMT_NV12: return "NV12";
    default: return "NV21";
  }
}

// Every code for every pair of YUV layouts, on padded rows, against the
// coordinate mapping above; nothing is written outside the output's samples.
TEST(PixopRotate, AllCodesAllLayoutPairsMatchTheMapping) {
  const int formats[] = {PIXOP_FMT_I420, PIXOP_FMT_NV12, PIXOP_FMT_NV21};
  const int w = 12;
  const int h = 8;
  for (int inFormat : formats) {
    for (int outFormat : formats) {
      // Needs the codes to be consecutive integers with these two at the ends.
      for (int code = PIXOP_ROT_0; code <= PIXOP_MIRROR_V; ++code) {
        const bool swap = code == PIXOP_ROT_90_CCW || code == PIXOP_ROT_90_CW;
        // Input and output get different padding, so a stride taken from the wrong picture shifts
        // the rows and shows up as a mismatch.
        TestPicture src(inFormat, w, h, 5);
        src.FillMarked();
        // Taken after the fill, because Unchanged below has to compare with the marked picture and
        // not with the cleared one.
        src.Snapshot();
        TestPicture dst(outFormat, swap ? h : w, swap ? w : h, 3);
        const std::string what = Name(inFormat) + "->" + Name(outFormat) + " code " + std::to_string(code);
        ASSERT_EQ(pixop_rot(src.img(), code, dst.img()), PIXOP_OK) << what;
        for (int y = 0; y < dst.height(); ++y)
          for (int x = 0; x < dst.width(); ++x) {
            int sx, sy;
            SourceOf(code, w, h, x, y, &sx, &sy);
            // At 12 x 8 no two samples share a value: luma is 1 to 96, U 100 to 123 and V 177 to
            // 200. A sample from the wrong place or the wrong plane therefore cannot match.
            ASSERT_EQ(dst.Y(x, y), src.Y(sx, sy)) << what << " luma " << x << "," << y;
          }
        for (int y = 0; y < dst.height() / 2; ++y)
          for (int x = 0; x < dst.width() / 2; ++x) {
            int sx, sy;
            // Chroma turns as a plane of its own, 6 x 4 here, so the mapping gets the halved
            // sizes.
            SourceOf(code, w / 2, h / 2, x, y, &sx, &sy);
            ASSERT_EQ(dst.U(x, y), src.U(sx, sy)) << what << " U " << x << "," << y;
            ASSERT_EQ(dst.V(x, y), src.V(sx, sy)) << what << " V " << x << "," << y;
          }
        EXPECT_TRUE(dst.GuardsIntact()) << what;
        EXPECT_TRUE(src.Unchanged()) << what;
      }
    }
  }
}

// A frame-sized turn, where libyuv runs its vector paths.
TEST(PixopRotate, LargeQuarterTurnKeepsCorners) {
  TestPicture src(PIXOP_FMT_NV12, 320, 240);
  src.FillFlat(16, 128, 128);
  src.Y(0, 0) = 200;      // top-left
  src.Y(319, 0) = 201;    // top-right
  src.U(0, 0) = 50;
  TestPicture dst(PIXOP_FMT_NV12, 240, 320);
  ASSERT_EQ(pixop_rot(src.img(), PIXOP_ROT_90_CW, dst.img()), PIXOP_OK);
  EXPECT_EQ(dst.Y(239, 0), 200);    // top-left went to the top-right
  EXPECT_EQ(dst.Y(239, 319), 201);  // top-right went to the bottom-right
  // The input's chroma is 160 x 120, so U (0, 0) lands at x 120 - 1 - 0 = 119. V there is still
  // the flat 128: the mark did not spill into the other half of the pair.
  EXPECT_EQ(dst.U(119, 0), 50);
  EXPECT_EQ(dst.V(119, 0), 128);
  EXPECT_TRUE(dst.GuardsIntact());
}

struct Refusal {
  const char* what;
  // Breaks a valid call in place. The lambdas in the table capture nothing, which lets them
  // convert to a plain function pointer.
  void (*spoil)(PIXOP_IMG* in, PIXOP_IMG* out, int* code);
  int result;
};

// Each row starts from a valid 12 x 8 to 8 x 12 clockwise turn. Some rows change several fields so
// that only the named fault remains: the RGBA output is narrowed to 2 pixels, whose 8 bytes still
// fit the stride of 8, and the odd width is carried into the output's height, so the turned sizes
// still agree.
const Refusal kRefusals[] = {
    {"unknown code", [](PIXOP_IMG*, PIXOP_IMG*, int* c) { *c = 6; }, PIXOP_ERR_ARGUMENT},
    {"negative code", [](PIXOP_IMG*, PIXOP_IMG*, int* c) { *c = -1; }, PIXOP_ERR_ARGUMENT},
    {"unknown colour code", [](PIXOP_IMG* i, PIXOP_IMG*, int*) { i->format = 2; }, PIXOP_ERR_FORMAT},
    {"packed RGB", [](PIXOP_IMG*, PIXOP_IMG* o, int*) { o->format = PIXOP_FMT_RGBA; o->width[0] = 2; }, PIXOP_ERR_FORMAT},
    {"zero width", [](PIXOP_IMG* i, PIXOP_IMG*, int*) { i->width[0] = 0; }, PIXOP_ERR_GEOMETRY},
    {"negative height", [](PIXOP_IMG* i, PIXOP_IMG*, int*) { i->height[0] = -8; }, PIXOP_ERR_GEOMETRY},
    {"side too large", [](PIXOP_IMG* i, PIXOP_IMG*, int*) { i->width[0] = PIXOP_MAX_SIDE + 2; i->stride[0] = PIXOP_MAX_SIDE + 2; }, PIXOP_ERR_GEOMETRY},
    {"stride below row", [](PIXOP_IMG* i, PIXOP_IMG*, int*) { i->stride[0] = 11; }, PIXOP_ERR_GEOMETRY},
    {"pair stride below row", [](PIXOP_IMG*, PIXOP_IMG* o, int*) { o->stride[1] = 7; }, PIXOP_ERR_GEOMETRY},
    {"fewer rows than used", [](PIXOP_IMG* i, PIXOP_IMG*, int*) { i->rows[1] = 3; }, PIXOP_ERR_GEOMETRY},
    {"missing plane", [](PIXOP_IMG* i, PIXOP_IMG*, int*) { i->plane[1] = nullptr; }, PIXOP_ERR_GEOMETRY},
    {"chroma of another size", [](PIXOP_IMG* i, PIXOP_IMG*, int*) { i->width[1] = 5; }, PIXOP_ERR_GEOMETRY},
    {"odd width", [](PIXOP_IMG* i, PIXOP_IMG* o, int*) { i->width[0] = 11; i->width[1] = 5; o->height[0] = 11; o->height[1] = 5; }, PIXOP_ERR_GEOMETRY},
    {"output not turned", [](PIXOP_IMG*, PIXOP_IMG*, int* c) { *c = PIXOP_ROT_180; }, PIXOP_ERR_GEOMETRY},
    {"output on the input", [](PIXOP_IMG* i, PIXOP_IMG* o, int*) { o->plane[1] = i->plane[0] + 4; }, PIXOP_ERR_OVERLAP},
};

TEST(PixopRotate, RefusedRecordsLeaveTheOutputUntouched) {
  for (const Refusal& r : kRefusals) {
    TestPicture src(PIXOP_FMT_NV12, 12, 8);
    src.FillMarked();
    TestPicture dst(PIXOP_FMT_NV12, 8, 12);
    int code = PIXOP_ROT_90_CW;
    // Pictures are built anew for each row because this edits their records. Unchanged compares
    // whole buffers without reading the record, so it still works on a spoiled one; GuardsIntact
    // would not, since it uses the planes, sizes and strides.
    r.spoil(src.img(), dst.img(), &code);
    EXPECT_EQ(pixop_rot(src.img(), code, dst.img()), r.result) << r.what;
    EXPECT_TRUE(dst.Unchanged()) << r.what;
  }
  TestPicture pic(PIXOP_FMT_NV12, 12, 8);
  EXPECT_EQ(pixop_rot(nullptr, 0, pic.img()), PIXOP_ERR_ARGUMENT);
  EXPECT_EQ(pixop_rot(pic.img(), 0, nullptr), PIXOP_ERR_ARGUMENT);
}

}  // namespace
