// CMediaCodecDecoder: the output thread, output format changes, the copy of
// each picture out of the codec, CVO rotation, drawing and the events of the
// far-end picture.
#include <cstring>

#include "CMediaCodecDecoder.h"
#include "ClientCall.h"
#include "media/MediaCodecConstants.h"
#include "media/MediaErrors.h"
#include "pixop/pixop.h"
#include "qoz/QozLog.h"

using android::sp;

namespace {

constexpr uint32_t kNoCVO = 4;
constexpr uint32_t kFreezingBit = KMR_RENDER_FREEZING;
// How long a pass waits for the codec's next output. The wait replaces the
// millisecond polls of an idle thread and ends the moment a picture is
// ready; DeInit waits at most this long more for the thread to end.
constexpr int64_t kOutputWaitUs = 20000;

int64_t Tick() { return static_cast<int64_t>(QOZGetTickCount()); }

// Describes a 4:2:0 picture of width x height whose luma rows are stride
// bytes apart and whose chroma starts rows rows down.
void DescribePicture(PIXOP_IMG* img, bool planar, int stride, int rows, int width, int height,
                     uint8_t* base) {
  std::memset(img, 0, sizeof(*img));
  img->format = planar ? PIXOP_FMT_I420 : PIXOP_FMT_NV12;
  img->width[0] = width;
  img->height[0] = height;
  img->stride[0] = stride;
  img->rows[0] = rows;
  img->plane[0] = base;
  uint8_t* chroma = base + static_cast<size_t>(rows) * stride;
  const int planes = planar ? 2 : 1;
  for (int p = 1; p <= planes; ++p) {
    img->width[p] = width / 2;
    img->height[p] = height / 2;
    img->stride[p] = planar ? stride / 2 : stride;
    img->rows[p] = rows / 2;
    img->plane[p] = chroma;
    chroma += static_cast<size_t>(rows / 2) * (stride / 2);
  }
}

}  // namespace

void* DecOutThread(void* decoder) {
  auto* d = static_cast<CMediaCodecDecoder*>(decoder);
  // An empty pass has already waited for the codec: no sleep follows it.
  while (d->mRunning) {
    const bool took = d->RenderDecoded();
    d->DeliverEvents();
    if (took) QOZSleep(5);
  }
  VE_LOG(1, "Thread Ends");
  // DeInit frees the object once the event is set: nothing of it may be
  // touched after that.
  const QOZHANDLE end = d->mEndEvent;
  d->mThreadEnded = true;
  if (end != QOZ_INVALID_HANDLE) QOZSetEvent(end);
  return nullptr;
}

// The wait for the codec's output is made outside the decoder lock, so that
// the input side and the setters go on meanwhile; the codec itself changes
// only while no output thread runs (Init starts the thread after it is made,
// DeInit ends the thread before it is released).
bool CMediaCodecDecoder::RenderDecoded() {
  const int64_t t0 = Tick();
  const sp<android::MediaCodec> codec = mCodec;
  if (!codec) return false;
  size_t index = 0, offset = 0, size = 0;
  int64_t pts = 0;
  uint32_t flags = 0;
  const android::status_t s = codec->dequeueOutputBuffer(&index, &offset, &size, &pts, &flags, kOutputWaitUs);
  std::lock_guard<std::mutex> lock(mMutex);
  const int64_t t1 = Tick();
  if (s == android::OK) return TakePicture(index, pts, t0, t1);
  if (s == android::INFO_FORMAT_CHANGED) {
    OnFormatChanged();
  } else if (s == android::INFO_OUTPUT_BUFFERS_CHANGED) {
    VE_LOG(1, "Output Buffers Changed");
    mCodec->getOutputBuffers(&mOutputBuffers);
  }
  return false;
}

void CMediaCodecDecoder::PruneQueues(int64_t pts) {
  // Pictures come out in input order: a unit older than this one that has
  // not come out never will (a corrupt unit, or one before the first key
  // frame). Only the last CVO at or before this picture is still needed.
  mRenderMap.erase(mRenderMap.begin(), mRenderMap.lower_bound(pts));
  while (mCVOQueue.size() >= 2 && mCVOQueue[1].pts <= pts) mCVOQueue.pop_front();
}

