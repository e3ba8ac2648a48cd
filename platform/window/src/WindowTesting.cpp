// Test controls of the window stand-in.
#include "window/WindowTesting.h"

#include <chrono>

#include "SurfaceImpl.h"

namespace android {
// Gives tests the means to make a surface, plan failures for its calls, and read or change what it
// holds. Creation wraps a new SurfaceImpl in a Surface; the other controls reach that object
// through impl() and lock its mutex before touching its state. The pixel readers work on a copied
// picture and take no lock.
struct SurfaceFactory {
  static sp<Surface> Make(const SurfaceTestOptions& options) {
    return sp<Surface>(new Surface(std::make_shared<SurfaceImpl>(options)));
  }
};
}  // namespace android

namespace {

// SIZE_MAX, for a picture without a layout, is read by At() as 0. With chromaStride 320 and
// chromaStep 2, x 3 and y 2 lie 646 bytes into the plane.
size_t ChromaOffset(const QueuedPicture& p, bool v, int x, int y) {
  window::BufferLayout l;
  if (!window::LayoutFor(p.format, p.width, p.height, p.stride, &l)) return SIZE_MAX;
  const size_t row = static_cast<size_t>(y) * static_cast<size_t>(l.chromaStride);
  return (v ? l.vOffset : l.uOffset) + row + static_cast<size_t>(x) * l.chromaStep;
}

uint8_t At(const QueuedPicture& p, size_t offset) {
  return offset < p.bytes.size() ? p.bytes[offset] : 0;
}

}  // namespace

uint8_t QueuedPicture::Y(int x, int y) const {
  return At(*this, static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x));
}
uint8_t QueuedPicture::U(int x, int y) const { return At(*this, ChromaOffset(*this, false, x, y)); }
uint8_t QueuedPicture::V(int x, int y) const { return At(*this, ChromaOffset(*this, true, x, y)); }

android::sp<android::Surface> WindowTestCreateSurface(const SurfaceTestOptions& options) {
  return android::SurfaceFactory::Make(options);
}

// A new plan for the same call replaces the earlier one.
void WindowTestFail(android::Surface* surface, WindowCall call, int error, int times) {
  SurfaceImpl& s = *surface->impl();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.injections[call] = window::Injection{error, times};
}

WindowTestState WindowTestGetState(android::Surface* surface) {
  SurfaceImpl& s = *surface->impl();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.state;
}

std::vector<QueuedPicture> WindowTestQueued(android::Surface* surface) {
  SurfaceImpl& s = *surface->impl();
  std::lock_guard<std::mutex> lock(s.mutex);
  return std::vector<QueuedPicture>(s.kept.begin(), s.kept.end());
}

bool WindowTestReleaseQueued(android::Surface* surface) {
  SurfaceImpl& s = *surface->impl();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.held.empty()) return false;
  // The slot is marked free first, as pop_front() drops the pointer used to reach it.
  s.held.front()->state = window::SlotState::kFree;
  s.held.pop_front();
  s.changed.notify_all();
  return true;
}

bool WindowTestWaitQueued(android::Surface* surface, uint64_t count) {
  SurfaceImpl& s = *surface->impl();
  std::unique_lock<std::mutex> lock(s.mutex);
  // A count already reached returns at once; false means 30 seconds passed without it.
  return s.changed.wait_for(lock, std::chrono::seconds(30),
                            [&] { return s.state.queuedTotal >= count; });
}
