// Inside of the surface stand-in, shared by the surface, the mapper and the
// test controls.
#ifndef WINDOW_SRC_SURFACEIMPL_H
#define WINDOW_SRC_SURFACEIMPL_H

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "window/GraphicBufferMapper.h"
#include "window/WindowTesting.h"

namespace android {
struct SurfaceImpl;
}
using android::SurfaceImpl;

// What a buffer handle points at. The registry (GraphicBufferMapper.cpp)
// knows every live handle and its surface, so a stale or foreign handle is
// refused instead of followed.
struct GraphicBufferHandle {
  uint32_t magic;
};

namespace window {

enum class SlotState { kFree, kDequeued, kHeld };

// Memory layout of one buffer.
struct BufferLayout {
  int stride = 0;        // luma row step, bytes
  int chromaStride = 0;  // chroma row step, bytes
  size_t uOffset = 0;    // first byte of U (semi-planar: of the U,V pairs)
  size_t vOffset = 0;
  size_t chromaStep = 1;
  size_t size = 0;
};

// Layout of a width x height buffer of the format; false for a format
// the stand-in does not hold.
bool LayoutFor(int format, int width, int height, int lumaStride, BufferLayout* layout);

struct Slot {
  GraphicBufferHandle handle{0x57494e44u};
  ANativeWindowBuffer buffer;
  BufferLayout layout;
  std::vector<uint8_t> memory;
  SlotState state = SlotState::kFree;
  bool locked = false;
};

struct Injection {
  int error = 0;
  int times = 0;  // -1: until cleared
};

void RegisterHandle(const GraphicBufferHandle* handle, const std::shared_ptr<SurfaceImpl>& owner);
void UnregisterHandle(const GraphicBufferHandle* handle);
std::shared_ptr<SurfaceImpl> FindHandleOwner(buffer_handle_t handle);

}  // namespace window

namespace android {

struct SurfaceImpl : std::enable_shared_from_this<SurfaceImpl> {
  explicit SurfaceImpl(const SurfaceTestOptions& o) : options(o) {}
  ~SurfaceImpl();

  // The injected result for the call, consuming one use; 0 when none.
  int TakeInjected(WindowCall call);  // requires mutex
  window::Slot* FindSlot(const GraphicBufferHandle* handle);  // requires mutex
  window::Slot* FindSlot(const ANativeWindowBuffer* buffer);  // requires mutex
  // A window that had a producer and has none takes no buffers.
  bool Abandoned() const { return everConnected && state.producers == 0; }  // requires mutex
  int Capacity() const;                                       // requires mutex
  window::Slot* TakeFreeSlot();                               // requires mutex
  void Record(const window::Slot& slot);                      // requires mutex

  const SurfaceTestOptions options;
  std::mutex mutex;
  std::condition_variable changed;  // a buffer freed, a picture queued
  WindowTestState state;
  bool everConnected = false;
  std::vector<std::unique_ptr<window::Slot>> slots;
  std::deque<window::Slot*> held;  // manual consumer, oldest first
  std::deque<QueuedPicture> kept;
  std::map<WindowCall, window::Injection> injections;
};

}  // namespace android

#endif  // WINDOW_SRC_SURFACEIMPL_H
