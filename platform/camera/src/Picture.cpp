// The synthetic camera picture: a band that carries the frame counter and the
// camera index, over a gradient that moves with every frame.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Internal.h"

namespace {

constexpr int kCells = 20;
constexpr int kCounterCells = 16;
constexpr uint8_t kOne = 235;
constexpr uint8_t kZero = 16;
constexpr uint32_t kRampLength = 176;

int BandRows(int height) { return height / 8 > 0 ? height / 8 : 1; }

int CellOf(int x, int width) { return x * kCells / width; }

bool CellBit(int cell, uint32_t frame, int cameraIndex) {
  if (cell < kCounterCells) return (frame >> (kCounterCells - 1 - cell)) & 1u;
  return (static_cast<uint32_t>(cameraIndex) >> (kCells - 1 - cell)) & 1u;
}

void ApplyEffect(uint8_t* nv12, int width, int height, int effectMode) {
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t all = luma + luma / 2;
  switch (effectMode) {
    case ACAMERA_CONTROL_EFFECT_MODE_MONO:
      memset(nv12 + luma, 128, all - luma);
      break;
    case ACAMERA_CONTROL_EFFECT_MODE_NEGATIVE:
      for (size_t i = 0; i < all; ++i) nv12[i] = static_cast<uint8_t>(255 - nv12[i]);
      break;
    case ACAMERA_CONTROL_EFFECT_MODE_SEPIA:
      for (size_t i = luma; i + 1 < all; i += 2) {
        nv12[i] = 108;
        nv12[i + 1] = 148;
      }
      break;
    default:
      break;
  }
}

}  // namespace

namespace ndkcam {

// Each row is drawn once and copied: a camera of the demo draws every frame,
// and sample-by-sample arithmetic over a 720p picture would cost the process
// more than the engine that sends it.
void RenderPicture(uint8_t* nv12, int width, int height, uint32_t frame, int cameraIndex, int effectMode) {
  if (width < 1 || height < 1) return;
  const int band = BandRows(height);
  const size_t w = static_cast<size_t>(width);
  for (int x = 0; x < width; ++x) nv12[x] = CellBit(CellOf(x, width), frame, cameraIndex) ? kOne : kZero;
  for (int y = 1; y < band; ++y) std::memcpy(nv12 + y * w, nv12, w);
  // Row y of the gradient: 40 + (x + 2y + 3 frame) % 176, a window of one
  // ramp (exact while the unsigned sum does not wrap, else drawn sample by
  // sample).
  std::vector<uint8_t> ramp(w + kRampLength);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(40 + i % kRampLength);
  for (int y = band; y < height; ++y) {
    uint8_t* row = nv12 + y * w;
    const uint32_t start = static_cast<uint32_t>(2 * y) + 3 * frame;
    if (start <= UINT32_MAX - static_cast<uint32_t>(width)) {
      std::memcpy(row, ramp.data() + start % kRampLength, w);
      continue;
    }
    for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(40 + (x + 2 * y + 3 * frame) % kRampLength);
  }
  // Chroma: U follows the column, V the row; each row is the U pattern with
  // its V.
  uint8_t* uv = nv12 + w * height;
  const int cw = width / 2;
  std::vector<uint8_t> pairs(static_cast<size_t>(2 * cw));
  for (int x = 0; x < cw; ++x) pairs[2 * x] = static_cast<uint8_t>(64 + (x * 128) / (cw > 0 ? cw : 1));
  for (int y = 0; y < height / 2; ++y) {
    const uint8_t v = static_cast<uint8_t>(64 + (y * 128) / (height / 2 > 0 ? height / 2 : 1));
    for (int x = 0; x < cw; ++x) pairs[2 * x + 1] = v;
    if (cw > 0) std::memcpy(uv + y * w, pairs.data(), pairs.size());
  }
  ApplyEffect(nv12, width, height, effectMode);
}

}  // namespace ndkcam

namespace camera_testing {

std::vector<uint8_t> ReferencePicture(int width, int height, uint32_t frame, int cameraIndex, int effectMode) {
  if (width < 2 || height < 2) return {};
  std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3 / 2);
  ndkcam::RenderPicture(picture.data(), width, height, frame, cameraIndex, effectMode);
  return picture;
}

bool ReadFrameCounter(const uint8_t* luma, int width, int height, int stride, uint32_t* frame, int* cameraIndex) {
  if (!luma || width < kCells || height < 1 || stride < width) return false;
  const int band = BandRows(height);
  uint32_t counter = 0;
  int index = 0;
  for (int cell = 0; cell < kCells; ++cell) {
    // The middle of the cell, where a scaled or coded picture keeps its
    // value: at small sizes a cell is about one coding block wide, and
    // ringing from a neighbour can reach a single centre pixel.
    // The columns CellOf gives to this cell, as drawn.
    const int x0 = (cell * width + kCells - 1) / kCells, x1 = ((cell + 1) * width + kCells - 1) / kCells;
    const int xa = x0 + (x1 - x0) / 4, xb = std::max(xa + 1, x1 - (x1 - x0) / 4);
    const int ya = band / 4, yb = std::max(ya + 1, band - band / 4);
    unsigned sum = 0, n = 0;
    for (int y = ya; y < yb; ++y) {
      for (int x = xa; x < xb; ++x, ++n) sum += luma[static_cast<size_t>(y) * stride + x];
    }
    const unsigned v = sum / n;
    bool bit;
    if (v >= 180) {
      bit = true;
    } else if (v <= 70) {
      bit = false;
    } else {
      return false;
    }
    if (cell < kCounterCells) {
      counter = (counter << 1) | (bit ? 1u : 0u);
    } else {
      index = (index << 1) | (bit ? 1 : 0);
    }
  }
  if (frame) *frame = counter;
  if (cameraIndex) *cameraIndex = index;
  return true;
}

}  // namespace camera_testing