bool CMediaCodecDecoder::TakePicture(size_t index, int64_t pts, int64_t t0, int64_t t1) {
  const int64_t tD = Tick();
  PruneQueues(pts);
  auto release = [this, index] { mCodec->releaseOutputBuffer(index); };
  auto entry = mRenderMap.find(pts);
  if (entry == mRenderMap.end()) {
    VE_LOG(1, "not found %ld", static_cast<long>(pts));
    release();
    return true;
  }
  const stRender unit = entry->second;
  mRenderMap.erase(entry);
  if (unit.renderState & kFreezingBit) {
    VE_LOG(3, "skip rendering");
    release();
    return true;
  }
  if (!mBuffer || (mPaddingMode && (!mBufferRotation || !mBufferTemp))) {
    VE_LOG(1, "buffer is null (%p,%p,%p)", mBuffer.get(), mBufferRotation.get(), mBufferTemp.get());
    release();
    return false;
  }
  if (m_bApplyScaleUp && !mBufferHalf) {
    VE_LOG(1, "[F#] m_bApplyScaleUp=%d, mBufferHalf(%p)", m_bApplyScaleUp, mBufferHalf.get());
    m_bApplyScaleUp = false;
    release();
    return false;
  }
  const uint32_t w = mnInputImageWidth, h = mnInputImageHeight;
  const uint32_t pw = m_bApplyScaleUp ? w / 2 : w, ph = m_bApplyScaleUp ? h / 2 : h;
  if (!m_bApplyScaleUp && (mFormatWidth < w || mFormatHeight < h)) {
    release();
    return false;
  }
  sp<android::MediaCodecBuffer> buffer = index < mOutputBuffers.size() ? mOutputBuffers[index] : nullptr;
  int32_t stride = static_cast<int32_t>(w), rows = static_cast<int32_t>(h);
  if (buffer && buffer->format()) {
    buffer->format()->findInt32("stride", &stride);
    buffer->format()->findInt32("slice-height", &rows);
  }
  // The layout the codec announced must fit in the buffer it handed over.
  const size_t needed = static_cast<size_t>(stride) * rows + static_cast<size_t>(stride) * (rows / 2);
  if (!buffer || stride < static_cast<int32_t>(pw) || rows < static_cast<int32_t>(ph) ||
      buffer->size() < needed) {
    VE_LOG(1, "picture layout refused (%d,%d)", stride, rows);
    release();
    return true;
  }
  uint8_t* src = buffer->data();
  if (m_bApplyScaleUp) {
    CopyBuffer(stride, rows, pw, ph, pw, ph, src, mBufferHalf.get());
    release();
    ProcessVireoUp(static_cast<int>(pw), static_cast<int>(ph));
    src = mBuffer.get();
    stride = static_cast<int32_t>(w);
    rows = static_cast<int32_t>(h);
  }
  if (mOutputDumpFile && mDumpBuffer) {
    CopyBuffer(stride, rows, w, h, w, h, src, mDumpBuffer.get());
    fwrite(mDumpBuffer.get(), 1, mFrameSize, mOutputDumpFile);
  }
  if (!m_bApplyScaleUp) {
    CopyBuffer(stride, rows, w, h, w, h, src, mBuffer.get());
    release();
  }
  DrawFrame(mBuffer.get(), static_cast<long>(pts));
  mFrameReady = true;
  VE_LOG(3, "Elapsed=%ld->%ld %ld  TimeUs=%lu DecodingTime=%lu.", static_cast<long>(t0),
         static_cast<long>(t1 - t0), static_cast<long>(Tick() - t1), static_cast<unsigned long>(pts),
         static_cast<unsigned long>(tD - unit.tick));
  return true;
}

void CMediaCodecDecoder::OnFormatChanged() {
  sp<android::AMessage> format;
  if (mCodec->getOutputFormat(&format) != android::OK || !format) return;
  int32_t left = 0, top = 0, right = -1, bottom = -1, width = 0, height = 0;
  format->findInt32("width", &width);
  format->findInt32("height", &height);
  int32_t W = width, H = height;
  if (format->findRect("crop", &left, &top, &right, &bottom)) {
    W = right - left + 1;
    H = bottom - top + 1;
  }
  if (W <= 0 || H <= 0 || W > 4096 || H > 4096) {
    VE_LOG(1, "Format refused width %d, height %d", W, H);
    return;
  }
  mOutputWidth = static_cast<uint32_t>(width);
  mOutputHeight = static_cast<uint32_t>(height);
  mFormatWidth = static_cast<uint32_t>(W);
  mFormatHeight = static_cast<uint32_t>(H);
  const int before = mColorFormat;
  if (mColorFormat == android::COLOR_FormatYUV420Flexible) {
    mColorFormat = GetColorFormat(format);
    VE_LOG(1, "color format %d.", mColorFormat);
  }
  m_bApplyScaleUp = false;
  unsigned int newW = mFormatWidth, newH = mFormatHeight;
  DecideScaleUp(&newW, &newH);
  if (!mFirstFormat) {
    mFirstFormat = true;
    if (!mPaddingMode) RaiseFarSize(newW, newH);
  }
  if (newW != mnInputImageWidth || newH != mnInputImageHeight ||
      before == android::COLOR_FormatYUV420Flexible) {
    SetResolutionAndBuffers(newW, newH);
  }
  VE_LOG(1, "Format changed width %d, height %d, VO %d", newW, newH, m_bApplyScaleUp);
}

