/*
 * Keeps one capture thread at a time. CaptureInit stores the settings and starts it; the thread
 * allocates its buffers, makes one pass of ProcessCaptureTaskHelper for each display orientation
 * it follows, and frees them on its way out. A pass builds the surface and the virtual display,
 * then copies, converts, turns and delivers pictures until it is stopped, fails or has to follow a
 * rotation. Settings and dump file are shared under one mutex, while the run and rotation flags
 * are atomics. StopAndWait clears the run flag and waits for the done event, which the thread sets
 * as it ends.
 */
#include "ScreenCapture.h"

#include <ctime>

#include "ImageUtils.h"
#include "Utility.h"
#include "display/FrameOutput.h"
#include "qoz/QozLog.h"

namespace {

// Any other nonzero result of copyFrame ends the pass; this one only means that no new picture
// came in time, and the loop goes on.
constexpr int kCopyTimedOut = 110;

// The record of one capture run: it points into that run's buffers, so a
// run never delivers what an earlier run freed.
_stCaptureFrame FreshFrame(int width, int height) {
  _stCaptureFrame frame{};
  frame.width = static_cast<uint32_t>(width);
  frame.height = static_cast<uint32_t>(height);
  frame.type = KMR_RAW_NV12;
  return frame;
}

int64_t TimeOfDayMs() {
  QOZTimeVal now{};
  QOZGetTimeOfDay(&now);
  return static_cast<int64_t>(now.tv_sec * 1000 + now.tv_usec / 1000);
}

}  // namespace

ScreenCapture::ScreenCapture(KMRCaptureListener* listener) : m_pListener(listener) {
  m_hMutex = QOZCreateMutexEx(__FILE__, __LINE__);
  m_hDoneEvent = QOZCreateEventEx(__FILE__, __LINE__);
}

ScreenCapture::~ScreenCapture() {
  StopAndWait();
  QOZDeleteMutex(m_hMutex);
  m_hMutex = QOZ_INVALID_HANDLE;
  QOZResetEvent(m_hDoneEvent);
  QOZDeleteEvent(m_hDoneEvent);
  m_hDoneEvent = QOZ_INVALID_HANDLE;
}

void ScreenCapture::Lock() { QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__); }

void ScreenCapture::Unlock() { QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__); }

// A rate of 0 gives 1000 / 15 = 66 ms, 25 gives 40 ms, and anything above 30 gives 33 ms. A
// negative rate becomes a huge unsigned value and ends at 33 ms as well, so the divisor is never
// zero.
int ScreenCapture::FrameIntervalFor(int fps) {
  unsigned rate = fps == 0 ? 15u : static_cast<unsigned>(fps);
  if (rate > 30u) rate = 30u;
  return static_cast<int>(1000u / rate);
}

// The surface follows the way the display is held now, while the delivered picture keeps the
// configured size. Sides are swapped exactly when the rotation code is nonzero, so turning the
// picture brings it back to width x height: 720x1280 at display orientation 1 is captured as
// 1280x720 with code 1. A square size counts as landscape.
ScreenCapture::Turn ScreenCapture::TurnFor(int width, int height, bool followRotation,
                                           int displayOrientation) {
  const bool portrait = width < height;
  const bool upright = displayOrientation == 0 || displayOrientation == 2;
  Turn t{width, height, 0, 0};
  if (!followRotation) return t;
  if (portrait != upright) {
    t.surfaceWidth = height;
    t.surfaceHeight = width;
  }
  // Rotation code and orientation byte per display orientation.
  static const int kPortraitCode[4] = {0, 1, 0, 1};
  static const uint8_t kPortraitByte[4] = {0, 1, 2, 1};
  static const int kLandscapeCode[4] = {2, 0, 2, 0};
  static const uint8_t kLandscapeByte[4] = {3, 0, 1, 0};
  const int o = displayOrientation & 3;
  t.rotation = portrait ? kPortraitCode[o] : kLandscapeCode[o];
  t.orientation = portrait ? kPortraitByte[o] : kLandscapeByte[o];
  return t;
}

