// The native-window renderer: one picture per call, drawn on the caller's
// thread into a buffer dequeued from the client's window.
#include "KMRVideoRender_NativeWindow.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Utility.h"
#include "pixop/pixop.h"
#include "qoz/QozLog.h"
#include "window/Surface.h"

namespace android {

// Pictures are copied into buffers borrowed from a window, with the chroma rearranged to suit the
// buffer's format. renderInit connects and prepares the window through updateWinHandle and counts
// this renderer as a user; drawFrame then dequeues, fills and queues one buffer per picture until
// renderUninit gives the share up. The count map is shared by all renderers under the static
// mLock, while m_hMutex guards one renderer's window and drawing. Where both are held, mLock is
// taken first. m_bInitialized and m_bDrawing let tear-down wait for a picture in progress.
std::map<ANativeWindow*, int> KMRVideoRender::m_mapWinCount;
// Guards m_mapWinCount and is held across the whole window set-up, so that connecting and
// counting, or uncounting and disconnecting, are one step to other renderers.
std::mutex KMRVideoRender::mLock;

namespace {

// Three attempts have two pauses between them, so retrying adds about 20 ms while both locks are
// held.
constexpr int kConnectAttempts = 3;
constexpr uint32_t kConnectRetryMs = 10;
constexpr uint32_t kDrawPollMs = 5;
// Also keeps the size check in drawLocked within 32 bits: 16384 * 16384 * 3 is 805306368.
constexpr int32_t kMaxSide = 16384;
constexpr uint32_t kProducerUsage = WINDOW_USAGE_SW_WRITE_OFTEN | WINDOW_USAGE_HW_TEXTURE;

// For values of zero or more: 360 becomes 368, and 368 stays 368.
int RoundUp16(int value) { return (value + 15) / 16 * 16; }

// Copies rows of rowBytes from src (row step srcStride) to dst (row step
// dstStride); rows that would read at or past srcEnd are cut short there.
void CopyRows(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int rowBytes, int rows,
              const uint8_t* srcEnd) {
  for (int r = 0; r < rows; ++r) {
    const uint8_t* from = src + static_cast<ptrdiff_t>(r) * srcStride;
    if (from >= srcEnd) return;
    const ptrdiff_t n = std::min<ptrdiff_t>(rowBytes, srcEnd - from);
    std::memcpy(dst + static_cast<ptrdiff_t>(r) * dstStride, from, static_cast<size_t>(n));
  }
}

// Splits rows of U,V pairs into two planes, reading no byte at or past
// srcEnd (null: no bound).
void SplitRows(const uint8_t* srcUV, int srcStride, const uint8_t* srcEnd, uint8_t* dstU, int strideU,
               uint8_t* dstV, int strideV, int pairs, int rows) {
  for (int r = 0; r < rows; ++r) {
    const uint8_t* from = srcUV + static_cast<ptrdiff_t>(r) * srcStride;
    int n = pairs;
    if (srcEnd) {
      if (from >= srcEnd) return;
      // Halved because a pair takes two bytes. A 4x3 picture has 6 chroma bytes after 12 of luma,
      // so its second row of two pairs is cut to one.
      n = static_cast<int>(std::min<ptrdiff_t>(pairs, (srcEnd - from) / 2));
    }
    SplitUV_C(from, dstU + static_cast<ptrdiff_t>(r) * strideU, dstV + static_cast<ptrdiff_t>(r) * strideV, n);
  }
}

// The image library's converter for the usual even sizes; false when it
// cannot take the picture (the caller then splits it here).
bool ConvertEvenNV12(const uint8_t* srcY, int srcStrideY, const uint8_t* srcUV, int srcStrideUV, uint8_t* dstY,
                     int dstStrideY, uint8_t* dstU, int dstStrideU, uint8_t* dstV, int dstStrideV, int width,
                     int height) {
  // Odd sizes are refused because the chroma planes below are described by exact halves.
  if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) return false;
  PIXOP_IMG in{};
  PIXOP_IMG out{};
  in.format = PIXOP_FMT_NV12;
  out.format = PIXOP_FMT_I420;
  const uint8_t* srcPlanes[] = {srcY, srcUV};
  const int srcStrides[] = {srcStrideY, srcStrideUV};
  for (int i = 0; i < 2; ++i) {
    in.width[i] = i == 0 ? width : width / 2;
    in.height[i] = in.rows[i] = i == 0 ? height : height / 2;
    in.stride[i] = srcStrides[i];
    // The image record has one non-const pointer type for source and destination alike, hence the
    // cast.
    in.plane[i] = const_cast<uint8_t*>(srcPlanes[i]);
  }
  uint8_t* dstPlanes[] = {dstY, dstU, dstV};
  const int dstStrides[] = {dstStrideY, dstStrideU, dstStrideV};
  for (int i = 0; i < 3; ++i) {
    out.width[i] = i == 0 ? width : width / 2;
    out.height[i] = out.rows[i] = i == 0 ? height : height / 2;
    out.stride[i] = dstStrides[i];
    out.plane[i] = dstPlanes[i];
  }
  return pixop_csc(&in, &out) == PIXOP_OK;
}

}  // namespace

