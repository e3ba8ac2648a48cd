// Image readers: a bounded queue of pictures, a window that producers draw
// into, and a callback thread that tells the listener about each picture.
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "Internal.h"

using camera_testing::Op;

// Passes pictures from producers to a consumer through a bounded queue per reader. A producer
// names a window, whose address FindReader turns into a ReaderState; QueueToWindow builds the
// picture, queues it and wakes the reader's thread, which calls the listener. The consumer then
// acquires the newest picture and frees its place with AImage_delete. The handle, the acquired
// images and the thread share the ReaderState, so images stay usable after the reader is deleted,
// while the window table holds it only weakly. The table, layout and reader mutexes are never held
// together.
struct AImageReader {
  std::shared_ptr<struct ReaderState> state;
};

// The window handed out for a reader: only its address is used, as the key
// of the window table.
struct ReaderWindowTag {
  char unused = 0;
};

struct AImage {
  // Keeps the state and its mutex alive, so AImage_delete works even after the reader was deleted.
  std::shared_ptr<struct ReaderState> reader;
  std::unique_ptr<ndkcam::ImageData> data;
};

struct ReaderState {
  int32_t width = 0;
  int32_t height = 0;
  int32_t format = 0;
  int32_t maxImages = 0;
  // Passed to the listener. It is set before the thread starts, so Run reads it without the lock.
  AImageReader* handle = nullptr;
  ReaderWindowTag window;

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::unique_ptr<ndkcam::ImageData>> queued;
  // Images handed out and not yet deleted. Together with the queued ones they never exceed
  // maxImages.
  int acquired = 0;
  // Can exceed the number of queued pictures, since acquiring or displacing pictures does not
  // lower it; a listener must expect to find no buffer.
  int notifications = 0;  // listener calls still owed
  AImageReader_ImageListener listener{nullptr, nullptr};
  bool inCallback = false;
  bool stopping = false;
  std::thread thread;
  std::thread::id threadId;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || (notifications > 0 && listener.onImageAvailable); });
      if (stopping) return;
      // Lowered before the call, so pictures that arrive during it are owed calls of their own.
      --notifications;
      // A copy, because the listener can be replaced as soon as the lock is released.
      AImageReader_ImageListener call = listener;
      inCallback = true;
      // The listener runs unlocked so that it can acquire images, change the listener or delete
      // the reader, all of which take this mutex.
      lock.unlock();
      call.onImageAvailable(call.context, handle);
      lock.lock();
      inCallback = false;
      idle.notify_all();
    }
  }

  // Caller holds the lock: waits for a listener call running on another thread.
  void WaitCallbackLocked(std::unique_lock<std::mutex>& lock) {
    // On the reader's own thread the running call is the caller itself, and waiting for it would
    // never end.
    if (std::this_thread::get_id() == threadId) return;
    idle.wait(lock, [&] { return !inCallback; });
  }
};

namespace {

std::mutex g_windowMutex;  // guards g_windows
std::map<const ANativeWindow*, std::weak_ptr<ReaderState>> g_windows;

ANativeWindow* WindowOf(ReaderState* reader) {
  return reinterpret_cast<ANativeWindow*>(&reader->window);
}

std::shared_ptr<ReaderState> FindReader(const ANativeWindow* window) {
  std::lock_guard<std::mutex> lock(g_windowMutex);
  auto it = g_windows.find(window);
  // Null both for an unknown window and for a reader whose state is already gone.
  return it == g_windows.end() ? nullptr : it->second.lock();
}

std::mutex g_layoutMutex;  // guards the two below
camera_testing::YuvLayout g_layout = camera_testing::YuvLayout::kNv21;
int g_rowPadding = 0;

// Returns 0, which is AMEDIA_OK, when no fault is set, so callers can test the result directly in
// an if.
media_status_t Injected(Op op) {
  int status = ndkcam::Fault(op);
  return static_cast<media_status_t>(status);
}

}  // namespace

