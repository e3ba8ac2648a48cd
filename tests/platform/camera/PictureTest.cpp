// The synthetic camera picture, drawn row by row, is the picture its
// definition gives sample by sample.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "camera/CameraTesting.h"

namespace {

// The definition: a band of 20 cells (the frame counter's 16 bits, most
// significant first, then 4 bits of the camera index) over the top eighth,
// a luma ramp 40 + (x + 2y + 3 frame) % 176 below it; U by column, V by row.
std::vector<uint8_t> Defined(int w, int h, uint32_t frame, int camera) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
  const int band = h / 8 > 0 ? h / 8 : 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int cell = x * 20 / w;
      const bool one = cell < 16 ? (frame >> (15 - cell)) & 1u : (static_cast<uint32_t>(camera) >> (19 - cell)) & 1u;
      p[y * w + x] = y < band ? (one ? 235 : 16) : static_cast<uint8_t>(40 + (x + 2 * y + 3 * frame) % 176);
    }
  }
  uint8_t* uv = p.data() + w * h;
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      uv[y * w + 2 * x] = static_cast<uint8_t>(64 + (x * 128) / (w / 2 > 0 ? w / 2 : 1));
      uv[y * w + 2 * x + 1] = static_cast<uint8_t>(64 + (y * 128) / (h / 2 > 0 ? h / 2 : 1));
    }
  }
  return p;
}

TEST(CameraPicture, RowByRowDrawingGivesTheDefinedPicture) {
  struct Case {
    int w, h;
    uint32_t frame;
  };
  // Sizes that are even, odd and tiny; frame numbers whose unsigned sums
  // wrap too.
  const Case cases[] = {{64, 48, 0},    {1280, 720, 1},          {33, 17, 12345},
                        {2, 2, 7},      {160, 120, 0xFFFFFFFFu}, {352, 288, 0x55555555u}};
  for (const Case& c : cases) {
    EXPECT_EQ(camera_testing::ReferencePicture(c.w, c.h, c.frame, 1), Defined(c.w, c.h, c.frame, 1))
        << c.w << "x" << c.h << " frame " << c.frame;
  }
}

}  // namespace