int ScreenCapture::CaptureInit(int width, int height, bool followRotation, int fps) {
  std::optional<android::PhysicalDisplayId> id = android::SurfaceComposerClient::getInternalDisplayId();
  if (!id) {
    VE_LOG(1, "Failed to get token for internal display");
    return 1;
  }
  if (width == 0 || height == 0) {
    VE_LOG(1, "%d %d", width, height);
    return 1;
  }
  if (width < 0 || height < 0 || width > 4096 || height > 4096) {
    VE_LOG(1, "[F#]screen size %d x %d refused", width, height);
    return 1;
  }
  Lock();
  // A capture under way keeps its own size and rate; the new arguments are dropped and the call
  // still reports success.
  if (m_bIsRun) {
    Unlock();
    return 0;
  }
  if (m_hTask != QOZ_INVALID_HANDLE) {
    // A thread that ended by itself: its handle goes before a new one comes.
    QOZDeleteTask(m_hTask);
    m_hTask = QOZ_INVALID_HANDLE;
  }
  m_displayId = *id;
  m_nWidth = width;
  m_nHeight = height;
  m_nFps = fps;
  m_bFollowRotation = followRotation;
  m_hTask = QOZCreateTaskEx("Screen Capture", ProcessCaptureTask, this, 0, 0, 128, 1, __FILE__, __LINE__);
  if (m_hTask == QOZ_INVALID_HANDLE) {
    VE_LOG(1, "[F#]Fail to Create Thread Handler = 0x%lu", static_cast<unsigned long>(m_hTask));
    // Released before CaptureDeinit, since StopAndWait takes the same mutex; with no task handle
    // it then skips the wait.
    Unlock();
    CaptureDeinit();
    return 1;
  }
  m_bIsRun = true;
  // The event may still be set from a run that ended before; left set, it could let StopAndWait go
  // on while the new thread is still working.
  QOZResetEvent(m_hDoneEvent);
  if (GetDumpPropertyValue() & 1) InitScreenDump();
  Unlock();  // the thread cannot pass its first lock before this
  return 0;
}