namespace ndkcam {

std::unique_ptr<ImageData> ShareImage(const std::shared_ptr<const ImageData>& original) {
  auto image = std::make_unique<ImageData>();
  image->format = original->format;
  image->width = original->width;
  image->height = original->height;
  // Only the pointers are copied and blocks stays empty, so bytes written through one picture's
  // planes show in every picture that shares them.
  image->planes = original->planes;
  image->shared = original;
  return image;
}

// Expects even sizes of at least 2 and tightly packed input: width * height luma bytes, then
// height / 2 rows of interleaved U and V, each width bytes long.
std::unique_ptr<ImageData> MakeYuvImage(int width, int height, const uint8_t* nv12) {
  camera_testing::YuvLayout layout;
  int padding;
  {
    std::lock_guard<std::mutex> lock(g_layoutMutex);
    // Both settings are read under one lock, so the layout and padding belong to the same
    // SetYuvLayout call.
    layout = g_layout;
    padding = g_rowPadding;
  }
  using camera_testing::YuvLayout;
  auto image = std::make_unique<ImageData>();
  image->format = AIMAGE_FORMAT_YUV_420_888;
  image->width = width;
  image->height = height;
  const int cw = width / 2, ch = height / 2;
  const uint8_t* srcY = nv12;
  const uint8_t* srcUV = nv12 + static_cast<size_t>(width) * height;
  image->planes.resize(3);
  ImageData::Plane& y = image->planes[0];
  ImageData::Plane& u = image->planes[1];
  ImageData::Plane& v = image->planes[2];

  if (layout == YuvLayout::kI420) {
    const int ys = width + padding, cs = cw + padding;
    // The last row carries no padding. For 4x4 with padding 2, luma has stride 6 and 6 * 3 + 4 =
    // 22 bytes; each chroma plane has stride 4 and 4 * 1 + 2 = 6 bytes.
    image->blocks.emplace_back(static_cast<size_t>(ys) * (height - 1) + width);
    image->blocks.emplace_back(static_cast<size_t>(cs) * (ch - 1) + cw);
    image->blocks.emplace_back(static_cast<size_t>(cs) * (ch - 1) + cw);
    // Pointers are taken once the blocks are all in place.
    y = {image->blocks[0].data(), static_cast<int>(image->blocks[0].size()), ys, 1};
    u = {image->blocks[1].data(), static_cast<int>(image->blocks[1].size()), cs, 1};
    v = {image->blocks[2].data(), static_cast<int>(image->blocks[2].size()), cs, 1};
    for (int r = 0; r < height; ++r) memcpy(y.data + static_cast<size_t>(r) * ys, srcY + static_cast<size_t>(r) * width, width);
    for (int r = 0; r < ch; ++r) {
      for (int c = 0; c < cw; ++c) {
        // In NV12 the U sample comes first in each pair and V follows it.
        u.data[static_cast<size_t>(r) * cs + c] = srcUV[static_cast<size_t>(r) * width + 2 * c];
        v.data[static_cast<size_t>(r) * cs + c] = srcUV[static_cast<size_t>(r) * width + 2 * c + 1];
      }
    }
    return image;
  }

  const bool vFirst = layout == YuvLayout::kNv21 || layout == YuvLayout::kNv21Separate;
  const bool together = layout == YuvLayout::kNv21 || layout == YuvLayout::kNv12;
  const int stride = width + padding;
  const size_t lumaBytes = static_cast<size_t>(stride) * height;
  // Interleaved chroma: ch rows of stride bytes, the last one without padding.
  const size_t chromaBytes = static_cast<size_t>(stride) * (ch - 1) + width;
  uint8_t* luma;
  uint8_t* chroma;
  if (together) {
    // One allocation, with chroma directly behind luma. For 4x4 with padding 2 the stride is 6,
    // luma takes 24 bytes and chroma 6 * 1 + 4 = 10. Here the last luma row keeps its padding, as
    // chroma starts after it.
    image->blocks.emplace_back(lumaBytes + chromaBytes);
    luma = image->blocks[0].data();
    chroma = luma + lumaBytes;
  } else {
    image->blocks.emplace_back(static_cast<size_t>(stride) * (height - 1) + width);
    image->blocks.emplace_back(chromaBytes);
    luma = image->blocks[0].data();
    chroma = image->blocks[1].data();
  }
  for (int r = 0; r < height; ++r) memcpy(luma + static_cast<size_t>(r) * stride, srcY + static_cast<size_t>(r) * width, width);
  for (int r = 0; r < ch; ++r) {
    uint8_t* row = chroma + static_cast<size_t>(r) * stride;
    const uint8_t* in = srcUV + static_cast<size_t>(r) * width;
    if (!vFirst) {
      memcpy(row, in, static_cast<size_t>(2 * cw));
      continue;
    }
    for (int c = 0; c < cw; ++c) {
      // Swaps each pair, turning U, V into V, U.
      row[2 * c] = in[2 * c + 1];
      row[2 * c + 1] = in[2 * c];
    }
  }
  const int lumaLength = together ? static_cast<int>(lumaBytes) : static_cast<int>(image->blocks[0].size());
  // The two chroma planes overlap, one byte apart. Of 10 chroma bytes the first plane covers 0 to
  // 8 and the second 1 to 9, each ending on its own last sample.
  const int planeLength = static_cast<int>(chromaBytes) - 1;
  y = {luma, lumaLength, stride, 1};
  if (vFirst) {
    v = {chroma, planeLength, stride, 2};
    u = {chroma + 1, planeLength, stride, 2};
  } else {
    u = {chroma, planeLength, stride, 2};
    v = {chroma + 1, planeLength, stride, 2};
  }
  return image;
}

std::unique_ptr<ImageData> MakeRgbaImage(int width, int height, int rowStride, const uint8_t* rgba) {
  auto image = std::make_unique<ImageData>();
  image->format = AIMAGE_FORMAT_RGBA_8888;
  image->width = width;
  image->height = height;
  image->blocks.emplace_back(static_cast<size_t>(rowStride) * (height - 1) + static_cast<size_t>(width) * 4);
  // Copies all rows at once, source padding included, so the input must hold rowStride * (height -
  // 1) + width * 4 bytes: 28 for 3x2 with stride 16.
  memcpy(image->blocks[0].data(), rgba, image->blocks[0].size());
  image->planes.push_back({image->blocks[0].data(), static_cast<int>(image->blocks[0].size()), rowStride, 4});
  return image;
}

media_status_t QueueToWindow(ANativeWindow* window, int32_t format,
                             const std::function<std::unique_ptr<ImageData>(int w, int h)>& make) {
  std::shared_ptr<ReaderState> reader = FindReader(window);
  if (!reader) return AMEDIA_ERROR_INVALID_OBJECT;
  if (reader->format != format) return AMEDIA_ERROR_INVALID_PARAMETER;
  // Built without the reader's lock, so slow drawing does not hold up the consumer. The reader may
  // be deleted meanwhile, hence the check of stopping below.
  std::unique_ptr<ImageData> image = make(reader->width, reader->height);
  if (!image) return AMEDIA_ERROR_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(reader->mutex);
    if (reader->stopping) return AMEDIA_ERROR_INVALID_OBJECT;
    // The queue never holds more pictures than the consumer may still take:
    // the oldest queued one makes room, or the new one is dropped.
    if (reader->acquired + static_cast<int>(reader->queued.size()) >= reader->maxImages) {
      // The consumer holds every place, so there is nothing to displace.
      if (reader->queued.empty()) return AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE;
      // With maxImages 3, one acquired and two queued, the older queued picture goes and the total
      // stays 3.
      reader->queued.pop_front();
    }
    reader->queued.push_back(std::move(image));
    // Pictures queued while no listener is set are not announced later, but they can still be
    // acquired.
    if (reader->listener.onImageAvailable) ++reader->notifications;
  }
  reader->wake.notify_all();
  return AMEDIA_OK;
}

}  // namespace ndkcam