// U comes first in each pair, so even bytes go to dstU and odd ones to dstV. Reads 2 * n bytes; n
// of zero or less does nothing.
void SplitUV_C(const unsigned char* srcUV, unsigned char* dstU, unsigned char* dstV, int n) {
  for (int i = 0; i < n; ++i) {
    dstU[i] = srcUV[2 * i];
    dstV[i] = srcUV[2 * i + 1];
  }
}

// A null dstY means that only the chroma is wanted. If the library declines or fails, the loops
// below write the complete picture again, so nothing depends on what it left behind.
void UNV12ToI420(const unsigned char* srcY, int srcStrideY, const unsigned char* srcUV,
                 int srcStrideUV, unsigned char* dstY, int dstStrideY, unsigned char* dstU,
                 int dstStrideU, unsigned char* dstV, int dstStrideV, int width, int height) {
  if (dstY && ConvertEvenNV12(srcY, srcStrideY, srcUV, srcStrideUV, dstY, dstStrideY, dstU, dstStrideU, dstV,
                              dstStrideV, width, height))
    return;
  if (dstY) {
    for (int r = 0; r < height; ++r)
      std::memcpy(dstY + static_cast<ptrdiff_t>(r) * dstStrideY, srcY + static_cast<ptrdiff_t>(r) * srcStrideY,
                  static_cast<size_t>(width));
  }
  // No end is passed, so the caller must supply (height + 1) / 2 chroma rows of (width + 1) / 2
  // pairs. fillBuffer therefore comes here only with even sizes.
  SplitRows(srcUV, srcStrideUV, nullptr, dstU, dstStrideU, dstV, dstStrideV, (width + 1) / 2,
            (height + 1) / 2);
}

KMRRenderInterface* KMRVideoRender::createInstance() {
  VE_LOG(3, "create render instance");
  return new KMRVideoRender();
}

KMRVideoRender::KMRVideoRender() {
  VE_LOG(3, "Create video render");
  m_hMutex = QOZCreateMutexEx(__FILE__, __LINE__);
  // Read once; bufferFormat and fillPath both depend on it and have to agree about the buffer
  // layout.
  m_nBoardCode = getTargetBoard();
}

KMRVideoRender::~KMRVideoRender() {
  VE_LOG(3, "Destroy video render");
  m_bInitialized = false;
  QOZDeleteMutex(m_hMutex);
  m_pWindow.clear();
}

// Counts windows, not users: two renderers on one window count as one.
size_t KMRVideoRender::windowCount() {
  std::lock_guard<std::mutex> lock(mLock);
  return m_mapWinCount.size();
}

// Zero means that no producer type was asked for, and connect and disconnect are then both
// skipped. Both derive the type from m_nFlags, so the flags must not change while the window is
// connected.
int KMRVideoRender::apiOfFlags() const {
  const uint32_t flags = m_nFlags;
  if (flags & KMR_RENDER_FLAG_CAMERA) return WINDOW_API_CAMERA;
  if (flags & KMR_RENDER_FLAG_MEDIA) return WINDOW_API_MEDIA;
  return 0;
}

