// Shared pieces of the renderer tests: captured log lines, board selection,
// marker pictures and a renderer set-up record.
#ifndef TESTS_RENDER_RENDERTESTSUPPORT_H
#define TESTS_RENDER_RENDERTESTSUPPORT_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KMRRenderInterface.h"
#include "properties/PropertiesTesting.h"
#include "qoz/qoz.h"
#include "window/WindowTesting.h"

namespace render_test {

struct Lines {
  std::mutex lock;
  std::vector<std::string> all;     // every line written
  std::vector<std::string> hooked;  // lines handed to the global hook
};
inline Lines& Captured() {
  static Lines lines;
  return lines;
}
inline void Sink(char* line) {
  std::lock_guard<std::mutex> g(Captured().lock);
  Captured().all.emplace_back(line);
}
inline void Hook(char* line) {
  std::lock_guard<std::mutex> g(Captured().lock);
  Captured().hooked.emplace_back(line);
}
inline void StartCapture(int level) {
  {
    std::lock_guard<std::mutex> g(Captured().lock);
    Captured().all.clear();
    Captured().hooked.clear();
  }
  QOZSetDebugLevel(level);
  QOZSetEngineCallBack(&Sink);
  g_CallbackFunction.store(&Hook);
}
inline void StopCapture() {
  g_CallbackFunction.store(nullptr);
  QOZSetEngineCallBack(nullptr);
}
// Lines that contain text.
inline int Count(bool hooked, const std::string& text) {
  std::lock_guard<std::mutex> g(Captured().lock);
  int n = 0;
  for (const std::string& l : hooked ? Captured().hooked : Captured().all)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// Board code for renderers made from now on.
inline void SelectBoard(int board) {
  properties_testing::ClearAll();
  switch (board) {
    case 100: properties_testing::Set("ro.boot.hardware", "qcom"); break;
    case 500: properties_testing::Set("ro.boot.hardware", "mt6789"); break;
    case 600: properties_testing::Set("ro.hardware.chipname", "unisoc"); break;
    default: properties_testing::Set("ro.boot.hardware", "voltra"); break;
  }
}

// A picture with a value of its own at every sample: luma 1 + (x + 7y) mod
// 200, chroma U 60 + (x + 5y) mod 60, V 130 + (x + 3y) mod 60.
inline uint8_t LumaAt(int x, int y) { return static_cast<uint8_t>(1 + (x + 7 * y) % 200); }
inline uint8_t UAt(int x, int y) { return static_cast<uint8_t>(60 + (x + 5 * y) % 60); }
inline uint8_t VAt(int x, int y) { return static_cast<uint8_t>(130 + (x + 3 * y) % 60); }

// NV12 (planar false) or I420 (planar true) bytes of that picture.
inline std::vector<uint8_t> MakePicture(int w, int h, bool planar) {
  const size_t luma = static_cast<size_t>(w) * h;
  std::vector<uint8_t> p((luma * 3) / 2, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[static_cast<size_t>(y) * w + x] = LumaAt(x, y);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      if (planar) {
        p[luma + static_cast<size_t>(y) * (w / 2) + x] = UAt(x, y);
        p[luma * 5 / 4 + static_cast<size_t>(y) * (w / 2) + x] = VAt(x, y);
      } else {
        p[luma + static_cast<size_t>(y) * w + 2 * x] = UAt(x, y);
        p[luma + static_cast<size_t>(y) * w + 2 * x + 1] = VAt(x, y);
      }
    }
  return p;
}

inline _stRenderInputParam Param(uint32_t flags, void* win, int w, int h, uint32_t rotate = 0, int flip = 0) {
  _stRenderInputParam p{};
  p.flags = flags;
  p.rotate = rotate;
  p.flip = flip;
  p.win = win;
  p.width = w;
  p.height = h;
  return p;
}

// Draws one picture through a new renderer on a new surface made with the
// options and gives back what the window received (an empty picture, and a
// test failure, when nothing was queued).
inline QueuedPicture DrawOnce(int board, const _stRenderInputParam& setUp, const std::vector<uint8_t>& picture,
                              const SurfaceTestOptions& options = {}) {
  SelectBoard(board);
  auto surface = WindowTestCreateSurface(options);
  KMRRenderInterface* r = CreateRender();
  _stRenderInputParam p = setUp;
  p.win = surface.get();
  QueuedPicture got;
  if (r->renderInit(p) != 0 || r->drawFrame(picture.data(), static_cast<unsigned>(picture.size())) != 0) {
    ADD_FAILURE() << "set-up or draw failed";
  } else {
    const auto queued = WindowTestQueued(surface.get());
    if (queued.size() == 1) got = queued[0];
    else ADD_FAILURE() << queued.size() << " pictures queued";
  }
  r->renderUninit();
  delete r;
  return got;
}

}  // namespace render_test

#endif  // TESTS_RENDER_RENDERTESTSUPPORT_H