extern "C" {

media_status_t AImageReader_new(int32_t width, int32_t height, int32_t format, int32_t maxImages,
                                AImageReader** reader) {
  ndkcam::LogCall("AImageReader_new");
  if (!reader) return AMEDIA_ERROR_INVALID_PARAMETER;
  *reader = nullptr;
  // Chroma is stored at half size, so YUV needs both sides even; the OR has its low bit set if
  // either is odd, as with 640x481.
  if (width < 1 || height < 1 || width > 8192 || height > 8192 || maxImages < 1 || maxImages > 64 ||
      (format != AIMAGE_FORMAT_YUV_420_888 && format != AIMAGE_FORMAT_RGBA_8888) ||
      (format == AIMAGE_FORMAT_YUV_420_888 && ((width | height) & 1))) {
    return AMEDIA_ERROR_INVALID_PARAMETER;
  }
  // Comes after the argument checks, so a call with bad arguments is neither counted nor uses up
  // an injected fault.
  if (media_status_t s = Injected(Op::kReaderNew)) return s;
  auto state = std::make_shared<ReaderState>();
  state->width = width;
  state->height = height;
  state->format = format;
  state->maxImages = maxImages;
  auto* handle = new AImageReader{state};
  state->handle = handle;
  {
    // Run takes this lock first, so it cannot reach a listener before threadId is set, which
    // WaitCallbackLocked depends on.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->thread = std::thread([keep = state] { keep->Run(); });  // alive until the thread ends
    state->threadId = state->thread.get_id();
  }
  pthread_setname_np(state->thread.native_handle(), "ImageReader");
  {
    std::lock_guard<std::mutex> lock(g_windowMutex);
    // Entered last, so producers can only find a reader that is complete.
    g_windows[WindowOf(state.get())] = state;
  }
  ndkcam::LiveAdd(ndkcam::kReaders, 1);
  *reader = handle;
  return AMEDIA_OK;
}

void AImageReader_delete(AImageReader* reader) {
  ndkcam::LogCall("AImageReader_delete");
  if (!reader) return;
  std::shared_ptr<ReaderState> state = reader->state;
  {
    std::lock_guard<std::mutex> lock(g_windowMutex);
    // Goes first, so no new producer finds the reader. One that found it earlier is turned away by
    // stopping.
    g_windows.erase(WindowOf(state.get()));
  }
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->stopping = true;
    state->listener = {nullptr, nullptr};
    // Frees only pictures nobody has taken; acquired images keep their data.
    state->queued.clear();
    state->wake.notify_all();
    state->WaitCallbackLocked(lock);
  }
  if (std::this_thread::get_id() == state->threadId) {
    state->thread.detach();  // deleted from its own listener: the thread ends after the call
  } else {
    // Joined with the lock released, since Run needs the mutex to see stopping and return.
    state->thread.join();
  }
  delete reader;
  ndkcam::LiveAdd(ndkcam::kReaders, -1);
}

