// Pictures drawn through the native-window renderer into the window
// stand-in and read back: buffer formats and fill paths per board, strides,
// odd sizes, rotation and flip.
#include <gtest/gtest.h>

#include <memory>

#include "KMRVideoRender_NativeWindow.h"
#include "RenderTestSupport.h"
#include "window/WindowTesting.h"

using namespace render_test;

namespace {

class KMRVideoRenderDraw : public ::testing::Test {
 protected:
  void SetUp() override { StartCapture(4); }
  void TearDown() override {
    StopCapture();
    properties_testing::ClearAll();
  }
};

// Every luma and chroma sample of a w x h picture as drawn.
void ExpectExact(const QueuedPicture& got, int w, int h) {
  int wrong = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) wrong += got.Y(x, y) != LumaAt(x, y);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) wrong += (got.U(x, y) != UAt(x, y)) + (got.V(x, y) != VAt(x, y));
  EXPECT_EQ(wrong, 0);
}

TEST_F(KMRVideoRenderDraw, FormatAndFillPathPerBoardAndFlags) {
  struct Row {
    uint32_t flags;
    int board;
    int format;
  };
  const Row rows[] = {
      {0x48, 15, WINDOW_FORMAT_YCBCR_SP_OWN}, {0x48, 100, WINDOW_FORMAT_YCBCR_SP_QCOM},
      {0x48, 500, WINDOW_FORMAT_YV12},        {0x48, 600, WINDOW_FORMAT_YV12},
      {0x88, 15, WINDOW_FORMAT_YCBCR_SP_OWN}, {0x88, 100, WINDOW_FORMAT_YCBCR_SP_QCOM},
      {0x88, 500, WINDOW_FORMAT_YV12},        {0xa0, 15, WINDOW_FORMAT_YV12},
      {0xa0, 100, WINDOW_FORMAT_YV12},        {0xa0, 500, WINDOW_FORMAT_YV12},
      {0xa0, 600, WINDOW_FORMAT_YV12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << row.flags << std::dec << " board " << row.board);
    SurfaceTestOptions options;
    options.strideAlign = 16;  // 12 pixels wide: stride 16
    const bool planar = (row.flags & KMR_RENDER_FLAG_I420) != 0;
    const QueuedPicture q = DrawOnce(row.board, Param(row.flags, nullptr, 12, 6), MakePicture(12, 6, planar), options);
    EXPECT_EQ(q.format, row.format);
    EXPECT_EQ(q.stride, 16);
    ExpectExact(q, 12, 6);
  }
}

TEST_F(KMRVideoRenderDraw, PaddedStridesOfPlanarBuffers) {
  // 320 wide with 8 pixels of padding: luma stride 328, chroma stride 176.
  for (int board : {15, 500}) {
    SCOPED_TRACE(board);
    SurfaceTestOptions options;
    options.strideAlign = 8;
    options.strideExtra = 8;
    const uint32_t flags = board == 15 ? 0xa0 : 0x48;  // I420 copy, NV12 split
    const QueuedPicture q = DrawOnce(board, Param(flags, nullptr, 320, 8), MakePicture(320, 8, flags == 0xa0), options);
    EXPECT_EQ(q.stride, 328);
    EXPECT_EQ(q.chromaStride, 176);
    ExpectExact(q, 320, 8);
  }
}

TEST_F(KMRVideoRenderDraw, PaddedStrideOfSemiPlanarBuffers) {
  SurfaceTestOptions options;
  options.strideAlign = 64;  // 40 pixels wide: stride 64, rows copied one by one
  const QueuedPicture q = DrawOnce(100, Param(0x88, nullptr, 40, 10), MakePicture(40, 10, false), options);
  EXPECT_EQ(q.stride, 64);
  ExpectExact(q, 40, 10);
  // The padding of each row stays untouched.
  EXPECT_EQ(q.Y(40, 0), 0);
  EXPECT_EQ(q.Y(63, 9), 0);
}

TEST_F(KMRVideoRenderDraw, OddHeightChromaRows) {
  // 8 x 5: the planar copy writes (5 + 1) / 2 = 3 chroma rows, the NV12
  // copy 5 / 2 = 2; neither reads past the 60 bytes of the picture.
  std::vector<uint8_t> picture(8 * 5 * 3 / 2);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(1 + i);
  {
    const QueuedPicture q = DrawOnce(15, Param(0xa0, nullptr, 8, 5), picture);
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(q.U(x, 2), picture[40 + 8 + x]);  // third U row
      EXPECT_EQ(q.V(x, 1), picture[50 + 4 + x]);  // second V row
    }
    EXPECT_EQ(q.V(0, 2), picture[58]);  // the third V row stops at the end of the picture
    EXPECT_EQ(q.V(1, 2), picture[59]);
    EXPECT_EQ(q.V(2, 2), 0);
  }
  {
    const QueuedPicture q = DrawOnce(15, Param(0x48, nullptr, 8, 5), picture);
    EXPECT_EQ(q.U(0, 1), picture[40 + 8]);
    EXPECT_EQ(q.U(0, 2), 0);  // no third chroma row
  }
  {
    // The split into planes (board 500): three chroma rows, the third cut
    // at the end of the picture (bytes 56..59: two pairs).
    const QueuedPicture q = DrawOnce(500, Param(0x48, nullptr, 8, 5), picture);
    EXPECT_EQ(q.format, WINDOW_FORMAT_YV12);
    EXPECT_EQ(q.Y(7, 4), picture[39]);
    EXPECT_EQ(q.U(3, 1), picture[40 + 8 + 6]);
    EXPECT_EQ(q.V(3, 1), picture[40 + 8 + 7]);
    EXPECT_EQ(q.U(1, 2), picture[58]);
    EXPECT_EQ(q.V(1, 2), picture[59]);
    EXPECT_EQ(q.U(2, 2), 0);
  }
}

