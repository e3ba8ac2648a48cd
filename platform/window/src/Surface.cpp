// The surface stand-in: an in-memory buffer queue with one producer side.
#include "window/Surface.h"

#include <cerrno>

#include "SurfaceImpl.h"
#include "qoz/qoz.h"

namespace window {

namespace {
// Rounds up to a multiple of step: 88 with step 16 gives (88 + 15) / 16 * 16 = 96. A step of 1 or
// less returns the value as it is, which also keeps 0 out of the division.
int RoundUp(int value, int step) { return step > 1 ? (value + step - 1) / step * step : value; }
}  // namespace

bool LayoutFor(int format, int width, int height, int lumaStride, BufferLayout* layout) {
  const size_t s = static_cast<size_t>(lumaStride);
  const size_t h = static_cast<size_t>(height);
  // An odd height rounds up so that the last luma row has chroma too: 5 rows need 3.
  const size_t chromaRows = (h + 1) / 2;
  BufferLayout l;
  l.stride = lumaStride;
  switch (format) {
    case WINDOW_FORMAT_YV12:  // Y, then V, then U
      // For 176x144 with a luma stride of 176, the chroma stride is 88 rounded up to 96, V begins
      // at 176 * 144 = 25344, U at 25344 + 96 * 72 = 32256, and the size is 39168.
      l.chromaStride = RoundUp(lumaStride / 2, 16);
      l.vOffset = s * h;
      l.uOffset = l.vOffset + static_cast<size_t>(l.chromaStride) * chromaRows;
      l.size = l.uOffset + static_cast<size_t>(l.chromaStride) * chromaRows;
      l.chromaStep = 1;
      break;
    case WINDOW_FORMAT_YCBCR_SP_OWN:
    case WINDOW_FORMAT_YCBCR_SP_QCOM:  // Y, then U,V pairs with the luma stride
      // The same 176x144 picture has U at 25344 and V at 25345, and takes 25344 + 176 * 72 = 38016
      // bytes.
      l.chromaStride = lumaStride;
      l.uOffset = s * h;
      l.vOffset = l.uOffset + 1;
      l.size = l.uOffset + s * chromaRows;
      l.chromaStep = 2;
      break;
    default:
      return false;
  }
  (void)width;
  *layout = l;
  return true;
}

}  // namespace window

using window::Slot;
using window::SlotState;