int KMRVideoRender::renderInit(_stRenderInputParam& p) {
  VE_LOG(1, "0x%x: Entry, rotate=%u flip=%d win=%p width=%d height=%d pf=%d bpp=%d\n", p.flags, p.rotate,
         p.flip, p.win, p.width, p.height, p.pf, p.bpp);
  // Set up again on an initialised renderer: give up the old share first, so
  // that the window is prepared for the new size and counted once.
  if (m_bInitialized) renderUninit();

  m_stParam = p;
  // Overwritten only after the old share is given up, because renderUninit needs the old flags to
  // disconnect with the same producer type.
  m_nFlags = p.flags;
  m_nWidth = static_cast<uint32_t>(p.width);
  m_nHeight = static_cast<uint32_t>(p.height);
  uint32_t transform = 0;
  switch (p.rotate) {
    case 90: transform = WINDOW_TRANSFORM_ROT_90; break;
    case 180: transform = WINDOW_TRANSFORM_ROT_180; break;
    case 270: transform = WINDOW_TRANSFORM_ROT_270; break;
    default: break;
  }
  switch (p.flip) {
    case 1:
      transform |= WINDOW_TRANSFORM_FLIP_V;
      VE_LOG(3, "0x%x: FLIP_V", p.flags);
      break;
    case 2:
      transform |= WINDOW_TRANSFORM_FLIP_H;
      VE_LOG(3, "0x%x: FLIP_H", p.flags);
      break;
    case 3:
      transform |= WINDOW_TRANSFORM_FLIP_H | WINDOW_TRANSFORM_FLIP_V;
      VE_LOG(3, "0x%x: FLIP_VH", p.flags);
      break;
    default: break;
  }
  m_nTransform = transform;
  VE_LOG(1, "0x%x: transform = %d", p.flags, transform);

  // The parameters are stored by now, but the renderer stays uninitialised and drawing returns 1
  // until a set-up with a window succeeds.
  if (!p.win) {
    VE_LOG(1, "0x%x: pWindow is not yet assigned or Null", p.flags);
    return KMR_RENDER_NO_WINDOW;
  }
  // Taken after the renderUninit call above, which locks the same non-recursive mutex itself.
  std::lock_guard<std::mutex> lock(mLock);
  const int result = updateWinHandle(p.win);
  if (result != 0) {
    VE_LOG_HOOK("0x%x: [F#]updateWinHandle() Failed(%d)", p.flags, result);
    return result;
  }
  // A window not yet in the map starts from zero, so its first user makes the count 1.
  const int count = ++m_mapWinCount[m_pWindow.get()];
  VE_LOG(1, "0x%x: ref count (%d)", p.flags, count);
  // Raised last: updateWinHandle connects only while it is down, and a draw must not start on a
  // half-prepared window.
  m_bInitialized = true;
  VE_LOG(1, "0x%x: Exit", p.flags);
  return 0;
}

// Only -EINVAL is retried, the answer the platform also gives while another producer is still
// connected and may be about to leave. Other errors end the loop at once, and the last attempt
// returns without a further pause.
int KMRVideoRender::connectWindow(ANativeWindow* window) {
  const int api = apiOfFlags();
  if (api == 0) return 0;
  int err = 0;
  for (int attempt = 1;; ++attempt) {
    err = native_window_api_connect(window, api);
    if (err != -EINVAL || attempt == kConnectAttempts) break;
    VE_LOG(3, "0x%x: try again(%d, %s, %d)", m_nFlags.load(), err, strerror(-err), kConnectAttempts - attempt);
    QOZSleep(kConnectRetryMs);
  }
  return err;
}

// NV12 pictures get a semi-planar buffer only on the two boards named here. On others they get a
// YV12 buffer, and fillPath has their chroma split.
int KMRVideoRender::bufferFormat() const {
  if (m_nFlags & KMR_RENDER_FLAG_NV12) {
    if (m_nBoardCode == KMR_BOARD_OWN) return WINDOW_FORMAT_YCBCR_SP_OWN;
    if (m_nBoardCode == KMR_BOARD_QUALCOMM) return WINDOW_FORMAT_YCBCR_SP_QCOM;
  }
  return WINDOW_FORMAT_YV12;
}