TEST_F(KMRVideoRenderDraw, SplitHelpers) {
  const uint8_t uv[] = {1, 2, 3, 4, 5, 6};
  uint8_t u[3] = {}, v[3] = {};
  android::SplitUV_C(uv, u, v, 3);
  EXPECT_EQ((std::vector<uint8_t>{u, u + 3}), (std::vector<uint8_t>{1, 3, 5}));
  EXPECT_EQ((std::vector<uint8_t>{v, v + 3}), (std::vector<uint8_t>{2, 4, 6}));

  // 4 x 2 NV12 into planes of stride 8 and 4; a null luma target skips the Y plane.
  const auto nv12 = MakePicture(4, 2, false);
  std::vector<uint8_t> y(16, 0), pu(4, 0), pv(4, 0);
  android::UNV12ToI420(nv12.data(), 4, nv12.data() + 8, 4, y.data(), 8, pu.data(), 4, pv.data(), 4, 4, 2);
  EXPECT_EQ(y[8 + 3], LumaAt(3, 1));
  EXPECT_EQ(y[4], 0);
  EXPECT_EQ(pu[1], UAt(1, 0));
  EXPECT_EQ(pv[1], VAt(1, 0));
  std::fill(pu.begin(), pu.end(), 0);
  android::UNV12ToI420(nv12.data(), 4, nv12.data() + 8, 4, nullptr, 8, pu.data(), 4, pv.data(), 4, 4, 2);
  EXPECT_EQ(pu[0], UAt(0, 0));

  // Odd sizes are split here: 3 x 3 has (3 + 1) / 2 = 2 pairs in 2 rows.
  const uint8_t odd[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  std::vector<uint8_t> oy(9, 0), ou(4, 0), ov(4, 0);
  android::UNV12ToI420(odd, 3, odd + 9, 4, oy.data(), 3, ou.data(), 2, ov.data(), 2, 3, 3);
  EXPECT_EQ(oy, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(ou, (std::vector<uint8_t>{10, 12, 14, 16}));
  EXPECT_EQ(ov, (std::vector<uint8_t>{11, 13, 15, 17}));
}

// Where the top-left sample of a picture appears once a display applies the
// buffer transform: flips first, then the quarter turn clockwise.
enum Corner { kTL, kTR, kBL, kBR };
Corner ShownCorner(int transform) {
  bool right = false, bottom = false;
  if (transform & WINDOW_TRANSFORM_FLIP_H) right = !right;
  if (transform & WINDOW_TRANSFORM_FLIP_V) bottom = !bottom;
  if (transform & WINDOW_TRANSFORM_ROT_90) {  // (x, y) -> (h - 1 - y, x)
    const bool newRight = !bottom;
    bottom = right;
    right = newRight;
  }
  return right ? (bottom ? kBR : kTR) : (bottom ? kBL : kTL);
}

TEST_F(KMRVideoRenderDraw, RotationAndFlipReachTheWindowAsTransform) {
  struct Row {
    uint32_t rotate;
    int flip;
    int transform;
    Corner corner;  // where the picture's top-left marker is seen
  };
  const Row rows[] = {
      {0, 0, 0, kTL},   {0, 1, 2, kBL},   {0, 2, 1, kTR},   {0, 3, 3, kBR},   {90, 0, 4, kTR},
      {90, 1, 6, kTL},  {90, 2, 5, kBR},  {90, 3, 7, kBL},  {180, 0, 3, kBR}, {180, 1, 3, kBR},
      {180, 2, 3, kBR}, {270, 0, 7, kBL}, {270, 2, 7, kBL}, {270, 3, 7, kBL}, {45, 0, 0, kTL},
      {45, 2, 1, kTR},
  };
  SelectBoard(15);
  for (const Row& row : rows) {
    for (uint32_t flags : {0x48u, 0xa0u}) {
      SCOPED_TRACE(testing::Message() << "rotate " << row.rotate << " flip " << row.flip << " flags " << flags);
      std::vector<uint8_t> picture(16 * 8 * 3 / 2, 128);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) picture[y * 16 + x] = (x < 2 && y < 2) ? 250 : 16;
      const QueuedPicture q = DrawOnce(15, Param(flags, nullptr, 16, 8, row.rotate, row.flip), picture);
      EXPECT_EQ(q.transform, row.transform);
      // The pixels go in as they are; turning them is the window's job.
      EXPECT_EQ(q.Y(0, 0), 250);
      EXPECT_EQ(q.Y(15, 7), 16);
      EXPECT_EQ(ShownCorner(q.transform), row.corner);
      EXPECT_EQ(Count(false, "transform = " + std::to_string(row.transform)), 1);
      std::lock_guard<std::mutex> g(Captured().lock);
      Captured().all.clear();
    }
  }
}

TEST_F(KMRVideoRenderDraw, FlipLines) {
  SelectBoard(15);
  auto surface = WindowTestCreateSurface();
  std::unique_ptr<KMRRenderInterface> r(CreateRender());
  const struct {
    int flip;
    const char* text;
  } rows[] = {{1, "0x48: FLIP_V"}, {2, "0x48: FLIP_H"}, {3, "0x48: FLIP_VH"}};
  for (const auto& row : rows) {
    auto p = Param(0x48, surface.get(), 16, 8, 0, row.flip);
    ASSERT_EQ(r->renderInit(p), 0);
    r->renderUninit();
    EXPECT_GE(Count(false, row.text), 1) << row.text;
  }
}

}  // namespace
