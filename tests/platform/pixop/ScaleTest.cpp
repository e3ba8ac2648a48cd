// pixop_rsz and the prepared resizer.
#include <gtest/gtest.h>
#include <libyuv/scale.h>

#include "TestPicture.h"
#include "pixop/pixop.h"

namespace {

using pixop_test::TestPicture;

struct Size {
  int w;
  int h;
};

// A flat picture stays flat whatever the sizes (640 x 360 to 320 x 240 and
// the camera's 220 x 180 to 176 x 144 among them), and NV21 keeps its V,U
// order.
TEST(PixopScale, FlatPictureStaysFlatInEveryLayout) {
  const int formats[] = {PIXOP_FMT_I420, PIXOP_FMT_NV12, PIXOP_FMT_NV21};
  struct Case {
    Size from;
    Size to;
  };
  // Covers shrinking, enlarging, equal sizes and, with 64 x 48 to 16 x 64, shrinking one axis
  // while stretching the other.
  const Case cases[] = {{{64, 48}, {32, 24}},   {{64, 48}, {100, 76}}, {{64, 48}, {64, 48}},
                        {{64, 48}, {16, 64}},   {{640, 360}, {320, 240}}, {{220, 180}, {176, 144}}};
  for (int format : formats) {
    for (const Case& c : cases) {
      const Size& t = c.to;
      TestPicture src(format, c.from.w, c.from.h, 4);
      // U and V differ, so a layout that swaps them fails although the picture is flat.
      src.FillFlat(90, 60, 200);
      TestPicture dst(format, t.w, t.h, 2);
      ASSERT_EQ(pixop_rsz(src.img(), dst.img()), PIXOP_OK) << format << " " << t.w << "x" << t.h;
      for (int y = 0; y < t.h; ++y)
        for (int x = 0; x < t.w; ++x) ASSERT_EQ(dst.Y(x, y), 90);
      for (int y = 0; y < t.h / 2; ++y)
        for (int x = 0; x < t.w / 2; ++x) {
          ASSERT_EQ(dst.U(x, y), 60) << format << " " << t.w << "x" << t.h;
          ASSERT_EQ(dst.V(x, y), 200) << format << " " << t.w << "x" << t.h;
        }
      EXPECT_TRUE(dst.GuardsIntact());
    }
  }
}

// libyuv's bilinear filter on every plane: all three layouts give the samples
// of libyuv's planar scaler, byte for byte.
TEST(PixopScale, EveryLayoutMatchesLibyuvPlanarBilinear) {
  // FillMarked depends only on the size, so this picture holds the same samples as each src below
  // and one reference serves all three layouts. Luma wraps past 255 (x 63, y 2 gives 1 + 63 + 192
  // = 256, stored as 0), which puts sharp steps in the picture for the filter to work on.
  TestPicture planar(PIXOP_FMT_I420, 96, 64);
  planar.FillMarked();
  TestPicture ref(PIXOP_FMT_I420, 40, 30);
  PIXOP_IMG* s = planar.img();
  PIXOP_IMG* r = ref.img();
  // The sizes do not divide evenly (96 / 40 is 2.4), so output samples fall between input samples
  // and the choice of filter matters.
  libyuv::I420Scale(s->plane[0], s->stride[0], s->plane[1], s->stride[1], s->plane[2], s->stride[2],
                    96, 64, r->plane[0], r->stride[0], r->plane[1], r->stride[1], r->plane[2],
                    r->stride[2], 40, 30, libyuv::kFilterBilinear);
  for (int format : {PIXOP_FMT_I420, PIXOP_FMT_NV12, PIXOP_FMT_NV21}) {
    // The padding is absent from the reference picture; it must not affect the result.
    TestPicture src(format, 96, 64, 2);
    src.FillMarked();
    TestPicture dst(format, 40, 30);
    ASSERT_EQ(pixop_rsz(src.img(), dst.img()), PIXOP_OK);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) ASSERT_EQ(dst.Y(x, y), ref.Y(x, y)) << format;
    for (int y = 0; y < 15; ++y)
      for (int x = 0; x < 20; ++x) {
        ASSERT_EQ(dst.U(x, y), ref.U(x, y)) << format;
        ASSERT_EQ(dst.V(x, y), ref.V(x, y)) << format;
      }
  }
}

