// The client's surface: a window backed by an in-memory buffer queue. The
// engine receives its address as an untyped window handle. Make one with
// WindowTestCreateSurface (window/WindowTesting.h), which also reads back
// what was queued.
#ifndef WINDOW_SURFACE_H
#define WINDOW_SURFACE_H

#include <memory>

#include "window/NativeWindow.h"

namespace android {

struct SurfaceImpl;

class Surface : public ANativeWindow {
 public:
  int perform(int operation, int64_t a = 0, int64_t b = 0) override;
  int query(int what, int* value) const override;
  int dequeueBuffer(ANativeWindowBuffer** buffer, int* fenceFd) override;
  int queueBuffer(ANativeWindowBuffer* buffer, int fenceFd) override;
  int cancelBuffer(ANativeWindowBuffer* buffer, int fenceFd) override;

  SurfaceImpl* impl() const { return m_impl.get(); }

 private:
  friend struct SurfaceFactory;
  explicit Surface(std::shared_ptr<SurfaceImpl> impl);
  ~Surface() override;
  std::shared_ptr<SurfaceImpl> m_impl;
};

}  // namespace android

#endif  // WINDOW_SURFACE_H