void ScreenCapture::StopAndWait() {
  m_bIsRun = false;  // seen by the capture loop before its next frame
  Lock();
  if (m_pDumpFile) {
    fclose(m_pDumpFile);
    m_pDumpFile = nullptr;
  }
  Unlock();
  // The wait runs without the mutex, because the thread needs it to finish its frame and to free
  // its buffers before it sets the event. Without a task handle there is no thread to wait for.
  if (m_hDoneEvent != QOZ_INVALID_HANDLE && m_hTask != QOZ_INVALID_HANDLE) {
    QOZWaitEventTimeoutEx(m_hDoneEvent, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    QOZDeleteTask(m_hTask);
    m_hTask = QOZ_INVALID_HANDLE;
  }
}

int ScreenCapture::CaptureDeinit() {
  StopAndWait();
  return 0;
}

void ScreenCapture::SetRotationUpdated() { m_bRotationUpdated = true; }

int ScreenCapture::ProcessCaptureTask(void* self) {
  ScreenCapture* capture = static_cast<ScreenCapture*>(self);
  // Once the done event is set the object may be gone: the last unlock goes
  // through a copy of the handle.
  const QOZHANDLE mutex = capture->m_hMutex;
  const QOZHANDLE done = capture->m_hDoneEvent;
  VE_LOG(1, "Process Capture Thread Started ");
  capture->Lock();
  const size_t pixels = static_cast<size_t>(capture->m_nWidth) * capture->m_nHeight;
  // Both buffers are sized by the pixel count alone, so they serve the swapped surface as well:
  // 720x1280 takes 2764800 bytes of RGB and 1382400 of NV12 in either orientation.
  capture->m_pRGBBuffer = static_cast<uint8_t*>(QOZMallocEx(pixels * 3, __FILE__, __FUNCTION__, __LINE__));
  capture->m_pNV12Buffer = capture->m_pRGBBuffer
                               ? static_cast<uint8_t*>(QOZMallocEx(pixels * 3 / 2, __FILE__, __FUNCTION__, __LINE__))
                               : nullptr;
  const bool buffers = capture->m_pRGBBuffer && capture->m_pNV12Buffer;
  if (!buffers) {
    VE_LOG(1, capture->m_pRGBBuffer ? "[F#]Screen Capture YUV buffer is null"
                                    : "[F#]Screen Capture RGB buffer is null");
  }
  capture->Unlock();
  // With a buffer missing the loop is skipped, but the cleanup below still runs, so the done event
  // is set and a stop does not hang.
  while (buffers) {
    capture->Lock();
    // Cleared before the display state is read: a rotation that comes later sets it again and
    // causes another pass instead of being lost.
    capture->m_bRotationUpdated = false;
    capture->Unlock();
    capture->ProcessCaptureTaskHelper();
    capture->Lock();
    const bool again = capture->m_bRotationUpdated && capture->m_bFollowRotation && capture->m_bIsRun;
    capture->Unlock();
    if (!again) break;
  }
  capture->Lock();
  QOZMemFreeEx(capture->m_pRGBBuffer, __FILE__, __LINE__);
  QOZMemFreeEx(capture->m_pNV12Buffer, __FILE__, __LINE__);
  capture->m_pRGBBuffer = nullptr;
  capture->m_pNV12Buffer = nullptr;
  // A capture that ended by itself no longer counts as running, so that the
  // next CaptureInit starts it again instead of reporting a silent success.
  capture->m_bIsRun = false;
  QOZSetEvent(done);
  QOZUnlockMutexEx(mutex, __FILE__, __LINE__);
  // Said once the capture no longer counts as running: a start seen after
  // this line starts a new thread.
  VE_LOG(1, "Process Capture Thread Closed");
  return 0;
}

void ScreenCapture::ProcessCaptureTaskHelper() {
  VE_LOG(1, "Process Capture Thread Started ");
  android::sp<android::IBinder> display = android::SurfaceComposerClient::getPhysicalDisplayToken(m_displayId);
  if (!display) {
    VE_LOG(1, "ERROR: no display");
    return;
  }
  android::DisplayState state;
  if (android::SurfaceComposerClient::getDisplayState(display, &state) != 0) {
    VE_LOG(1, "ERROR: unable to get display state");
    return;
  }
  // The orientation is read once per pass, so turn stays fixed for the whole loop; a followed
  // rotation needs a new surface and therefore a new pass.
  const Turn turn = TurnFor(m_nWidth, m_nHeight, m_bFollowRotation, state.orientation);
  android::sp<android::FrameOutput> output = new android::FrameOutput();
  android::sp<android::IGraphicBufferProducer> producer;
  if (output->createInputSurface(turn.surfaceWidth, turn.surfaceHeight, &producer) != 0) {
    VE_LOG(1, "ERROR: createInputSurface fails");
    return;
  }
  android::sp<android::IBinder> virtualDisplay;
  if (android::prepareVirtualDisplay(state, producer, &virtualDisplay, turn.surfaceWidth,
                                     turn.surfaceHeight) != 0) {
    VE_LOG(1, "ERROR: prepareVirtualDisplay fails");
    producer.clear();
    return;
  }
  uint8_t* rotated = nullptr;  // the rotation buffer of this run
  _stCaptureFrame frame = FreshFrame(m_nWidth, m_nHeight);
  Lock();
  output->getEglWindow().makeCurrent();
  m_nFrameInterval = FrameIntervalFor(m_nFps);
  bool ready = true;
  if (m_bFollowRotation) {
    rotated = static_cast<uint8_t*>(QOZMallocEx(static_cast<size_t>(m_nWidth) * m_nHeight * 3 / 2, __FILE__,
                                                __FUNCTION__, __LINE__));
    if (!rotated) {
      VE_LOG(1, "[F#]Screen Capture ROT buffer is null");
      ready = false;
    }
  }
  Unlock();
  while (ready) {
    Lock();
    if (!m_bIsRun) {
      Unlock();
      break;
    }
    // Waits at most one frame interval, passed in microseconds: 33 ms becomes 33000.
    const int result = output->copyFrame(m_pRGBBuffer, static_cast<long>(m_nFrameInterval) * 1000, true);
    if (result == 0) {
      ConvertRGB24toNV12(m_pRGBBuffer, m_pNV12Buffer, turn.surfaceWidth, turn.surfaceHeight);
      frame.pData = m_pNV12Buffer;
      frame.orientation = 0;
      if (m_bFollowRotation) {
        if (turn.rotation != 0) {
          Rotate(m_pNV12Buffer, rotated, turn.surfaceWidth, turn.surfaceHeight, turn.rotation, KMR_RAW_NV12,
                 KMR_RAW_NV12);
          frame.pData = rotated;
        }
        frame.orientation = turn.orientation;
      }
    } else if (result == kCopyTimedOut) {
      VE_LOG(4, "Screen Capture timeout");
    } else {
      VE_LOG(1, "[F#]Got error %d from copyFrame()", result);
      Unlock();
      break;
    }
    frame.timestamp = TimeOfDayMs();
    // Also reached after a time-out, when the last picture, if there is one, goes out again with a
    // new time stamp. The listener runs on the capture thread with the mutex held, so a slow one
    // delays every caller of Lock.
    if (m_pListener) m_pListener->CallBackCapture(&frame, 0, 1);
    if (m_pDumpFile && frame.pData) {
      fwrite(frame.pData, 1, static_cast<size_t>(m_nWidth) * m_nHeight * 3 / 2, m_pDumpFile);
    }
    if (m_bRotationUpdated) {
      if (m_bFollowRotation) {
        Unlock();
        break;  // the next run reads the new orientation
      }
      // Without following, the surface size does not depend on the orientation, so the existing
      // virtual display is kept and only given the new rotation.
      m_bRotationUpdated = false;
      android::setDisplayRotation(display, virtualDisplay, turn.surfaceWidth, turn.surfaceHeight);
    }
    Unlock();
    // A time-out has already used up the interval inside copyFrame, so only the other rounds
    // sleep.
    if (result != kCopyTimedOut) QOZSleep(static_cast<uint32_t>(m_nFrameInterval));
  }
  Lock();
  QOZMemFreeEx(rotated, __FILE__, __LINE__);
  Unlock();
  producer.clear();
  // Only the virtual display is ours to destroy; the internal display's token
  // is merely released.
  android::SurfaceComposerClient::destroyDisplay(virtualDisplay);
  VE_LOG(1, "Process Capture Thread closed");
  output.clear();
  virtualDisplay.clear();
  display.clear();
}

void ScreenCapture::InitScreenDump() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // A thread that ended by itself leaves its dump file open; it is closed here before the next one
  // replaces it.
  if (m_pDumpFile) {
    fclose(m_pDumpFile);
    m_pDumpFile = nullptr;
  }
  char directory[100] = {0};
  if (!MakeDynamicDumpDirectory(directory, sizeof(directory))) {
    VE_LOG(1, "Screen_OutputDump file open failed");
    return;
  }
  char name[100] = {0};
  snprintf(name, sizeof(name), "%sScreen_Output_%02d%02d%02d.yuv", directory, local.tm_hour, local.tm_min,
           local.tm_sec);
  m_pDumpFile = QOZFileOpen(name, "wb+");
  if (!m_pDumpFile) VE_LOG(1, "Screen_OutputDump file open failed");
}

void ScreenCapture::DeInitScreenDump() {
  if (m_pDumpFile) {
    fclose(m_pDumpFile);
    m_pDumpFile = nullptr;
  }
}