media_status_t AImageReader_getWindow(AImageReader* reader, ANativeWindow** window) {
  ndkcam::LogCall("AImageReader_getWindow");
  if (!reader || !window) return AMEDIA_ERROR_INVALID_PARAMETER;
  if (media_status_t s = Injected(Op::kReaderGetWindow)) return s;
  *window = WindowOf(reader->state.get());
  return AMEDIA_OK;
}

media_status_t AImageReader_setImageListener(AImageReader* reader, AImageReader_ImageListener* listener) {
  ndkcam::LogCall("AImageReader_setImageListener");
  if (!reader) return AMEDIA_ERROR_INVALID_PARAMETER;
  if (media_status_t s = Injected(Op::kReaderSetListener)) return s;
  ReaderState& state = *reader->state;
  std::unique_lock<std::mutex> lock(state.mutex);
  if (listener) {
    // The struct is copied, so the caller's need not outlive the call. Calls still owed go to the
    // new listener.
    state.listener = *listener;
  } else {
    state.listener = {nullptr, nullptr};
    state.notifications = 0;
  }
  // Once this returns on another thread, the previous listener is no longer running and its
  // context can be freed.
  state.WaitCallbackLocked(lock);
  lock.unlock();
  state.wake.notify_all();
  return AMEDIA_OK;
}

media_status_t AImageReader_acquireLatestImage(AImageReader* reader, AImage** image) {
  if (!reader || !image) return AMEDIA_ERROR_INVALID_PARAMETER;
  *image = nullptr;
  if (media_status_t s = Injected(Op::kAcquireImage)) return s;
  ReaderState& state = *reader->state;
  std::unique_ptr<ndkcam::ImageData> data;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Checked before the queue, so a consumer at its limit gets this status whether or not
    // pictures wait.
    if (state.acquired >= state.maxImages) return AMEDIA_IMGREADER_MAX_IMAGES_ACQUIRED;
    if (state.queued.empty()) return AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE;
    data = std::move(state.queued.back());
    // Older pictures are discarded: from A, B, C the consumer gets C, and the places in use fall
    // from three to one.
    state.queued.clear();
    ++state.acquired;
  }
  *image = new AImage{reader->state, std::move(data)};
  ndkcam::LiveAdd(ndkcam::kImages, 1);
  return AMEDIA_OK;
}

void AImage_delete(AImage* image) {
  if (!image) return;
  {
    // The lock must end before the delete below, because the image may hold the last reference to
    // the state that contains this mutex.
    std::lock_guard<std::mutex> lock(image->reader->mutex);
    --image->reader->acquired;
  }
  delete image;
  ndkcam::LiveAdd(ndkcam::kImages, -1);
}