namespace android {

SurfaceImpl::~SurfaceImpl() {
  // Handles are addresses inside the slots, so they leave the registry before the slots are freed;
  // otherwise a stale entry could match memory that is used again.
  for (auto& slot : slots) window::UnregisterHandle(&slot->handle);
}

// A positive count drops by one per use; a negative one is left alone and so lasts until it is
// cleared.
int SurfaceImpl::TakeInjected(WindowCall call) {
  auto it = injections.find(call);
  if (it == injections.end() || it->second.times == 0) return 0;
  if (it->second.times > 0) --it->second.times;
  return it->second.error;
}

// Compares addresses and does not read through the pointer, so a foreign or stale handle simply
// finds nothing.
Slot* SurfaceImpl::FindSlot(const GraphicBufferHandle* handle) {
  for (auto& slot : slots)
    if (&slot->handle == handle) return slot.get();
  return nullptr;
}

Slot* SurfaceImpl::FindSlot(const ANativeWindowBuffer* buffer) {
  for (auto& slot : slots)
    if (&slot->buffer == buffer) return slot.get();
  return nullptr;
}

int SurfaceImpl::Capacity() const { return state.bufferCount > 0 ? state.bufferCount : 3; }

// Prefers a free slot and adds a new one only below capacity. The slot comes back still marked
// kFree, so the caller must mark it before letting go of the mutex. When the buffer count is
// lowered, slots beyond it are passed over rather than destroyed, which keeps pointers to them
// valid.
Slot* SurfaceImpl::TakeFreeSlot() {
  const size_t capacity = static_cast<size_t>(Capacity());
  for (size_t i = 0; i < slots.size() && i < capacity; ++i)
    if (slots[i]->state == SlotState::kFree) return slots[i].get();
  if (slots.size() < capacity) {
    slots.push_back(std::make_unique<Slot>());
    Slot* slot = slots.back().get();
    // The slot sits behind a unique_ptr, so this address stays the same when the vector grows.
    slot->buffer.handle = &slot->handle;
    window::RegisterHandle(&slot->handle, shared_from_this());
    return slot;
  }
  return nullptr;
}

void SurfaceImpl::Record(const Slot& slot) {
  if (options.keepQueued <= 0) return;
  // Once as many are kept as asked for, the oldest picture's storage takes
  // the new one: no picture-size allocation per queued frame.
  QueuedPicture picture;
  if (kept.size() >= static_cast<size_t>(options.keepQueued)) {
    picture = std::move(kept.front());
    kept.pop_front();
  }
  picture.width = slot.buffer.width;
  picture.height = slot.buffer.height;
  picture.stride = slot.layout.stride;
  picture.chromaStride = slot.layout.chromaStride;
  picture.format = slot.buffer.format;
  // The transform is the window's setting at queue time, so a change made after the dequeue still
  // applies to this picture.
  picture.transform = state.transform;
  picture.bytes.assign(slot.memory.begin(), slot.memory.end());
  kept.push_back(std::move(picture));
  while (kept.size() > static_cast<size_t>(options.keepQueued)) kept.pop_front();
}

Surface::Surface(std::shared_ptr<SurfaceImpl> impl) : m_impl(std::move(impl)) {}
Surface::~Surface() = default;

int Surface::perform(int operation, int64_t a, int64_t b) {
  SurfaceImpl& s = *m_impl;
  std::lock_guard<std::mutex> lock(s.mutex);
  WindowTestState& st = s.state;
  switch (operation) {
    case WINDOW_OP_API_CONNECT: {
      // The count and the tick are taken before any check, so refused connects show up in them
      // too.
      st.connectCalls++;
      st.connectTicks.push_back(QOZGetTickCount());
      if (int e = s.TakeInjected(WindowCall::kConnect)) return e;
      if (a != WINDOW_API_MEDIA && a != WINDOW_API_CAMERA) return -EINVAL;
      if (st.producers > 0 && !s.options.acceptSecondProducer) return -EINVAL;
      if (st.producers == 0) st.connectedApi = static_cast<int>(a);
      st.producers++;
      s.everConnected = true;
      return 0;
    }
    case WINDOW_OP_API_DISCONNECT: {
      st.disconnectCalls++;
      if (int e = s.TakeInjected(WindowCall::kDisconnect)) return e;
      if (st.producers == 0) return -EINVAL;
      // With the last producer gone, Abandoned() turns true, and the wake-up below lets blocked
      // dequeues see it.
      if (--st.producers == 0) st.connectedApi = 0;
      s.changed.notify_all();  // waiting dequeues end
      return 0;
    }
    case WINDOW_OP_SET_USAGE:
      st.usage = static_cast<uint32_t>(a);
      return 0;
    case WINDOW_OP_SET_SCALING_MODE:
      st.scalingMode = static_cast<int>(a);
      return 0;
    case WINDOW_OP_SET_BUFFER_COUNT: {
      if (int e = s.TakeInjected(WindowCall::kSetBufferCount)) return e;
      if (a < 1 || a > 64) return -EINVAL;
      st.bufferCount = static_cast<int>(a);
      s.changed.notify_all();
      return 0;
    }
    case WINDOW_OP_SET_BUFFERS_DIMENSIONS: {
      if (int e = s.TakeInjected(WindowCall::kSetDimensions)) return e;
      // Zero for both goes back to the default size at the next dequeue; zero for just one is
      // refused.
      if (a < 0 || b < 0 || a > 8192 || b > 8192 || (a == 0) != (b == 0)) return -EINVAL;
      st.width = static_cast<int>(a);
      st.height = static_cast<int>(b);
      return 0;
    }
    case WINDOW_OP_SET_BUFFERS_FORMAT: {
      if (int e = s.TakeInjected(WindowCall::kSetFormat)) return e;
      // The 2x2 layout is thrown away; it only tests whether the format is known. Format 0 skips
      // the test and restores the default.
      window::BufferLayout probe;
      if (a != 0 && !window::LayoutFor(static_cast<int>(a), 2, 2, 2, &probe)) return -EINVAL;
      st.format = static_cast<int>(a);
      return 0;
    }
    case WINDOW_OP_SET_BUFFERS_TRANSFORM: {
      if (int e = s.TakeInjected(WindowCall::kSetTransform)) return e;
      st.transform = static_cast<int>(a);
      return 0;
    }
    default:
      return -EINVAL;
  }
}

int Surface::query(int what, int* value) const {
  if (!value) return -EINVAL;
  if (what != WINDOW_QUERY_MIN_UNDEQUEUED_BUFFERS) return -EINVAL;
  *value = m_impl->options.minUndequeued;
  return 0;
}

int Surface::dequeueBuffer(ANativeWindowBuffer** buffer, int* fenceFd) {
  if (!buffer) return -EINVAL;
  if (fenceFd) *fenceFd = -1;
  SurfaceImpl& s = *m_impl;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (int e = s.TakeInjected(WindowCall::kDequeue)) return e;
  if (s.Abandoned()) {
    s.state.refusedDisconnected++;
    return -ENODEV;
  }
  Slot* slot = nullptr;
  s.state.waitingDequeues++;
  // The wait releases the mutex, so queue, cancel and disconnect can proceed meanwhile.
  // Abandonment is tested first, so a disconnect ends the wait with slot still null even if a
  // buffer is free. A window that was never connected does not count as abandoned.
  s.changed.wait(lock, [&] { return s.Abandoned() || (slot = s.TakeFreeSlot()) != nullptr; });
  s.state.waitingDequeues--;
  if (!slot) {
    s.state.refusedDisconnected++;
    return -ENODEV;
  }

  const int width = s.state.width > 0 ? s.state.width : s.options.defaultWidth;
  const int height = s.state.height > 0 ? s.state.height : s.options.defaultHeight;
  const int format = s.state.format != 0 ? s.state.format : s.options.defaultFormat;
  ANativeWindowBuffer& b = slot->buffer;
  // New settings reach a slot only when it is next handed out. If size and format are unchanged,
  // the memory is kept along with its old contents; otherwise it is replaced by zeroed memory.
  // Width 100 with alignment 16 gives a stride of 112 plus strideExtra.
  if (b.width != width || b.height != height || b.format != format || slot->memory.empty()) {
    const int align = s.options.strideAlign > 1 ? s.options.strideAlign : 1;
    const int stride = (width + align - 1) / align * align + s.options.strideExtra;
    window::BufferLayout layout;
    if (!window::LayoutFor(format, width, height, stride, &layout)) return -EINVAL;
    slot->layout = layout;
    slot->memory.assign(layout.size, 0);
    b.width = width;
    b.height = height;
    b.stride = stride;
    b.format = format;
  }
  b.usage = s.state.usage;
  slot->state = SlotState::kDequeued;
  s.state.dequeued++;
  *buffer = &b;
  return 0;
}

int Surface::queueBuffer(ANativeWindowBuffer* buffer, int /*fenceFd*/) {
  SurfaceImpl& s = *m_impl;
  std::lock_guard<std::mutex> lock(s.mutex);
  Slot* slot = s.FindSlot(buffer);
  if (!slot || slot->state != SlotState::kDequeued || slot->locked) return -EINVAL;
  // The count drops before the checks below because the buffer leaves the producer on each of
  // those paths, including the refused ones.
  s.state.dequeued--;
  if (s.Abandoned()) {  // the picture is dropped, the buffer freed
    s.state.refusedDisconnected++;
    slot->state = SlotState::kFree;
    s.changed.notify_all();
    return -ENODEV;
  }
  // A refused queue drops the picture; the buffer goes back to the window.
  if (int e = s.TakeInjected(WindowCall::kQueue)) {
    slot->state = SlotState::kFree;
    s.changed.notify_all();
    return e;
  }
  s.Record(*slot);
  s.state.queuedTotal++;
  s.state.lastQueueTick = QOZGetTickCount();
  if (s.options.manualConsumer) {
    // A held slot is not free, so once every slot within capacity is held or dequeued, the next
    // dequeue waits.
    slot->state = SlotState::kHeld;
    s.held.push_back(slot);
  } else {
    slot->state = SlotState::kFree;
  }
  s.changed.notify_all();
  return 0;
}

int Surface::cancelBuffer(ANativeWindowBuffer* buffer, int /*fenceFd*/) {
  SurfaceImpl& s = *m_impl;
  std::lock_guard<std::mutex> lock(s.mutex);
  Slot* slot = s.FindSlot(buffer);
  if (!slot || slot->state != SlotState::kDequeued) return -EINVAL;
  // Unlike queueBuffer, this accepts a locked buffer. The flag must be cleared here, or the slot's
  // next user could not lock it.
  slot->locked = false;
  slot->state = SlotState::kFree;
  s.state.dequeued--;
  s.state.cancelled++;
  s.changed.notify_all();
  return 0;
}

}  // namespace android