// Needs a connected window. Only the size and the format decide the result; failures of the usage,
// scaling and count calls are not reported.
int KMRVideoRender::prepareWindow(ANativeWindow* window) {
  const uint32_t flags = m_nFlags;
  VE_LOG(1, "0x%x: connect ok(%p)", flags, static_cast<void*>(window));
  native_window_set_usage(window, kProducerUsage);
  native_window_set_scaling_mode(window, WINDOW_SCALING_MODE_SCALE_TO_WINDOW);
  int minUndequeued = 0;
  if (window->query(WINDOW_QUERY_MIN_UNDEQUEUED_BUFFERS, &minUndequeued) != 0) minUndequeued = 0;
  // Three buffers beyond those the window holds back: a minimum of 2 gives 5, and a failed query
  // gives 3.
  native_window_set_buffer_count(window, minUndequeued + 3);

  int err = native_window_set_buffers_dimensions(window, static_cast<int>(m_nWidth), static_cast<int>(m_nHeight));
  if (err != 0) {
    VE_LOG_HOOK("0x%x: [F#]native_window_set_buffers_dimensions failed: %s (%d)", flags, strerror(-err), -err);
    return 1;
  }
  err = native_window_set_buffers_format(window, bufferFormat());
  if (err != 0) {
    VE_LOG_HOOK("0x%x: [F#]native_window_set_buffers_format failed: %s (%d)", flags, strerror(-err), -err);
    return 1;
  }
  return 0;
}

// Runs with mLock held by renderInit. Every return after the lock succeeds has to unlock m_hMutex
// by hand.
int KMRVideoRender::updateWinHandle(void* win) {
  const uint32_t flags = m_nFlags;
  VE_LOG(1, "0x%x: (%p)", flags, win);
  if (QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__) != 0) {
    VE_LOG_HOOK("0x%x: [F#]setSurface: Invaild Parameters", flags);
    return 1;
  }
  // Back to signed, so that a negative size given to renderInit is caught as such and not taken
  // for a huge one.
  const int32_t w = static_cast<int32_t>(m_nWidth);
  const int32_t h = static_cast<int32_t>(m_nHeight);
  if (!win || w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) {
    VE_LOG_HOOK("0x%x: [F#]setSurface: Invaild Parameters", flags);
    QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
    return 1;
  }
  // The pointer has to go through Surface first: the window base may lie at another address inside
  // the object, and a direct cast from void* would miss that offset. Callers must therefore pass a
  // Surface*.
  m_pWindow = static_cast<ANativeWindow*>(static_cast<Surface*>(win));
  ANativeWindow* window = m_pWindow.get();
  if (!m_bInitialized) {
    const int err = connectWindow(window);
    if (err != 0) {
      VE_LOG_HOOK("0x%x: [F#]cannot connect surface(%d, %s)", flags, err, strerror(-err));
      QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
      // A failed connection is reported with the same code as a missing window, while a failed
      // preparation returns 1.
      return KMR_RENDER_NO_WINDOW;
    }
    if (prepareWindow(window) != 0) {
      // Nobody would disconnect a window whose set-up failed half-way, and
      // the next set-up could then never connect again.
      if (const int api = apiOfFlags()) native_window_api_disconnect(window, api);
      QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
      return 1;
    }
  }
  native_window_set_buffers_transform(window, static_cast<int>(m_nTransform));
  QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
  return 0;
}

int KMRVideoRender::renderUninit() {
  const uint32_t flags = m_nFlags;
  VE_LOG(1, "0x%x: Entry ", flags);
  // A repeated call ends here, so one renderer cannot take its share off the count twice.
  if (!m_bInitialized) {
    VE_LOG(1, "0x%x: Renderer is not Initialized", flags);
    return 0;
  }
  m_bInitialized = false;
  // The window must not be disconnected while a buffer of it is being filled or queued. A draw
  // that starts from now on finds the flag down and returns without touching the window.
  while (m_bDrawing) {
    VE_LOG(3, "0x%x: wait draw processing done", flags);
    QOZSleep(kDrawPollMs);
  }
  size_t windows = 0;
  {
    std::lock_guard<std::mutex> lock(mLock);
    ANativeWindow* window = m_pWindow.get();
    auto it = m_mapWinCount.find(window);
    const int count = it == m_mapWinCount.end() ? 0 : it->second;
    // Covers the last user and also a window with no entry. Erasing the entry keeps a later window
    // at the same address from inheriting a count.
    if (count < 2) {
      if (it != m_mapWinCount.end()) m_mapWinCount.erase(it);
      VE_LOG(1, "0x%x: disconnect(%p)", flags, static_cast<void*>(window));
      const int api = apiOfFlags();
      if (api != 0 && window) native_window_api_disconnect(window, api);
    } else {
      // Other renderers still draw into this window, so it stays connected: a count of 3 becomes
      // 2.
      it->second = count - 1;
      VE_LOG(3, "0x%x: ref count (%d)", flags, count - 1);
    }
    windows = m_mapWinCount.size();
  }
  // Taken only after the mLock scope has closed. Taking mLock while holding this mutex would
  // reverse renderInit's order and could deadlock.
  QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
  m_pWindow.clear();
  QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
  VE_LOG(4, "0x%x: map size(%d)", flags, static_cast<int>(windows));
  VE_LOG(1, "0x%x: Exit", flags);
  return 0;
}

