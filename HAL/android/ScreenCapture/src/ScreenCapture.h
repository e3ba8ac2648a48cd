// The screen-share video source: mirrors the internal display into a
// virtual display, copies its pictures (at most 30 a second), turns them
// into NV12 of the configured size and hands them to the listener for
// encoding only, on the "Screen Capture" thread.
#ifndef HAL_SCREENCAPTURE_SCREENCAPTURE_H
#define HAL_SCREENCAPTURE_SCREENCAPTURE_H

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "KMRTypes.h"
#include "display/SurfaceComposerClient.h"
#include "qoz/qoz.h"

class ScreenCapture {
 public:
  explicit ScreenCapture(KMRCaptureListener* listener);
  ~ScreenCapture();

  // 0 when the capture thread runs (also when it already ran), 1 on failure.
  int CaptureInit(int width, int height, bool followRotation, int fps);
  // Stops the capture and waits for its thread; always 0. Never called on
  // the capture thread.
  int CaptureDeinit();
  // The display orientation changed; the capture loop picks it up.
  void SetRotationUpdated();

  // Milliseconds between pictures for a frame rate: 1000 / min(fps, 30),
  // the rate compared unsigned, 15 for a rate of 0.
  static int FrameIntervalFor(int fps);
  // Surface size, rotation code (0: none) and orientation byte for the
  // configured size and the display orientation (0..3).
  struct Turn {
    int surfaceWidth;
    int surfaceHeight;
    int rotation;
    uint8_t orientation;
  };
  static Turn TurnFor(int width, int height, bool followRotation, int displayOrientation);

 private:
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  static int ProcessCaptureTask(void* self);
  void ProcessCaptureTaskHelper();
  void InitScreenDump();
  void DeInitScreenDump();
  void Lock();
  void Unlock();
  void StopAndWait();

  // The capture thread holds the mutex across a whole frame and takes it
  // again at once after a copy time-out; the two flags that other threads
  // set are atomic so that stopping and rotation updates never wait behind
  // a static screen.
  bool m_bFollowRotation = false;
  std::atomic<bool> m_bIsRun{false};
  std::atomic<bool> m_bRotationUpdated{false};
  int m_nWidth = 0;
  int m_nHeight = 0;
  int m_nFps = 0;
  int m_nFrameInterval = 0;
  uint8_t* m_pRGBBuffer = nullptr;  // owned by the capture thread
  uint8_t* m_pNV12Buffer = nullptr;
  QOZHANDLE m_hMutex = QOZ_INVALID_HANDLE;
  QOZHANDLE m_hTask = QOZ_INVALID_HANDLE;
  QOZHANDLE m_hDoneEvent = QOZ_INVALID_HANDLE;
  FILE* m_pDumpFile = nullptr;
  android::PhysicalDisplayId m_displayId = 0;
  KMRCaptureListener* m_pListener;
};

#endif  // HAL_SCREENCAPTURE_SCREENCAPTURE_H
