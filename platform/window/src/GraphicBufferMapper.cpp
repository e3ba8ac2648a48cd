// The graphic buffer mapper of the window stand-in.
#include "window/GraphicBufferMapper.h"

#include <cerrno>
#include <map>
#include <mutex>

#include "SurfaceImpl.h"

namespace window {
namespace {

// Maps the address of each handle to the surface that owns its slot. The references are weak so
// that the registry does not keep a surface alive: the surface's destructor is what removes its
// entries.
struct Registry {
  std::mutex mutex;
  std::map<const GraphicBufferHandle*, std::weak_ptr<SurfaceImpl>> owners;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // lives for the process
  return *registry;
}

}  // namespace

void RegisterHandle(const GraphicBufferHandle* handle, const std::shared_ptr<SurfaceImpl>& owner) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.owners[handle] = owner;
}

void UnregisterHandle(const GraphicBufferHandle* handle) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.owners.erase(handle);
}

std::shared_ptr<SurfaceImpl> FindHandleOwner(buffer_handle_t handle) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.owners.find(handle);
  // lock() gives null once the last owner is gone, even if the entry is still listed. The registry
  // mutex is released on return, before callers take the surface's mutex; TakeFreeSlot nests them
  // the other way round, so holding both here could deadlock.
  return it == r.owners.end() ? nullptr : it->second.lock();
}

}  // namespace window

namespace android {

GraphicBufferMapper& GraphicBufferMapper::get() {
  static GraphicBufferMapper* mapper = new GraphicBufferMapper();  // lives for the process
  return *mapper;
}

int GraphicBufferMapper::lockYCbCr(buffer_handle_t handle, uint32_t /*usage*/, const Rect& bounds,
                                   android_ycbcr* ycbcr) {
  if (!ycbcr) return -EINVAL;
  std::shared_ptr<SurfaceImpl> owner = window::FindHandleOwner(handle);
  if (!owner) return -EINVAL;
  // The guard is declared after owner so that it unlocks first: owner may be the last reference,
  // and the mutex lives inside the surface.
  std::lock_guard<std::mutex> lock(owner->mutex);
  window::Slot* slot = owner->FindSlot(handle);
  if (!slot || slot->state != window::SlotState::kDequeued || slot->locked) return -EINVAL;
  if (int e = owner->TakeInjected(WindowCall::kLock)) return e;
  const ANativeWindowBuffer& b = slot->buffer;
  // The rectangle is only checked; the addresses below are those of the whole buffer, whatever its
  // corner. An empty rectangle passes.
  if (bounds.left < 0 || bounds.top < 0 || bounds.left > bounds.right || bounds.top > bounds.bottom ||
      bounds.right > b.width || bounds.bottom > b.height)
    return -EINVAL;
  uint8_t* base = slot->memory.data();
  ycbcr->y = base;
  ycbcr->cb = base + slot->layout.uOffset;
  ycbcr->cr = base + slot->layout.vOffset;
  ycbcr->ystride = static_cast<size_t>(slot->layout.stride);
  ycbcr->cstride = static_cast<size_t>(slot->layout.chromaStride);
  ycbcr->chroma_step = slot->layout.chromaStep;
  slot->locked = true;
  return 0;
}

int GraphicBufferMapper::unlock(buffer_handle_t handle) {
  std::shared_ptr<SurfaceImpl> owner = window::FindHandleOwner(handle);
  if (!owner) return -EINVAL;
  std::lock_guard<std::mutex> lock(owner->mutex);
  window::Slot* slot = owner->FindSlot(handle);
  if (!slot || !slot->locked) return -EINVAL;
  // An injected error leaves the slot locked, so queueBuffer refuses it until a later unlock
  // succeeds; cancelBuffer still takes it back.
  if (int e = owner->TakeInjected(WindowCall::kUnlock)) return e;
  slot->locked = false;
  return 0;
}

}  // namespace android
