// The still-image source: stands in for the camera while a JPEG picture is
// sent. The picture is decoded and fitted once; the "Replace Image" task
// then delivers one preview frame and one frame to encode per frame
// interval to the listener.
#ifndef CONTROLMGR_REPLACEIMAGECONTROL_H
#define CONTROLMGR_REPLACEIMAGECONTROL_H

#include <atomic>
#include <cstdint>

#include "KMRTypes.h"
#include "qoz/qoz.h"

class ReplaceImageControl {
 public:
  ReplaceImageControl();
  ~ReplaceImageControl();

  // Null detaches: the task then sends nothing.
  void setFpGetData(KMRCaptureListener* listener);
  void SetDimensions(int width, int height, int fps);
  void SetBackgroundColor(int colour);  // 0x00RRGGBB
  void SetCameraFacing(bool back);
  // 0..3; 1 and 3 are quarter turns.
  void SetRotation(int code);
  // 0 when path is the one stored; else the stored length (at most 255).
  int SetReplaceFile(const char* path);
  // Loads the picture and starts the task: 0, or 1 on failure. The
  // still-image flag stays set either way until UnsetReplaceImage.
  int SetReplaceImage();
  // Stops the task and drops the picture; always 0.
  int UnsetReplaceImage();
  // Stops the task; the picture and the still-image flag stay.
  void CloseReplaceImageTask();
  bool IsReplaceImageSet() const { return m_bReplaceImageSet; }

  // 66 ms for a rate of 0, 1000 / rate below 30, 33 ms at 30 and above.
  static int CalculateSleepTime(int fps);
  // The limited-range NV12 value of a 0x00RRGGBB colour.
  static void BackgroundToYuv(int colour, uint8_t* y, uint8_t* u, uint8_t* v);

 private:
  ReplaceImageControl(const ReplaceImageControl&) = delete;
  ReplaceImageControl& operator=(const ReplaceImageControl&) = delete;

  static int StaticReplaceImageTask(void* source);
  void ReplaceImageTask();
  int SetReplaceImageLoad();
  void DumpStillImage();
  int ReplaceImagePrepare();
  void ReplaceImagePreProcess();
  void ReplaceImageCopy(bool rotated);
  void ReplaceImageProcess();
  void ReplaceImageSend();
  void ReplaceImageExit();
  void StopTask();
  void FreeWorkBuffers();

  KMRCaptureListener* m_pListener = nullptr;  // guarded by m_hMutex
  std::atomic<int> m_nBackgroundColor{0};
  std::atomic<bool> m_bBackCamera{false};
  std::atomic<int> m_nRotation{0};
  std::atomic<int> m_nWidth{0};  // output size and rate
  std::atomic<int> m_nHeight{0};
  std::atomic<int> m_nFps{0};
  int m_nTaskWidth = 0;  // the output size the running task works at
  int m_nTaskHeight = 0;
  int m_nImageWidth = 0;  // decoded size, rounded down to multiples of 8
  int m_nImageHeight = 0;
  uint32_t m_nLumaSize = 0;
  uint8_t* m_pReplaceImage = nullptr;  // NV12 at the image size
  uint8_t* imgBuf = nullptr;           // the work buffers, at the output size
  uint8_t* imgBuf_rot = nullptr;
  uint8_t* imgBuf_hori = nullptr;
  uint8_t* tempBuffer = nullptr;
  uint8_t* tempbuffer_rot = nullptr;
  _stCaptureFrame m_renderFrame{};
  _stCaptureFrame m_renderFrameRot{};
  _stCaptureFrame m_sendFrame{};
  int m_nFrameInterval = 66;
  uint32_t m_nFrameCount = 0;
  std::atomic<bool> m_bReplaceImageSet{false};
  std::atomic<bool> m_bRun{false};
  QOZHANDLE m_hTask = QOZ_INVALID_HANDLE;
  QOZHANDLE m_hEndEvent = QOZ_INVALID_HANDLE;
  QOZHANDLE m_hMutex = QOZ_INVALID_HANDLE;
  char m_szFilePath[256] = {0};
  int isPreviewCaptureDirection = -1;
  bool m_bLandscape = false;
};

#endif  // CONTROLMGR_REPLACEIMAGECONTROL_H
