/*
 * Replaces camera input with a still JPEG: the picture is decoded, cropped and converted to NV12,
 * and a task then sends it again and again as if it were live video. SetReplaceImage loads the
 * file chosen by SetReplaceFile and starts the task, which lays the picture over a background
 * colour in upright and turned versions and then loops over building, sending and sleeping. The
 * output size and the file path must be set before that call. The control side and the task meet
 * in atomic settings, a mutex around the listener and an end event that StopTask waits for before
 * anything the task uses is freed.
 */
#include "ReplaceImageControl.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "ImageUtils.h"
#include "JpegUtils.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

// Whole milliseconds of the wall clock: 12 s and 345678 us give 12345.
int64_t TimeOfDayMs() {
  QOZTimeVal now{};
  QOZGetTimeOfDay(&now);
  return static_cast<int64_t>(now.tv_sec * 1000 + now.tv_usec / 1000);
}

// The file and line recorded for the block are those of this helper, not of its caller.
uint8_t* Allocate(size_t bytes) {
  return static_cast<uint8_t*>(QOZMallocEx(bytes, __FILE__, __FUNCTION__, __LINE__));
}

// The pointer is taken by reference and cleared, so a second Release does nothing and later null
// tests see that the block is gone.
void Release(uint8_t*& block) {
  if (block) QOZMemFreeEx(block, __FILE__, __LINE__);
  block = nullptr;
}

// ceil(a x b / c), rounded down to a multiple of 4.
int FittedSide(int a, int b, int c) {
  // The product is formed in 64 bits because two int sides can overflow 32. For example, 152 x 176
  // / 200 is 133.76, which goes up to 134 and then down to 132. A very thin picture can end at 0,
  // which ReplaceImageCopy tests for.
  const int64_t product = static_cast<int64_t>(a) * b;
  const int64_t side = (product + c - 1) / c;
  return static_cast<int>(side) & ~3;
}

}  // namespace

ReplaceImageControl::ReplaceImageControl() { m_hMutex = QOZCreateMutexEx(__FILE__, __LINE__); }

// The task must end first: it reads the picture while preparing and locks the mutex for each
// delivery, so neither may go before it.
ReplaceImageControl::~ReplaceImageControl() {
  StopTask();
  Release(m_pReplaceImage);
  QOZDeleteMutex(m_hMutex);
}

// ReplaceImageSend holds the same mutex during its callbacks. This call therefore waits for a
// delivery in progress, and once it returns the previous listener is not called again.
void ReplaceImageControl::setFpGetData(KMRCaptureListener* listener) {
  QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
  m_pListener = listener;
  QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
}

// The values are stored for the next SetReplaceImage. A running task keeps its copied size, and
// its interval is worked out in SetReplaceImage too.
void ReplaceImageControl::SetDimensions(int width, int height, int fps) {
  m_nWidth = width;
  m_nHeight = height;
  m_nFps = fps;
}

void ReplaceImageControl::SetBackgroundColor(int colour) { m_nBackgroundColor = colour; }

void ReplaceImageControl::SetCameraFacing(bool back) { m_bBackCamera = back; }

void ReplaceImageControl::SetRotation(int code) { m_nRotation = code; }

// Stores the path without loading it. An empty path also gives 0, because the stored length is
// returned.
int ReplaceImageControl::SetReplaceFile(const char* path) {
  if (!path || strcmp(path, m_szFilePath) == 0) return 0;
  // The bound leaves room for the terminator, so a longer path is cut to 255 characters.
  const size_t length = strnlen(path, sizeof(m_szFilePath) - 1);
  memcpy(m_szFilePath, path, length);
  m_szFilePath[length] = '\0';
  return static_cast<int>(length);
}

int ReplaceImageControl::CalculateSleepTime(int fps) {
  // A negative rate would make the task sleep for weeks: it counts as none.
  if (fps <= 0) return 66;
  // The division rounds down: 24 gives 41 ms and 29 gives 34 ms.
  if (fps < 30) return 1000 / fps;
  return 33;
}

// Integer BT.601 conversion with coefficients scaled by 256. White gives 235, 128, 128, black 16,
// 128, 128 and pure red 81, 90, 239. The top byte of the colour is ignored.
void ReplaceImageControl::BackgroundToYuv(int colour, uint8_t* y, uint8_t* u, uint8_t* v) {
  const int r = (colour >> 16) & 0xFF;
  const int g = (colour >> 8) & 0xFF;
  const int b = colour & 0xFF;
  *y = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
  *u = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b) >> 8) + 128);
  *v = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
}

