// A picture in its own buffer for the pixop tests: a described record, rows
// padded on request, and guard bytes around every plane so that any write
// outside the declared samples shows.
#ifndef TESTS_PLATFORM_PIXOP_TESTPICTURE_H
#define TESTS_PLATFORM_PIXOP_TESTPICTURE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "pixop/pixop.h"

namespace pixop_test {

constexpr uint8_t kGuard = 0xA5;

class TestPicture {
 public:
  // pad: bytes added to every row beyond its samples.
  TestPicture(int format, int width, int height, int pad = 0)
      : m_width(width), m_height(height) {
    std::memset(&m_img, 0, sizeof m_img);
    m_img.format = format;
    int planes = 1;
    int bytes[3] = {1, 1, 1};
    int w[3] = {width, width / 2, width / 2};
    int h[3] = {height, height / 2, height / 2};
    if (format == PIXOP_FMT_I420) planes = 3;
    if (format == PIXOP_FMT_NV12 || format == PIXOP_FMT_NV21) {
      planes = 2;
      bytes[1] = 2;
    }
    if (format == PIXOP_FMT_RGB24) bytes[0] = 3;
    if (format == PIXOP_FMT_RGBA) bytes[0] = 4;
    size_t offset[3];
    size_t total = kGuardBytes;
    for (int i = 0; i < planes; ++i) {
      m_img.width[i] = w[i];
      m_img.height[i] = h[i];
      m_img.stride[i] = w[i] * bytes[i] + pad;
      m_img.rows[i] = h[i];
      offset[i] = total;
      total += static_cast<size_t>(m_img.stride[i]) * h[i] + kGuardBytes;
    }
    m_mem.assign(total, kGuard);
    for (int i = 0; i < planes; ++i) {
      m_img.plane[i] = m_mem.data() + offset[i];
      m_sampleBytes[i] = bytes[i];
    }
    m_planes = planes;
    // Only the samples start clear; padding and guards keep the guard value.
    for (int i = 0; i < planes; ++i) {
      for (int r = 0; r < h[i]; ++r) std::memset(Row(i, r), 0, static_cast<size_t>(w[i]) * bytes[i]);
    }
    m_pristine = m_mem;
  }

  TestPicture(const TestPicture&) = delete;
  TestPicture& operator=(const TestPicture&) = delete;

  PIXOP_IMG* img() { return &m_img; }
  int width() const { return m_width; }
  int height() const { return m_height; }
  int format() const { return m_img.format; }

  uint8_t* Row(int plane, int row) { return m_img.plane[plane] + static_cast<size_t>(row) * m_img.stride[plane]; }

  uint8_t& Y(int x, int y) { return Row(0, y)[x]; }
  uint8_t& U(int x, int y) { return Chroma(x, y, false); }
  uint8_t& V(int x, int y) { return Chroma(x, y, true); }
  // Packed RGB(A): channel c of pixel (x, y).
  uint8_t& Rgb(int x, int y, int c) { return Row(0, y)[x * m_sampleBytes[0] + c]; }

  // Every sample a different value where the picture is small enough.
  void FillMarked() {
    for (int y = 0; y < m_height; ++y)
      for (int x = 0; x < m_width; ++x) Y(x, y) = static_cast<uint8_t>(1 + x + y * m_width);
    for (int y = 0; y < m_height / 2; ++y)
      for (int x = 0; x < m_width / 2; ++x) {
        U(x, y) = static_cast<uint8_t>(100 + x + y * (m_width / 2));
        V(x, y) = static_cast<uint8_t>(200 - x - y * (m_width / 2));
      }
  }

  void FillFlat(uint8_t y, uint8_t u, uint8_t v) {
    for (int r = 0; r < m_height; ++r)
      for (int x = 0; x < m_width; ++x) Y(x, r) = y;
    for (int r = 0; r < m_height / 2; ++r)
      for (int x = 0; x < m_width / 2; ++x) {
        U(x, r) = u;
        V(x, r) = v;
      }
  }

  // Padding and guard bytes still hold the guard value.
  bool GuardsIntact() const {
    for (size_t i = 0; i < m_mem.size(); ++i) {
      if (m_pristine[i] == kGuard && IsOutside(i) && m_mem[i] != kGuard) return false;
    }
    return true;
  }
  // Nothing at all written since construction or the last Snapshot.
  bool Unchanged() const { return m_mem == m_pristine; }
  void Snapshot() { m_pristine = m_mem; }

 private:
  static constexpr size_t kGuardBytes = 64;

  uint8_t& Chroma(int x, int y, bool v) {
    if (m_img.format == PIXOP_FMT_I420) return Row(v ? 2 : 1, y)[x];
    const bool vFirst = m_img.format == PIXOP_FMT_NV21;
    return Row(1, y)[2 * x + ((v != vFirst) ? 1 : 0)];
  }

  // True for bytes that are padding or guard, not samples.
  bool IsOutside(size_t index) const {
    const uint8_t* p = m_mem.data() + index;
    for (int i = 0; i < m_planes; ++i) {
      const uint8_t* base = m_img.plane[i];
      if (p < base) continue;
      const size_t off = static_cast<size_t>(p - base);
      const size_t stride = static_cast<size_t>(m_img.stride[i]);
      if (off >= stride * m_img.height[i]) continue;
      return off % stride >= static_cast<size_t>(m_img.width[i]) * m_sampleBytes[i];
    }
    return true;
  }

  int m_width;
  int m_height;
  int m_planes = 0;
  int m_sampleBytes[3] = {1, 1, 1};
  PIXOP_IMG m_img;
  std::vector<uint8_t> m_mem;
  std::vector<uint8_t> m_pristine;
};

}  // namespace pixop_test

#endif  // TESTS_PLATFORM_PIXOP_TESTPICTURE_H