int KMRVideoRender::drawFrame(const _stDisplayParam& /*param*/) {
  VE_LOG(3, "Draw frame stParam");
  return 0;
}

int KMRVideoRender::drawFrame(const void* data, unsigned int size) {
  if (QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__) != 0) return 1;
  // The mark goes up before the flag is looked at: renderUninit clears the
  // flag first and then waits for the mark, so one of the two always sees
  // the other. Both mark changes happen under the mutex, so a draw that
  // ends cannot clear the mark of the next one.
  m_bDrawing = true;
  const int result = drawLocked(static_cast<const uint8_t*>(data), size);
  m_bDrawing = false;
  QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
  if (result == 0) VE_LOG(3, "0x%x: End", m_nFlags.load());
  return result;
}

// Without this test a buffer smaller than the picture would be written past its end.
bool KMRVideoRender::bufferFits(const ANativeWindowBuffer& b) const {
  const int w = static_cast<int>(m_nWidth);
  const int h = static_cast<int>(m_nHeight);
  if (b.width < w || b.height < h || b.stride < w) return false;
  // A planar buffer's chroma rows must hold half a luma row.
  if (b.format == WINDOW_FORMAT_YV12 && RoundUp16(b.stride / 2) < (w + 1) / 2) return false;
  return true;
}

// Requires m_hMutex. The checks that need no buffer come first; after the dequeue, each failure up
// to queueBuffer hands the buffer back with cancelBuffer, or the window would run out of them.
int KMRVideoRender::drawLocked(const uint8_t* data, unsigned int size) {
  const uint32_t flags = m_nFlags;
  if (!m_bInitialized) {
    VE_LOG(1, "0x%x: Surface::no init", flags);
    return 1;
  }
  VE_LOG(4, "0x%x: pData %p %d", flags, static_cast<void*>(m_pWindow.get()), size);
  ANativeWindow* window = m_pWindow.get();
  if (!window) {
    VE_LOG(1, "0x%x: NativeWindow is NULL", flags);
    return 1;
  }
  // The product is truncated for odd sizes: 5x3 gives 45 >> 1 = 22 bytes, 15 of luma and 7 of
  // chroma, less than full chroma rows need. The copies in fillBuffer are bounded for that reason.
  if (!data || size != ((m_nWidth * m_nHeight * 3u) >> 1)) {
    VE_LOG(1, "0x%x: size mismatch", flags);
    return 1;
  }
  ANativeWindowBuffer* buffer = nullptr;
  int err = native_window_dequeue_buffer_and_wait(window, &buffer);
  if (err != 0 || !buffer) {
    VE_LOG(1, "0x%x: Surface::dequeueBuffer returned (%d)", flags, err);
    return 1;
  }
  if (!bufferFits(*buffer)) {
    // Another user of a shared window may have changed its buffers.
    VE_LOG(1, "0x%x: buffer %dx%d stride %d too small for %ux%u", flags, buffer->width, buffer->height,
           buffer->stride, m_nWidth, m_nHeight);
    window->cancelBuffer(buffer, -1);
    return 1;
  }
  GraphicBufferMapper& mapper = GraphicBufferMapper::get();
  VE_LOG(1, "0x%x: buf:%p handle:%p ", flags, static_cast<void*>(buffer), static_cast<const void*>(buffer->handle));
  android_ycbcr planes;
  const Rect bounds(0, 0, static_cast<int>(m_nWidth), static_cast<int>(m_nHeight));
  if (!buffer->handle || mapper.lockYCbCr(buffer->handle, WINDOW_USAGE_SW_WRITE_OFTEN, bounds, &planes) != 0) {
    VE_LOG_HOOK("0x%x: [F#]Surface::mapper.lock returned error", flags);
    window->cancelBuffer(buffer, -1);  // keep the buffer usable for the next draws
    return 1;
  }
  fillBuffer(data, size, *buffer, planes);
  // The CPU's writes have to be finished before the buffer is queued for display.
  if (mapper.unlock(buffer->handle) != 0) {
    VE_LOG_HOOK("0x%x: [F#]Surface::mapper.unlock returned error", flags);
    window->cancelBuffer(buffer, -1);
    return 1;
  }
  // The -1 means that there is no fence to wait for, as the picture is already completely written.
  err = window->queueBuffer(buffer, -1);
  if (err != 0) {
    VE_LOG(1, "0x%x: queueBuffer returned (%d)", flags, err);
    return 1;
  }
  return 0;
}

