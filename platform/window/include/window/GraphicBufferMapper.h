// Process-wide mapper of graphic buffers: locks a buffer's memory for CPU
// access and gives the addresses of its planes.
#ifndef WINDOW_GRAPHICBUFFERMAPPER_H
#define WINDOW_GRAPHICBUFFERMAPPER_H

#include <cstddef>

#include "window/NativeWindow.h"

// Plane addresses of a locked YCbCr buffer. Semi-planar buffers have
// chroma_step 2 (cr = cb + 1); planar ones chroma_step 1.
struct android_ycbcr {
  void* y = nullptr;
  void* cb = nullptr;
  void* cr = nullptr;
  size_t ystride = 0;  // bytes
  size_t cstride = 0;  // bytes
  size_t chroma_step = 0;
};

namespace android {

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  Rect() = default;
  Rect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}
};

class GraphicBufferMapper {
 public:
  // The one mapper of the process; made on first use, never freed.
  static GraphicBufferMapper& get();

  // Locks the buffer for the usage over bounds (inside the buffer) and fills
  // ycbcr. 0, or -EINVAL for an unknown handle, a buffer locked already or
  // bounds outside it, or the error a test injected.
  int lockYCbCr(buffer_handle_t handle, uint32_t usage, const Rect& bounds, android_ycbcr* ycbcr);
  // 0, or -EINVAL for an unknown or unlocked buffer, or an injected error.
  int unlock(buffer_handle_t handle);

 private:
  GraphicBufferMapper() = default;
};

}  // namespace android

#endif  // WINDOW_GRAPHICBUFFERMAPPER_H