media_status_t AImage_getFormat(const AImage* image, int32_t* format) {
  if (!image || !format) return AMEDIA_ERROR_INVALID_PARAMETER;
  *format = image->data->format;
  return AMEDIA_OK;
}

media_status_t AImage_getWidth(const AImage* image, int32_t* width) {
  if (!image || !width) return AMEDIA_ERROR_INVALID_PARAMETER;
  *width = image->data->width;
  return AMEDIA_OK;
}

media_status_t AImage_getHeight(const AImage* image, int32_t* height) {
  if (!image || !height) return AMEDIA_ERROR_INVALID_PARAMETER;
  *height = image->data->height;
  return AMEDIA_OK;
}

media_status_t AImage_getNumberOfPlanes(const AImage* image, int32_t* planes) {
  if (!image || !planes) return AMEDIA_ERROR_INVALID_PARAMETER;
  *planes = static_cast<int32_t>(image->data->planes.size());
  return AMEDIA_OK;
}

namespace {
// Null for a missing image or an index out of range. The result points into the image and is valid
// until AImage_delete.
const ndkcam::ImageData::Plane* PlaneOf(const AImage* image, int index) {
  if (!image || index < 0 || index >= static_cast<int>(image->data->planes.size())) return nullptr;
  return &image->data->planes[static_cast<size_t>(index)];
}
}  // namespace

media_status_t AImage_getPlaneData(const AImage* image, int planeIdx, uint8_t** data, int* dataLength) {
  const ndkcam::ImageData::Plane* plane = PlaneOf(image, planeIdx);
  if (!plane || !data || !dataLength) return AMEDIA_ERROR_INVALID_PARAMETER;
  *data = plane->data;
  *dataLength = plane->length;
  return AMEDIA_OK;
}

media_status_t AImage_getPlaneRowStride(const AImage* image, int planeIdx, int32_t* rowStride) {
  const ndkcam::ImageData::Plane* plane = PlaneOf(image, planeIdx);
  if (!plane || !rowStride) return AMEDIA_ERROR_INVALID_PARAMETER;
  *rowStride = plane->rowStride;
  return AMEDIA_OK;
}

// The stride is 1 for luma and planar chroma, 2 for interleaved chroma and 4 for RGBA.
media_status_t AImage_getPlanePixelStride(const AImage* image, int planeIdx, int32_t* pixelStride) {
  const ndkcam::ImageData::Plane* plane = PlaneOf(image, planeIdx);
  if (!plane || !pixelStride) return AMEDIA_ERROR_INVALID_PARAMETER;
  *pixelStride = plane->pixelStride;
  return AMEDIA_OK;
}

}  // extern "C"

namespace camera_testing {

void SetYuvLayout(YuvLayout layout, int rowPadding) {
  std::lock_guard<std::mutex> lock(g_layoutMutex);
  g_layout = layout;
  // Applies to pictures built from now on; those already queued keep their layout. Negative
  // padding counts as 0.
  g_rowPadding = rowPadding < 0 ? 0 : rowPadding;
}

media_status_t QueueNv12(ANativeWindow* window, int width, int height, const uint8_t* nv12) {
  if (!nv12 || width < 2 || height < 2 || (width & 1) || (height & 1)) return AMEDIA_ERROR_INVALID_PARAMETER;
  // The reader's size is ignored, so the picture keeps the size given here. It is built within
  // this call, so nv12 need not live longer.
  return ndkcam::QueueToWindow(window, AIMAGE_FORMAT_YUV_420_888, [&](int, int) {
    return ndkcam::MakeYuvImage(width, height, nv12);
  });
}

media_status_t QueueRgba(ANativeWindow* window, int width, int height, int rowStride, const uint8_t* rgba) {
  if (!rgba || width < 1 || height < 1 || rowStride < width * 4) return AMEDIA_ERROR_INVALID_PARAMETER;
  return ndkcam::QueueToWindow(window, AIMAGE_FORMAT_RGBA_8888, [&](int, int) {
    return ndkcam::MakeRgbaImage(width, height, rowStride, rgba);
  });
}

// Each output may be null. A window whose reader was deleted gives false and leaves the outputs
// unchanged.
bool WindowInfo(ANativeWindow* window, int* width, int* height, int* format) {
  std::shared_ptr<ReaderState> reader = FindReader(window);
  if (!reader) return false;
  if (width) *width = reader->width;
  if (height) *height = reader->height;
  if (format) *format = reader->format;
  return true;
}

}  // namespace camera_testing