int ReplaceImageControl::SetReplaceImage() {
  m_bReplaceImageSet = true;
  if (m_nWidth <= 0 || m_nHeight <= 0) {
    VE_LOG(1, "%d %d", m_nWidth.load(), m_nHeight.load());
    return 1;
  }
  if (SetReplaceImageLoad() != 0) return 1;
  // The interval is a plain int that the task reads, so it is set before the task is created.
  m_nFrameInterval = CalculateSleepTime(m_nFps);
  if (m_hTask != QOZ_INVALID_HANDLE) return 0;  // the running task takes the new picture
  // This must be true before the task exists; otherwise its loop could find it false and end at
  // once. The end event is made beforehand too, since the task sets it on its way out.
  m_bRun = true;
  if (m_hEndEvent == QOZ_INVALID_HANDLE) m_hEndEvent = QOZCreateEventEx(__FILE__, __LINE__);
  m_hTask = QOZCreateTaskEx("Replace Image", StaticReplaceImageTask, this, 0, 0, 128, 1, __FILE__, __LINE__);
  if (m_hTask == QOZ_INVALID_HANDLE) {
    // The start is undone in full. If the event stayed, the next StopTask would wait forever for a
    // task that never ran.
    m_bRun = false;
    QOZDeleteEvent(m_hEndEvent);
    m_hEndEvent = QOZ_INVALID_HANDLE;
    VE_LOG_HOOK("[F#]Fail to Create Thread Handler = 0x%lu", static_cast<unsigned long>(m_hTask));
    return 1;
  }
  return 0;
}

// Decoding and the size test come first, so a bad file leaves the old picture and a running task
// untouched. After that the task is stopped and the old picture freed, and a failed allocation
// leaves no picture at all.
int ReplaceImageControl::SetReplaceImageLoad() {
  int jpegWidth = 0, jpegHeight = 0;
  unsigned char* rgb = nullptr;
  if (decompressFromJPEG(m_szFilePath, &jpegWidth, &jpegHeight, &rgb) != 1) return 1;
  VE_LOG(4, "%d %d %d %d", jpegWidth, jpegHeight, m_nWidth.load(), m_nHeight.load());
  // Clearing the low three bits rounds down to a multiple of 8: 1285 x 727 becomes 1280 x 720.
  const int width = jpegWidth & ~7;
  const int height = jpegHeight & ~7;
  if (width == 0 || height == 0) {
    // A picture under 8 pixels on a side leaves nothing to send.
    VE_LOG_HOOK("[F#]still image %d x %d too small", jpegWidth, jpegHeight);
    QOZMemFreeEx(rgb, __FILE__, __LINE__);
    return 1;
  }
  // The task may still be copying from the old picture, so it has to end before that block is
  // released.
  if (m_bRun) {
    VE_LOG(3, "Replace Image is already running");
    CloseReplaceImageTask();
  }
  Release(m_pReplaceImage);
  m_nImageWidth = width;
  m_nImageHeight = height;
  const size_t pixels = static_cast<size_t>(width) * height;
  uint8_t* cropped = Allocate(pixels * 3);
  if (!cropped) {
    VE_LOG_HOOK("[F#]truncated buffer is null");
    QOZMemFreeEx(rgb, __FILE__, __LINE__);
    return 1;
  }
  m_pReplaceImage = Allocate(pixels * 3);
  if (!m_pReplaceImage) {
    VE_LOG_HOOK("[F#]replace buffer is null");
    Release(cropped);
    QOZMemFreeEx(rgb, __FILE__, __LINE__);
    return 1;
  }
  uint8_t* source = rgb;
  if (width != jpegWidth || height != jpegHeight) {
    // The right and bottom edges are dropped.
    for (int row = 0; row < height; ++row) {
      // Source rows are jpegWidth pixels apart and target rows width pixels apart, at 3 bytes
      // each, so one copy of the whole block would shear the picture.
      memcpy(cropped + static_cast<size_t>(row) * width * 3, rgb + static_cast<size_t>(row) * jpegWidth * 3,
             static_cast<size_t>(width) * 3);
    }
    source = cropped;
  }
  ConvertRGB24toNV12(source, m_pReplaceImage, width, height);
  if (GetDumpPropertyValue() & KMR_DUMP_STILL_IMAGE) DumpStillImage();
  Release(cropped);
  QOZMemFreeEx(rgb, __FILE__, __LINE__);
  VE_LOG(3, "Truncated width = %d height = %d", width, height);
  return 0;
}