TEST(PixopScale, RefusesMixedLayoutsAndBadRecords) {
  TestPicture src(PIXOP_FMT_NV12, 64, 48);
  TestPicture planar(PIXOP_FMT_I420, 32, 24);
  TestPicture rgb(PIXOP_FMT_RGB24, 32, 24);
  TestPicture odd(PIXOP_FMT_NV12, 32, 24);
  // Luma and chroma are narrowed together, 31 and 31 / 2 = 15, and the strides still cover the
  // rows, so the odd width is what gets refused.
  odd.img()->width[0] = 31;
  odd.img()->width[1] = 15;
  EXPECT_EQ(pixop_rsz(src.img(), planar.img()), PIXOP_ERR_FORMAT);
  EXPECT_EQ(pixop_rsz(src.img(), rgb.img()), PIXOP_ERR_FORMAT);
  EXPECT_EQ(pixop_rsz(src.img(), odd.img()), PIXOP_ERR_GEOMETRY);
  EXPECT_EQ(pixop_rsz(src.img(), nullptr), PIXOP_ERR_ARGUMENT);
  EXPECT_TRUE(planar.Unchanged());
  EXPECT_TRUE(odd.Unchanged());
}

// The camera's landscape QCIF path: a prepared 220 x 180 NV12 resizer.
TEST(PixopScale, PreparedResizerMatchesPlainResize) {
  TestPicture crop(PIXOP_FMT_NV12, 220, 180);
  crop.FillMarked();
  // The caller supplies this block, and the same one must go to init, to each resize and to
  // deinit, together with both handles.
  unsigned char param[PIXOP_RSZ_PARAM_SIZE];
  void* handle = reinterpret_cast<void*>(1);
  void* aux = reinterpret_cast<void*>(1);
  ASSERT_EQ(pixop_rsz_new_init(crop.img(), param, &handle, &aux, 0), PIXOP_OK);
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(aux, nullptr);

  // Runs twice to show that one preparation serves more than one frame.
  for (int frame = 0; frame < 2; ++frame) {
    TestPicture out(PIXOP_FMT_NV12, 176, 144);
    TestPicture ref(PIXOP_FMT_NV12, 176, 144);
    ASSERT_EQ(pixop_rsz_new(crop.img(), out.img(), param, handle, aux), PIXOP_OK);
    ASSERT_EQ(pixop_rsz(crop.img(), ref.img()), PIXOP_OK);
    // The pictures have no padding, so each plane is one solid run: 176 x 144 luma bytes, then 72
    // rows of 88 pairs, again 176 bytes each.
    EXPECT_EQ(0, std::memcmp(out.img()->plane[0], ref.img()->plane[0], 176 * 144));
    EXPECT_EQ(0, std::memcmp(out.img()->plane[1], ref.img()->plane[1], 176 * 72));
  }

  TestPicture other(PIXOP_FMT_NV12, 320, 240);
  TestPicture out(PIXOP_FMT_NV12, 176, 144);
  // The resizer is tied to the input size given at init: 320 x 240 does not match the prepared 220
  // x 180.
  EXPECT_EQ(pixop_rsz_new(other.img(), out.img(), param, handle, aux), PIXOP_ERR_GEOMETRY);
  EXPECT_EQ(pixop_rsz_new(crop.img(), out.img(), param, nullptr, aux), PIXOP_ERR_ARGUMENT);
  // The two handles are not interchangeable; swapped, they are refused like a null one.
  EXPECT_EQ(pixop_rsz_new(crop.img(), out.img(), param, aux, handle), PIXOP_ERR_ARGUMENT);
  EXPECT_TRUE(out.Unchanged());
  // Has to follow the refused calls above, which must fail on their own arguments and not on a
  // released block.
  EXPECT_EQ(pixop_rsz_new_deinit(crop.img(), param, handle, aux), PIXOP_OK);
  // The block no longer describes a resizer.
  EXPECT_EQ(pixop_rsz_new_deinit(crop.img(), param, nullptr, nullptr), PIXOP_ERR_ARGUMENT);
}

TEST(PixopScale, PreparedResizerInitFailureLeavesNoHandles) {
  TestPicture rgb(PIXOP_FMT_RGBA, 220, 180);
  unsigned char param[PIXOP_RSZ_PARAM_SIZE];
  // Both start non-null, so the null checks below prove that a failing init clears them.
  void* handle = reinterpret_cast<void*>(1);
  void* aux = reinterpret_cast<void*>(1);
  EXPECT_EQ(pixop_rsz_new_init(rgb.img(), param, &handle, &aux, 0), PIXOP_ERR_FORMAT);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(aux, nullptr);
  EXPECT_EQ(pixop_rsz_new_init(nullptr, param, &handle, &aux, 0), PIXOP_ERR_ARGUMENT);
  EXPECT_EQ(pixop_rsz_new_init(rgb.img(), nullptr, &handle, &aux, 0), PIXOP_ERR_ARGUMENT);
}

}  // namespace