// The board test comes before the format, so NV12 pictures on these two boards are split whatever
// the buffer reports. In a YV12 buffer, a picture without the I420 flag is treated as NV12.
KMRVideoRender::FillPath KMRVideoRender::fillPath(int format) const {
  const uint32_t flags = m_nFlags;
  const bool splitBoard = m_nBoardCode == KMR_BOARD_MEDIATEK || m_nBoardCode == KMR_BOARD_UNISOC;
  if ((flags & KMR_RENDER_FLAG_NV12) && splitBoard) return FillPath::kNV12Split;
  if (format == WINDOW_FORMAT_YV12) {
    // An NV12 picture never goes into a planar buffer as one chroma plane.
    return (flags & KMR_RENDER_FLAG_I420) ? FillPath::kI420Copy : FillPath::kNV12Split;
  }
  return FillPath::kNV12Copy;
}

void KMRVideoRender::fillBuffer(const uint8_t* data, unsigned int size, const ANativeWindowBuffer& buffer,
                                const android_ycbcr& planes) const {
  const int w = static_cast<int>(m_nWidth);
  const int h = static_cast<int>(m_nHeight);
  const int s = buffer.stride;
  // YV12 aligns each chroma row to 16 bytes: a luma stride of 720 gives 360, rounded up to 368.
  // bufferFits uses the same formula, so the two must change together.
  const int a = RoundUp16(s / 2);
  const size_t lumaBytes = static_cast<size_t>(w) * static_cast<size_t>(h);
  const uint8_t* end = data + size;
  uint8_t* y = static_cast<uint8_t*>(planes.y);
  uint8_t* cb = static_cast<uint8_t*>(planes.cb);
  uint8_t* cr = static_cast<uint8_t*>(planes.cr);
  switch (fillPath(buffer.format)) {
    case FillPath::kNV12Split:
      if ((w & 1) == 0 && (h & 1) == 0) {  // the picture holds every row the split reads
        UNV12ToI420(data, w, data + lumaBytes, w, y, s, cb, a, cr, a, w, h);
      } else {
        CopyRows(y, s, data, w, w, h, end);
        SplitRows(data + lumaBytes, w, end, cb, a, cr, a, (w + 1) / 2, (h + 1) / 2);
      }
      break;
    case FillPath::kI420Copy:
      CopyRows(y, s, data, w, w, h, end);
      CopyRows(cb, a, data + lumaBytes, w / 2, w / 2, (h + 1) / 2, end);
      // The second chroma plane starts after the luma and a quarter as much again: at 640x480 the
      // planes begin at 307200 and 384000.
      CopyRows(cr, a, data + lumaBytes * 5 / 4, w / 2, w / 2, (h + 1) / 2, end);
      break;
    case FillPath::kNV12Copy:
      // Without row padding each plane is one block. They are still copied separately, since the
      // chroma plane need not follow the luma directly.
      if (s == w) {
        std::memcpy(y, data, lumaBytes);
        std::memcpy(cb, data + lumaBytes, lumaBytes / 2);
      } else {
        CopyRows(y, s, data, w, w, h, end);
        // Interleaved chroma rows are as wide as luma rows and use the same stride, so only cb is
        // needed as the start.
        CopyRows(cb, s, data + lumaBytes, w, w, h / 2, end);
      }
      break;
  }
}

}  // namespace android

// C linkage keeps the symbol name unmangled, so it can be looked up by name.
extern "C" KMRRenderInterface* CreateRender() { return android::KMRVideoRender::createInstance(); }