void CMediaCodecDecoder::CopyBuffer(int srcStride, int srcRows, int dstStride, int dstRows, int width,
                                    int height, unsigned char* src, unsigned char* dst) {
  const bool planar = mColorFormat == android::COLOR_FormatYUV420Planar;
  PIXOP_IMG in, out;
  DescribePicture(&in, planar, srcStride, srcRows, width, height, src);
  DescribePicture(&out, planar, dstStride, dstRows, width, height, dst);
  pixop_cpy(&in, &out);
}

bool CMediaCodecDecoder::AllocateBuffers(bool padding) {
  auto alloc = [](uint32_t bytes) {
    return QozPicture(static_cast<uint8_t*>(QOZMallocEx(bytes, __FILE__, "AllocateBuffers", __LINE__)));
  };
  FreeBuffers();
  if (padding) {
    mBufferRotation = alloc(mFrameSize);
    if (!mBufferRotation) {
      VE_LOG_HOOK("[F#]mBufferRotation is null");
      return false;
    }
    mBufferTemp = alloc(mFrameSize);
    if (!mBufferTemp) {
      VE_LOG_HOOK("[F#]mBufferTemp is null");
      return false;
    }
  }
  mBuffer = alloc(mFrameSize);
  if (!mBuffer) {
    VE_LOG_HOOK("[F#]mBuffer is null");
    return false;
  }
  mBufferHalf = alloc(mFrameSize / 4);
  if (!mBufferHalf) {
    VE_LOG_HOOK("[F#]mBufferHalf is null");
    return false;
  }
  return true;
}

void CMediaCodecDecoder::SetResolutionAndBuffers(unsigned int width, unsigned int height) {
  VE_LOG(3, "MediaCodecDecoder::SetResolutionAndBuffers w:%d, h:%d", width, height);
  if (height == 0) {
    VE_LOG(1, "newHeight is 0 therefore returning to avoid division by zero error");
    return;
  }
  mnInputImageWidth = width;
  mnInputImageHeight = height;
  mFrameSize = width * height * 3 / 2;
  if (!mPaddingMode) {
    mRenderWidth = width;
    mRenderHeight = height;
  } else if (mRenderWidth && mRenderHeight) {
    FitRenderBox(mRenderWidth, mRenderHeight);
  }
  if (!AllocateBuffers(mPaddingMode)) {
    VE_LOG(1, "[F#]buffer is null (%p,%p,%p,%p)", mBuffer.get(), mBufferRotation.get(),
           mBufferTemp.get(), mBufferHalf.get());
  }
  if (mDumpBuffer) {
    mDumpBuffer.reset(static_cast<uint8_t*>(QOZMallocEx(mFrameSize, __FILE__, __FUNCTION__, __LINE__)));
  }
  mFrameReady = false;
  ModifyRender();
}

void CMediaCodecDecoder::RaiseEvent(int event, int p1, int p2) {
  EngineEventCallback cb = mEventCallback;
  if (!cb) return;
  CClientCallScope clientCall;
  cb(mEventUser, event, mChannel, p1, p2);
}

void CMediaCodecDecoder::QueueEvent(int event, int p1, int p2) {
  if (mEventCallback) mPendingEvents.push_back({event, p1, p2});
}

void CMediaCodecDecoder::DeliverEvents() {
  std::vector<PendingEvent> events;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPendingEvents.empty()) return;
    events.swap(mPendingEvents);
  }
  for (const PendingEvent& e : events) RaiseEvent(e.event, e.p1, e.p2);
}

void CMediaCodecDecoder::RaiseFarSize(unsigned int width, unsigned int height) {
  const bool turned = mRenderRotation == 90 || mRenderRotation == 270;
  QueueEvent(KMR_EVT_FAR_RESOLUTION, static_cast<int>(turned ? height : width),
             static_cast<int>(turned ? width : height));
}

int CMediaCodecDecoder::ModifyRender() {
  if (!mRenderer) return 1;
  mRenderer->renderUninit();
  if (!mWindow) return 1;
  if (mRenderWidth == 0 || mRenderHeight == 0) {
    // A window given before the first Init: no picture size yet to set up
    // its buffers with. Init binds it; nothing has failed.
    VE_LOG(3, "window %p kept until the picture size is known", static_cast<void*>(mWindow.get()));
    return 1;
  }
  _stRenderInputParam param{};
  param.flags = mColorFormat == android::COLOR_FormatYUV420Planar ? 0xa0 : 0x88;
  param.rotate = static_cast<uint32_t>(mRenderRotation);
  param.flip = 0;
  param.win = mWindow.get();
  param.width = static_cast<int32_t>(mRenderWidth);
  param.height = static_cast<int32_t>(mRenderHeight);
  param.pf = 0;
  param.bpp = 0;
  if (mRenderer->renderInit(param) != 0) return 1;
  VE_LOG(3, "Renderer is changed: OK");
  if (!mPaddingMode && mFirstFormat) RaiseFarSize(mRenderWidth, mRenderHeight);
  return 0;
}