// Writes the converted picture as raw NV12. The directory text is joined to the name without a
// separator, so it has to end in one. At 09:05:07 the name ends in Still_Image_090507.yuv, and a
// second dump in the same second overwrites the first.
void ReplaceImageControl::DumpStillImage() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char directory[100] = {0};
  if (!MakeDynamicDumpDirectory(directory, sizeof(directory))) return;
  char name[100] = {0};
  snprintf(name, sizeof(name), "%sStill_Image_%02d%02d%02d.yuv", directory, local.tm_hour, local.tm_min,
           local.tm_sec);
  FILE* file = QOZFileOpen(name, "wb+");
  if (!file) return;
  fwrite(m_pReplaceImage, 1, static_cast<size_t>(m_nImageWidth) * m_nImageHeight * 3 / 2, file);
  fclose(file);
}

// Clears the run flag, waits for the event set at the end of ReplaceImageExit and then deletes the
// handles. The wait can last a whole frame interval, as the task may be asleep. It must not be
// called from a listener callback: that runs on the task, which would then wait for itself. A
// repeated call finds no handles and does nothing.
void ReplaceImageControl::StopTask() {
  m_bRun = false;
  if (m_hEndEvent != QOZ_INVALID_HANDLE) {
    QOZWaitEventTimeoutEx(m_hEndEvent, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    QOZDeleteEvent(m_hEndEvent);
    m_hEndEvent = QOZ_INVALID_HANDLE;
  }
  if (m_hTask != QOZ_INVALID_HANDLE) {
    QOZDeleteTask(m_hTask);
    m_hTask = QOZ_INVALID_HANDLE;
  }
}

void ReplaceImageControl::CloseReplaceImageTask() { StopTask(); }

int ReplaceImageControl::UnsetReplaceImage() {
  if (!m_bReplaceImageSet) return 0;
  m_bReplaceImageSet = false;
  StopTask();
  Release(m_pReplaceImage);
  return 0;
}

int ReplaceImageControl::StaticReplaceImageTask(void* source) {
  VE_LOG(3, "ReplaceImage Start");
  static_cast<ReplaceImageControl*>(source)->ReplaceImageTask();
  return 0;
}

void ReplaceImageControl::ReplaceImageTask() {
  // The output size is read once: the task works at the size it started with.
  m_nTaskWidth = m_nWidth;
  m_nTaskHeight = m_nHeight;
  m_nLumaSize = static_cast<uint32_t>(m_nTaskWidth) * static_cast<uint32_t>(m_nTaskHeight);
  // When preparation fails the loop is skipped but ReplaceImageExit still runs, so the buffers are
  // freed and StopTask is not left waiting.
  if (ReplaceImagePrepare() == 0) {
    ReplaceImagePreProcess();
    m_nFrameCount = 0;
    m_bLandscape = isSurfaceLandscapeForPortraitPosition();
    while (m_bRun) {
      ReplaceImageProcess();
      ReplaceImageSend();
      QOZSleep(static_cast<uint32_t>(m_nFrameInterval));
      ++m_nFrameCount;
    }
  }
  ReplaceImageExit();
}

// Sets up the three frame descriptors and the work buffers. The direction becomes 1 for a stored
// picture with the front camera, and that value makes ReplaceImageProcess send imgBuf_hori.
int ReplaceImageControl::ReplaceImagePrepare() {
  isPreviewCaptureDirection = -1;
  if (strstr(m_szFilePath, "sdcard") || strstr(m_szFilePath, "storage")) {
    isPreviewCaptureDirection = m_bBackCamera ? 0 : 1;
    VE_LOG(3, "Replace image is from 'sdcard' or 'storage', isPreviewCaptureDirection (%d)",
           isPreviewCaptureDirection);
  }
  for (_stCaptureFrame* f : {&m_renderFrame, &m_renderFrameRot, &m_sendFrame}) {
    *f = _stCaptureFrame{};
    f->type = KMR_RAW_NV12;
    f->width = static_cast<uint32_t>(m_nTaskWidth);
    f->height = static_cast<uint32_t>(m_nTaskHeight);
    // NV12 holds a full luma plane and half as many chroma bytes: 176 x 144 gives 25344 + 12672 =
    // 38016.
    f->size = m_nLumaSize * 3 / 2;
  }
  if (!m_pReplaceImage) {
    VE_LOG_HOOK("[F#]replaceImage is NULL");
    return 1;
  }
  const size_t bytes = static_cast<size_t>(m_nLumaSize) * 3 / 2;
  struct {
    uint8_t** buffer;
    const char* failure;
  } const order[] = {{&imgBuf, "[F#]failed to alloc imgBuf"},
                     {&imgBuf_rot, "[F#]failed to alloc imgBuf_rot"},
                     {&imgBuf_hori, "[F#]failed to alloc imgBuf_hori"},
                     {&tempBuffer, "[F#]failed to alloc tempBuffer"},
                     {&tempbuffer_rot, "[F#]failed to alloc tempbuffer_rot"}};
  for (const auto& b : order) {
    *b.buffer = Allocate(bytes);
    // Buffers obtained before the failure are left in place; FreeWorkBuffers frees them on exit
    // and skips the null ones.
    if (!*b.buffer) {
      VE_LOG_HOOK("%s", b.failure);
      return 1;
    }
  }
  return 0;
}

void ReplaceImageControl::ReplaceImagePreProcess() {
  VE_LOG(3, "ReplaceImagePreProcess Start");
  uint8_t y, u, v;
  BackgroundToYuv(m_nBackgroundColor, &y, &u, &v);
  memset(imgBuf, y, m_nLumaSize);
  uint8_t* chroma = imgBuf + m_nLumaSize;
  // Equal chroma bytes, as for black or white, allow a single fill; otherwise U and V alternate, U
  // first.
  if (u == v) {
    memset(chroma, u, m_nLumaSize / 2);
  } else {
    for (uint32_t i = 0; i + 1 < m_nLumaSize / 2; i += 2) {
      chroma[i] = u;
      chroma[i + 1] = v;
    }
  }
  // The background is copied before any picture is drawn, so both versions start from the bare
  // colour. The final Rotate comes last because it needs the finished imgBuf.
  memcpy(imgBuf_rot, imgBuf, static_cast<size_t>(m_nLumaSize) * 3 / 2);
  ReplaceImageCopy(false);
  ReplaceImageCopy(true);
  Rotate(imgBuf, imgBuf_hori, m_nTaskWidth, m_nTaskHeight, 4, KMR_RAW_NV12, KMR_RAW_NV12);
}

// Fits the picture inside the output with its proportions kept, centred on the background. A 640 x
// 480 picture in 176 x 144 becomes 176 x 132 with 6 rows free above. Turned, it becomes 108 x 144
// and starts at column 34.
void ReplaceImageControl::ReplaceImageCopy(bool rotated) {
  const int W = m_nTaskWidth, H = m_nTaskHeight, w = m_nImageWidth, h = m_nImageHeight;
  uint8_t* destination = rotated ? imgBuf_rot : imgBuf;
  if (!rotated && w == W && h == H) {
    memcpy(imgBuf, m_pReplaceImage, static_cast<size_t>(W) * H * 3 / 2);
    return;
  }
  if (rotated && W == h && H == w) {
    Rotate(m_pReplaceImage, imgBuf_rot, w, h, 2, KMR_RAW_NV12, KMR_RAW_NV12);
    return;
  }
  bool fitWidth;
  int sw, sh;
  if (!rotated) {
    // Cross-multiplying compares the two aspect ratios without division: 144 x 640 = 92160 is at
    // least 480 x 176 = 84480, so the width is the limit.
    fitWidth = static_cast<int64_t>(H) * w >= static_cast<int64_t>(h) * W;
    sw = fitWidth ? W : FittedSide(w, H, h);
    sh = fitWidth ? FittedSide(h, W, w) : H;
  } else {
    fitWidth = static_cast<int64_t>(w) * W <= static_cast<int64_t>(h) * H;
    sw = fitWidth ? W : FittedSide(h, H, w);
    sh = fitWidth ? FittedSide(w, W, h) : H;
  }
  VE_LOG(3, "rot %d %d resize %d %d", W, H, sw, sh);
  // A picture so thin that a side scales to nothing leaves the background.
  if (sw <= 0 || sh <= 0) return;
  if (!rotated) {
    if (Resize(m_pReplaceImage, w, h, tempBuffer, sw, sh, KMR_RAW_NV12) != 0) return;
  } else {
    // The sides are swapped on purpose: the picture is scaled while still unturned, and the Rotate
    // that follows brings it to sw x sh.
    if (Resize(m_pReplaceImage, w, h, tempbuffer_rot, sh, sw, KMR_RAW_NV12) != 0) return;
    Rotate(tempbuffer_rot, tempBuffer, sh, sw, 2, KMR_RAW_NV12, KMR_RAW_NV12);
  }
  if (fitWidth) {
    const int top = (H - sh) / 2;
    memcpy(destination + static_cast<size_t>(top) * W, tempBuffer, static_cast<size_t>(W) * sh);
    // The chroma plane has one row per two luma rows.
    memcpy(destination + static_cast<size_t>(W) * H + static_cast<size_t>(top / 2) * W,
           tempBuffer + static_cast<size_t>(W) * sh, static_cast<size_t>(W) * sh / 2);
  } else {
    // An even column keeps the chroma byte pairs in step.
    const int left = ((W - sw) / 2) & ~1;
    // The scaled rows are narrower than the output, so they are copied one by one. Here sh equals
    // H, and H * 3 / 2 rows therefore cover luma and chroma in one run.
    for (int row = 0; row < H * 3 / 2; ++row) {
      memcpy(destination + static_cast<size_t>(row) * W + left, tempBuffer + static_cast<size_t>(row) * sw,
             static_cast<size_t>(sw));
    }
  }
}

void ReplaceImageControl::ReplaceImageProcess() {
  const int64_t now = TimeOfDayMs();
  m_renderFrame.timestamp = m_renderFrameRot.timestamp = m_sendFrame.timestamp = now;
  uint8_t* source = isPreviewCaptureDirection == 1 ? imgBuf_hori : imgBuf;
  if (m_nFrameCount % 2 == 0) {
    m_sendFrame.pData = source;
  } else {
    // Odd frames get a little noise so that no two frames repeat exactly.
    VE_LOG(3, "Add noise in ReplaceImage %d, add_value=%d, numNoisePix=%d", m_nFrameCount, 5,
           m_nLumaSize / 100);
    // The noise goes into a copy, so it does not build up over time and the preview frames stay
    // free of it. tempBuffer is no longer needed for scaling by now.
    memcpy(tempBuffer, source, static_cast<size_t>(m_nLumaSize) * 3 / 2);
    if (m_nLumaSize >= 100) {
      for (uint32_t i = 0; i < m_nLumaSize / 100; ++i) {
        uint8_t& luma = tempBuffer[static_cast<uint32_t>(rand()) % m_nLumaSize];
        // The limit keeps luma within the video range: 230 becomes 235, and 231 and above stay as
        // they are.
        if (luma < 231) luma = static_cast<uint8_t>(luma + 5);
      }
    }
    m_sendFrame.pData = tempBuffer;
  }
  m_renderFrame.pData = imgBuf;
  m_renderFrameRot.pData = imgBuf_rot;
}

// The mutex is held across both callbacks so that the listener cannot be detached between them.
// The frames point into the task's own buffers, which are reused and later freed, so a listener
// that needs the data afterwards must copy it.
void ReplaceImageControl::ReplaceImageSend() {
  QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
  if (!m_pListener) {
    VE_LOG(4, "ReplaceImage has no listener");
  } else {
    const int rotation = m_nRotation;
    VE_LOG(3, "ReplaceImage Running, rotation %d", rotation);
    const bool quarter = rotation == 1 || rotation == 3;
    // At 176 x 144 on a landscape surface the unturned preview is sent even for a quarter turn.
    const bool smallLandscape = m_bLandscape && m_nTaskWidth == 176 && m_nTaskHeight == 144;
    m_pListener->CallBackCapture(quarter && !smallLandscape ? &m_renderFrameRot : &m_renderFrame, 1, 0);
    m_pListener->CallBackCapture(&m_sendFrame, 0, 1);
  }
  QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
}

void ReplaceImageControl::FreeWorkBuffers() {
  Release(imgBuf);
  Release(imgBuf_rot);
  Release(imgBuf_hori);
  Release(tempBuffer);
  Release(tempbuffer_rot);
}

void ReplaceImageControl::ReplaceImageExit() {
  FreeWorkBuffers();
  VE_LOG(3, "ReplaceImage End");
  QOZSetEvent(m_hEndEvent);  // last act: the object may go right after
}