int CMediaCodecDecoder::DeleteRender() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mRenderer) mRenderer->renderUninit();
  return 0;
}

void CMediaCodecDecoder::DrawFrame(unsigned char* picture, long pts) {
  const int64_t t0 = Tick();
  if (!mWindow || !mRenderer) {
    VE_LOG(1, "Surface is not init");
    return;
  }
  uint32_t cvo = kNoCVO;
  while (!mCVOQueue.empty() && mCVOQueue.front().pts <= pts) {
    cvo = mCVOQueue.front().cvo;
    mCVOQueue.pop_front();
  }
  // None came (or a value no rotation code has): without CVO the picture is
  // upright, with CVO the last rotation holds. An upright picture is turned
  // back by the window too, not only in the snapshot and padding mode.
  if (cvo >= kNoCVO) cvo = mCVOGranularity == 0 ? 0 : mLastCVO;
  if (!mPaddingMode && cvo != mLastCVO) {
    mRenderRotation = static_cast<int>(cvo) * 90;
    ModifyRender();
  }
  mLastCVO = cvo;
  UpdateDisplayRotation(static_cast<int>(cvo));
  const int64_t t1 = Tick();
  uint32_t drawSize = mFrameSize;
  if (mPaddingMode) {
    picture = ProcessRotation(picture, mRenderWidth, mRenderHeight, mDisplayRotation);
    drawSize = mRenderWidth * mRenderHeight * 3 / 2;
    if (!picture) return;
  }
  if (mSendFarFrameEvent && mEventCallback && mWindow) {
    mSendFarFrameEvent = false;
    QueueEvent(KMR_EVT_FIRST_FAR_FRAME, -1, -1);
    VE_LOG(1, "[E#] FFR : far frame event %ld ", static_cast<long>(Tick()));
  }
  const int64_t t2 = Tick();
  mRenderer->drawFrame(picture, drawSize);
  const int64_t t3 = Tick();
  VE_LOG(3, "rot=%d ori=%d w/h=%d/%d timeUs=%ld, time(%lu,%lu,%2lu) interval(%lu)", mDisplayRotation,
         mDeviceOrient, mnInputImageWidth, mnInputImageHeight, pts, static_cast<unsigned long>(t1 - t0),
         static_cast<unsigned long>(t2 - t1), static_cast<unsigned long>(t3 - t2),
         static_cast<unsigned long>(t3 - mLastDrawTick));
  if (mFirstDrawTick == 0) {
    mFirstDrawTick = t3;
  } else {
    const int64_t threshold = mDecodeProfile.fps > 0 ? 2000 / mDecodeProfile.fps : 0;
    if (t3 - mLastDrawTick >= threshold) ++mFreezeFrames;
  }
  mLastDrawTick = t3;
  ++mRenderedFrames;
}

namespace {

// BT.601 limited-range Y, U, V of an RGB colour; >> 8 rounds down, also
// below zero.
int FloorShift8(int value) { return value >= 0 ? value >> 8 : -((-value + 255) >> 8); }

}  // namespace

int CMediaCodecDecoder::SetWindow(void* window, int rgb) {
  VE_LOG(1, "CMediaCodecDecoder::SetWindow %p 0x%x", window, rgb);
  std::lock_guard<std::mutex> lock(mMutex);
  // The engine's window handles are the addresses of the client's surfaces.
  mWindow = static_cast<android::Surface*>(window);
  const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  mPadY = FloorShift8(66 * r + 129 * g + 25 * b) + 16;
  mPadU = FloorShift8(-38 * r - 74 * g + 112 * b) + 128;
  mPadV = FloorShift8(112 * r - 94 * g - 18 * b) + 128;
  if (ModifyRender() == 0) mSendFarFrameEvent = true;
  VE_LOG(1, "Exit, width=%d height=%d", mRenderWidth, mRenderHeight);
  return 0;
}

int CMediaCodecDecoder::SetCVOGranularity(int on) {
  VE_LOG(3, "MediaCodecDecoder:: cvo = %d", on);
  mCVOGranularity = on;
  return 0;
}

void CMediaCodecDecoder::SetEventCallback(EngineEventCallback cb, void* user, int channel) {
  mEventUser = user;
  mChannel = channel;
  mEventCallback = cb;
}

void CMediaCodecDecoder::SetSendFarFrameEvent(bool on) {
  VE_LOG(3, "SetSendFarFrameEvent (%d)", on ? 1 : 0);
  mSendFarFrameEvent = on;
}
