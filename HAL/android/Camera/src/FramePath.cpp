// Images on the readers' threads: a camera image is copied into the NV12
// camera buffer (solarized while copying when that effect is on), or, in
// emoji mode, into the emoji buffer and drawn onto the application's
// surface; the application's RGBA pictures are converted into the camera
// buffer. While the filter runs, only its pictures are sent. The camera
// buffer is then made into the encoder frame and the preview frame, dumped
// when dumps are on, and handed to the listener.
#include <cstring>

#include "ImageUtils.h"
#include "VideoCapture.h"
#include "qoz/QozLog.h"

namespace android {

namespace {

// Carries each picture from a reader callback to the capture listener. A callback takes the buffer
// lock, acquires the newest image, copies or converts it into an NV12 buffer and gives the image
// back. Camera pictures then go to the emoji surface, are dropped, or continue to
// processingNormal, where the application's RGBA pictures arrive too. That step builds the encoder
// and preview frames, which may share memory with the camera buffer, and delivers them before the
// lock is released. Buffers, effect settings and frame times are shared state under that lock.
constexpr uint32_t kLockTryMs = 1000;
constexpr int kModeOn = 3;
constexpr int kSoftwareSolarize = 3;

// Inverts the bright half only: 200 becomes 55 and 129 becomes 126, while 128 and below stay as
// they are.
inline uint8_t Solarize(uint8_t v) { return v > 128 ? static_cast<uint8_t>(255 - v) : v; }

// The zero defaults matter: a stride that its query leaves unset stays 0, and Fits refuses it.
struct PlaneView {
  uint8_t* data = nullptr;
  int length = 0;
  int32_t rowStride = 0;
  int32_t pixelStride = 0;
};

// Last byte offset a rows x cols walk touches, checked against the length.
bool Fits(const PlaneView& p, int rows, int cols) {
  if (!p.data || p.length <= 0 || rows < 1 || cols < 1 || p.rowStride < 1 || p.pixelStride < 1) return false;
  // The padding after the last row is not required. With 240 rows of 320 samples, row stride 640
  // and pixel stride 2, the last offset is 239 * 640 + 319 * 2 = 153598, so a length of 153599 is
  // enough though 240 * 640 is 153600. The 64-bit sum cannot overflow.
  const int64_t last = static_cast<int64_t>(rows - 1) * p.rowStride + static_cast<int64_t>(cols - 1) * p.pixelStride;
  return last < p.length;
}

}  // namespace

void PreviewHandler(void* context, AImageReader* reader) {
  if (!context) {
    VE_LOG(1, "cannot get context");
    return;
  }
  static_cast<CVideoCapture*>(context)->GetCameraImage(reader);
}

void ImageAvailable(void* context, AImageReader* reader) {
  if (!context) {
    VE_LOG(1, "cannot get context");
    return;
  }
  static_cast<CVideoCapture*>(context)->GetEmojiImage(reader);
}

void FilterAvailable(void* context, AImageReader* reader) {
  if (!context) {
    VE_LOG(1, "cannot get context");
    return;
  }
  static_cast<CVideoCapture*>(context)->GetFilterImage(reader);
}

unsigned char* cameraEffectSolarize(unsigned char* src, unsigned char* dst, int width, int height) {
  if (!src || !dst || width < 1 || height < 1) return src;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Works in place as well, since each output byte depends only on the input byte at the same
  // position. CopyPlanes calls it with the same buffer twice.
  for (size_t i = 0; i < n; ++i) dst[i] = Solarize(src[i]);
  return src;
}

bool CVideoCapture::TakeBufferLockForFrame(FrameSource source) {
  const uint64_t start = QOZGetTickCount();
  // Never blocks on the lock. A stop holds it while detaching the listener, so a callback that
  // waited for good could stall both sides. The wait ends after about a second, or as soon as the
  // camera or the source's own mode is switched off, which the stop sequences do before they
  // detach.
  while (bufTryLock() != 0) {
    bool mayWait = m_camState.load() == KMR_CAM_STATE_RUNNING;
    if (source == FrameSource::kEmoji) mayWait = mayWait && m_emojiState.load() == kModeOn;
    if (source == FrameSource::kFilter) mayWait = mayWait && m_filterState.load() == kModeOn;
    if (!mayWait || QOZGetTickCount() - start >= kLockTryMs) {
      VE_LOG(3, "failed get lock");
      return false;
    }
    QOZSleep(1);
    VE_LOG(3, "lock waiting");
  }
  return true;
}

// Returns -1 for the first frame, 0 for a gap within the configured limits, and otherwise the gap
// itself. With limits of 20 and 50 ms, a gap of 33 gives 0 and a gap of 80 gives 80. Every call
// stores the new time, so it must run once per picture.
long CVideoCapture::GetImageInterval(long now) {
  long result = -1;
  if (m_lastFrameTime > 0) {
    const long interval = now - static_cast<long>(m_lastFrameTime);
    result = (interval < m_nMinInterval || interval > m_nMaxInterval) ? interval : 0;
  }
  m_lastFrameTime = now;
  return result;
}

// Any YUV 4:2:0 layout, every read bounded by its plane's length.
bool CVideoCapture::CopyPlanes(AImage* image, int width, int height, long frameTime, bool logInterval) {
  PlaneView p[3];
  static const char* const kDataFailure[3] = {"failed get y data", "failed get u data", "failed get v data"};
  for (int i = 0; i < 3; ++i) {
    if (AImage_getPlaneData(image, i, &p[i].data, &p[i].length) != AMEDIA_OK || !p[i].data || p[i].length <= 0) {
      VE_LOG(3, "%s", kDataFailure[i]);
      return false;
    }
    AImage_getPlaneRowStride(image, i, &p[i].rowStride);
    AImage_getPlanePixelStride(image, i, &p[i].pixelStride);
  }
  if (p[0].rowStride <= 0) {
    VE_LOG(3, "failed get rowstride");
    return false;
  }
  // Camera pictures meant for the emoji surface are not timed: they would mix with the
  // application's pictures, which use the same last-frame time.
  const long interval = logInterval ? GetImageInterval(frameTime) : 0;
  if (logInterval && interval == -1) {
    VE_LOG(3, "In %d, %d, %p, %p, %p, %d, %d, %d, %ld", width, height, static_cast<void*>(p[0].data),
           static_cast<void*>(p[1].data), static_cast<void*>(p[2].data), p[0].length, p[1].length, p[2].length,
           frameTime);
  } else if (interval != 0) {
    VE_LOG(3, "In %d, %d, %p, %p, %p, %d, %d, %d, %ld, Real frame interval = %ld", width, height,
           static_cast<void*>(p[0].data), static_cast<void*>(p[1].data), static_cast<void*>(p[2].data), p[0].length,
           p[1].length, p[2].length, frameTime, interval);
  }
  // The target buffers are sized for the preview, so a picture of another size is refused before
  // anything is written.
  if (width != m_nPreviewWidth || height != m_nPreviewHeight) {
    VE_LOG(1, "width %d, height %d mismatching!!", width, height);
    return false;
  }
  // In emoji mode the camera picture goes to the emoji buffer only.
  unsigned char* target = m_pEmojiBuffer ? m_pEmojiBuffer : m_pCamBuffer;
  if (!target) return false;
  const int cw = width / 2, ch = height / 2;
  if (!Fits(p[0], height, width) || !Fits(p[1], ch, cw) || !Fits(p[2], ch, cw)) {
    VE_LOG(1, "plane shorter than its picture");
    return false;
  }
  // The hold count delays a change of effect by that many pictures. With a count of 2 after
  // switching away from solarize, two more pictures are still solarized and the third is plain;
  // switching to it works the same way round.
  const bool solarize = (m_nEffect == kSoftwareSolarize && m_nEffectHoldCount == 0) ||
                        (m_nEffect != kSoftwareSolarize && m_nEffectHoldCount > 0);
  // The usual layouts go through the image library, row by row; the luma is
  // solarized afterwards, in place, when the effect is on.
  const Yuv420Planes planes{p[0].data, p[0].rowStride, p[1].data, p[2].data, p[1].rowStride, p[1].pixelStride};
  // The plane record has one row stride and one pixel stride for both chroma planes, so it fits
  // only when U and V agree. Otherwise, or when the library refuses the layout, the loops below
  // copy sample by sample.
  if (p[0].pixelStride == 1 && p[1].rowStride == p[2].rowStride && p[1].pixelStride == p[2].pixelStride &&
      CopyToNV12(planes, target, width, height) == 0) {
    // Only the first width * height bytes are changed, which are the luma; the chroma behind them
    // keeps its colours.
    if (solarize) cameraEffectSolarize(target, target, width, height);
    if (m_nEffectHoldCount > 0) --m_nEffectHoldCount;
    return true;
  }
  unsigned char* luma = target;
  for (int r = 0; r < height; ++r) {
    const uint8_t* in = p[0].data + static_cast<size_t>(r) * p[0].rowStride;
    unsigned char* out = luma + static_cast<size_t>(r) * width;
    if (solarize) {
      for (int x = 0; x < width; ++x) out[x] = Solarize(in[x * p[0].pixelStride]);
    } else if (p[0].pixelStride == 1) {
      memcpy(out, in, static_cast<size_t>(width));
    } else {
      for (int x = 0; x < width; ++x) out[x] = in[x * p[0].pixelStride];
    }
  }
  // The chroma follows the luma directly, at offset 307200 for 640 x 480. Each of its rows is
  // width bytes long and holds U and V in turn, U first.
  unsigned char* uv = target + static_cast<size_t>(width) * height;
  for (int r = 0; r < ch; ++r) {
    const uint8_t* u = p[1].data + static_cast<size_t>(r) * p[1].rowStride;
    const uint8_t* v = p[2].data + static_cast<size_t>(r) * p[2].rowStride;
    unsigned char* out = uv + static_cast<size_t>(r) * width;
    for (int x = 0; x < cw; ++x) {
      out[2 * x] = u[x * p[1].pixelStride];
      out[2 * x + 1] = v[x * p[2].pixelStride];
    }
  }
  // Counted only for a picture that was copied, so refused pictures do not shorten the hold.
  if (m_nEffectHoldCount > 0) --m_nEffectHoldCount;
  return true;
}

namespace {

long TimeOfDayMs() {
  QOZTimeVal now;
  QOZGetTimeOfDay(&now);
  // The seconds are widened to 64 bits before the multiplication. 12 s and 345678 us give 12345;
  // the rest of the millisecond is cut off.
  return static_cast<long>(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000);
}

}  // namespace

// The newest image of the reader, or null (an image that came with an
// error is given back).
AImage* CVideoCapture::AcquireImage(AImageReader* reader) {
  AImage* image = nullptr;
  // Taking the latest image also discards older waiting ones, so pictures missed while the lock
  // was busy do not build up a delay.
  const media_status_t status = AImageReader_acquireLatestImage(reader, &image);
  if (status == AMEDIA_OK && image) return image;
  if (image) {
    VE_LOG(3, "delete image");
    AImage_delete(image);
  }
  VE_LOG(3, "failed get image(%d)", status);
  return nullptr;
}

void CVideoCapture::GetCameraImage(AImageReader* reader) {
  // Without the lock no image is acquired, so nothing has to be given back.
  if (!TakeBufferLockForFrame(FrameSource::kCamera)) return;
  AImage* image = AcquireImage(reader);
  if (!image) {
    bufUnLock();
    return;
  }
  int32_t format = 0, width = 0, height = 0, planes = 0;
  bool ok = false;
  long frameTime = 0;
  media_status_t status = AImage_getFormat(image, &format);
  if (status != AMEDIA_OK || format != AIMAGE_FORMAT_YUV_420_888) {
    VE_LOG(3, "invalid format, ret: %d, format %d", status, format);
  } else if (AImage_getWidth(image, &width) != AMEDIA_OK || width == 0) {
    VE_LOG(3, "failed get width");
  } else if (AImage_getHeight(image, &height) != AMEDIA_OK || height == 0) {
    VE_LOG(3, "failed get height");
  } else if (AImage_getNumberOfPlanes(image, &planes) != AMEDIA_OK || planes != 3) {
    VE_LOG(3, "failed get num of planes");
  } else if (m_filterState.load() == kModeOn && !m_pEmojiSurface) {
    // The filter's pictures are the video: the camera's own would alternate
    // with them at the far end and in the preview.
    VE_LOG(4, "filter mode: camera picture not sent");
  } else {
    const bool emoji = m_pEmojiSurface != nullptr;
    // A picture for the emoji surface keeps time 0, because it is drawn and never becomes a frame
    // for the listener.
    if (!emoji) frameTime = TimeOfDayMs();
    ok = CopyPlanes(image, width, height, frameTime, !emoji);
    if (!ok) VE_LOG(3, "failed get data");
  }
  // Reached from every branch above. The reader has only three images, and one kept back on an
  // error would soon leave none to acquire. The pixels are already copied, so the slot is freed
  // before the slower processing.
  AImage_delete(image);
  if (ok && !copyCamBuffertoEmojiBuffer()) {
    // An emoji buffer without a surface: the application's pictures are the
    // video, and the camera picture is drawn nowhere.
    if (m_pEmojiBuffer) {
      VE_LOG(3, "emoji without surface: camera picture dropped");
    } else {
      processingNormal(0, frameTime);
    }
  }
  bufUnLock();
  VE_LOG(3, "Out %llu", static_cast<unsigned long long>(QOZGetTickCount()));
}

// True means that the picture belongs to the emoji surface and must not be sent, even when the
// renderer or buffer is absent and nothing was drawn. False leaves the decision to the caller.
bool CVideoCapture::copyCamBuffertoEmojiBuffer() {
  if (!m_pEmojiSurface) return false;
  if (m_pEmojiRender && m_pEmojiBuffer) {
    const unsigned int bytes =
        static_cast<unsigned int>(m_nPreviewWidth) * static_cast<unsigned int>(m_nPreviewHeight) * 3u / 2u;
    m_pEmojiRender->drawFrame(m_pEmojiBuffer, bytes);
  } else {
    VE_LOG(1, "camBuffer null");
  }
  return true;
}

int CVideoCapture::checkEmojiResolution(int width, int height) {
  if (width == m_nPreviewWidth && height == m_nPreviewHeight) return 0;
  VE_LOG(3, "Need to restart Emoji");
  // A size mismatch ends the diversion of camera pictures: without buffer and surface, CopyPlanes
  // writes to the camera buffer again and GetCameraImage can send the result. The caller drops the
  // mismatching picture.
  QOZMemFreeEx(m_pEmojiBuffer, __FILE__, __LINE__);
  m_pEmojiBuffer = nullptr;
  m_pEmojiSurface = nullptr;
  return 1;
}

// Unlike the emoji check, this one changes no state. The picture is dropped and the filter stays
// on.
int CVideoCapture::checkFilterResolution(int width, int height) {
  if (width == m_nPreviewWidth && height == m_nPreviewHeight) return 0;
  VE_LOG(3, "Need to restart filter");
  return 1;
}

void CVideoCapture::GetEmojiImage(AImageReader* reader) { GetRgbaImage(reader, FrameSource::kEmoji); }

void CVideoCapture::GetFilterImage(AImageReader* reader) { GetRgbaImage(reader, FrameSource::kFilter); }

// One RGBA picture of the application, converted into the camera buffer.
void CVideoCapture::GetRgbaImage(AImageReader* reader, FrameSource source) {
  if (!TakeBufferLockForFrame(source)) return;
  // The conversion writes straight into the camera buffer, which is null once FreeFrameBuffer has
  // run.
  if (!m_pCamBuffer) {
    VE_LOG(3, "Buffer is null");
    bufUnLock();
    return;
  }
  AImage* image = AcquireImage(reader);
  if (!image) {
    bufUnLock();
    return;
  }
  int32_t format = 0, width = 0, height = 0, planes = 0, rowStride = 0;
  uint8_t* data = nullptr;
  int length = 0;
  bool ok = false;
  long frameTime = 0;
  media_status_t status = AImage_getFormat(image, &format);
  if (status != AMEDIA_OK || format != AIMAGE_FORMAT_RGBA_8888) {
    VE_LOG(3, "invalid format ret: %d, format %d", status, format);
  } else if (AImage_getWidth(image, &width) != AMEDIA_OK || width == 0) {
    VE_LOG(3, "failed get width");
  } else if (AImage_getHeight(image, &height) != AMEDIA_OK || height == 0) {
    VE_LOG(3, "failed get height");
  } else if ((source == FrameSource::kEmoji ? checkEmojiResolution(width, height)
                                             : checkFilterResolution(width, height)) != 0) {
    VE_LOG(3, "mismatching resolution(%d x %d)", width, height);
  } else if (AImage_getPlaneRowStride(image, 0, &rowStride) != AMEDIA_OK || rowStride == 0) {
    VE_LOG(3, "failed get rowstride");
  } else if (AImage_getNumberOfPlanes(image, &planes) != AMEDIA_OK || planes != 1) {
    VE_LOG(3, "failed get num of planes %d", planes);
  } else if (AImage_getPlaneData(image, 0, &data, &length) != AMEDIA_OK || !data || length <= 0) {
    VE_LOG(3, "failed get rgba data");
  } else if (rowStride < width * 4 ||
             static_cast<int64_t>(rowStride) * (height - 1) + static_cast<int64_t>(width) * 4 > length) {
    // The rows must lie inside the plane the application handed over.
    VE_LOG(1, "rgba plane shorter than its picture");
  } else {
    frameTime = TimeOfDayMs();
    const long interval = GetImageInterval(frameTime);
    if (interval == -1) {
      VE_LOG(3, "In %d, %d, %d, %d, %ld", width, height, rowStride, length, frameTime);
    } else if (interval != 0) {
      VE_LOG(3, "In %d, %d, %d, %d, %ld, Real frame interval = %ld", width, height, rowStride, length, frameTime,
             interval);
    }
    PIXOP_IMG in, out;
    memset(&in, 0, sizeof in);
    memset(&out, 0, sizeof out);
    in.format = PIXOP_FMT_RGBA;
    in.width[0] = width;
    in.height[0] = in.rows[0] = height;
    // The input keeps its own stride, which may include padding, while the output rows are packed
    // at the picture width, as processingNormal expects.
    in.stride[0] = rowStride;
    in.plane[0] = data;
    out.format = PIXOP_FMT_NV12;
    out.width[0] = width;
    out.width[1] = out.width[2] = width / 2;
    out.height[0] = out.rows[0] = height;
    out.height[1] = out.rows[1] = out.height[2] = out.rows[2] = height / 2;
    out.stride[0] = out.stride[1] = out.stride[2] = width;
    out.plane[0] = m_pCamBuffer;
    out.plane[1] = m_pCamBuffer + static_cast<size_t>(width) * height;
    ok = pixop_csc(&in, &out) == PIXOP_OK;
    if (!ok) VE_LOG(1, "rgba conversion failed");
  }
  AImage_delete(image);
  // From here the picture is treated like one from the camera, including the turn for the encoder
  // and the preview.
  if (ok) processingNormal(0, frameTime);
  bufUnLock();
  VE_LOG(4, "Out");
}

// Needs the buffer lock held by the caller and a complete NV12 picture of preview size in the
// camera buffer. It returns without a frame when one of the three buffers is absent.
void CVideoCapture::processingNormal(unsigned long unused, long frameTime) {
  (void)unused;
  if (m_bInProcessing) {
    VE_LOG(3, "already processingNormal is running");
    return;
  }
  if (!m_pCamBuffer || !m_encFrame.pOwnerBuf || !m_renderFrame.pOwnerBuf) {
    VE_LOG(1, "[F#]raw data is NULL");
    return;
  }
  // Every return after this point must clear the flag again, or all later pictures would be
  // refused.
  m_bInProcessing = true;
  const int W = static_cast<int>(m_encFrame.width), H = static_cast<int>(m_encFrame.height);
  const int PW = m_nPreviewWidth, PH = m_nPreviewHeight;
  const bool front = m_nCameraType == 0, back = m_nCameraType == 1;
  const int orient1 = m_camOrient1.load();
  unsigned char* encoder = static_cast<unsigned char*>(m_encFrame.pOwnerBuf);
  m_encFrame.timestamp = frameTime;
  m_encFrame.type = static_cast<_eRawDataType>(7);
  m_renderFrame.timestamp = frameTime;
  m_renderFrame.type = static_cast<_eRawDataType>(7);
  m_renderFrame.width = static_cast<uint32_t>(W);
  m_renderFrame.height = static_cast<uint32_t>(H);
  if (m_fpOutputDump) fwrite(m_pCamBuffer, 1, static_cast<size_t>(PW) * PH * 3 / 2, m_fpOutputDump);
  const bool qcif = m_bLandscape && W == 176 && H == 144;
  if (qcif) {
    if (!m_qcifCropBuf) m_qcifCropBuf = static_cast<unsigned char*>(QOZMallocEx(59400, __FILE__, __FUNCTION__, __LINE__));
    if (!m_qcifCropBuf || !m_hQcifRsz) {
      m_bInProcessing = false;
      VE_LOG(1, "malloc for m_qcifCropBuf returned NULL as not enough memory, returning..");
      return;
    }
    // Rows are the device orientation 0 to 3, with a last row for other values. Columns are front
    // camera with differing sensors, front camera with equal sensors, and back camera. A front
    // camera with differing sensors at orientation 2 gets code 2, a quarter turn.
    static const int kQcifCode[5][3] = {{1, 2, 2}, {0, 3, 0}, {2, 1, 1}, {3, 0, 3}, {0, 0, 0}};
    const int row = orient1 >= 0 && orient1 <= 3 ? orient1 : 4;
    const int code = front ? kQcifCode[row][m_bOrientDiffer ? 0 : 1] : kQcifCode[row][2];
    // The encoder buffer first serves as scratch space for the whole turned picture, which fits
    // because it was allocated for the preview size.
    Rotate(m_pCamBuffer, encoder, PW, PH, code, static_cast<_eRawDataType>(7), static_cast<_eRawDataType>(7));
    const bool quarter = code == 1 || code == 2;
    // A quarter turn swaps the sides: a 320 x 240 preview is cropped as 240 x 320. The crop gets
    // its own buffer, so the resizer can then write its result over the turned picture.
    CropImage(m_qcifCropBuf, 220, 180, encoder, quarter ? PH : PW, quarter ? PW : PH);
    m_qcifSrcImg.plane[0] = m_qcifCropBuf;
    // The chroma starts after 220 * 180 = 39600 luma bytes in the source; in the result below it
    // starts after 176 * 144 = 25344.
    m_qcifSrcImg.plane[1] = m_qcifCropBuf + m_qcifSrcImg.stride[0] * m_qcifSrcImg.rows[0];
    m_qcifDstImg.plane[0] = encoder;
    m_qcifDstImg.plane[1] = encoder + m_qcifDstImg.stride[0] * m_qcifDstImg.rows[0];
    pixop_rsz_new(&m_qcifSrcImg, &m_qcifDstImg, m_qcifRszParam, m_hQcifRsz, m_hQcifRszAux);
    // The NV12 size of the result: 176 * 144 * 3 / 2.
    m_encFrame.size = 38016;
    // The pixels were already turned for the device orientation, so only the back camera flag is
    // passed on, without the orientation bits used in the other branch.
    m_encFrame.orientation = back ? KMR_CVO_BACK_CAMERA : 0;
    m_encFrame.pData = encoder;
  } else {
    // The encoder wants the preview's sides swapped, for example 480 x 640 from 640 x 480, so the
    // picture needs a quarter turn. Otherwise the camera buffer is used as it is, without a copy.
    if (W == PH && H == PW) {
      const int code = (front && m_bOrientDiffer) ? 1 : 2;
      Rotate(m_pCamBuffer, encoder, PW, PH, code, static_cast<_eRawDataType>(7), static_cast<_eRawDataType>(7));
      m_encFrame.pData = encoder;
    } else {
      m_encFrame.pData = m_pCamBuffer;
    }
    m_encFrame.size = static_cast<uint32_t>(W) * static_cast<uint32_t>(H) * 3u / 2u;
    m_encFrame.orientation = static_cast<uint8_t>((m_camOrient2.load() & 0xFF) + (back ? KMR_CVO_BACK_CAMERA : 0));
  }
  m_renderFrame.size = m_encFrame.size;
  if (front) {
    // Code 5 replaces code 4 when orientation 0 or 2 meets a wide frame, or 1 or 3 meets a tall
    // one. A 480 x 640 frame gets 5 at orientation 1 and 4 at orientation 0. The small wide frame
    // keeps 4 at orientation 0 and 2.
    int code = 4;
    if ((orient1 == 0 || orient1 == 2) && !qcif && W > H) code = 5;
    if ((orient1 == 1 || orient1 == 3) && W < H) code = 5;
    unsigned char* preview = static_cast<unsigned char*>(m_renderFrame.pOwnerBuf);
    Rotate(m_encFrame.pData, preview, W, H, code, static_cast<_eRawDataType>(7), static_cast<_eRawDataType>(7));
    m_renderFrame.pData = preview;
  } else {
    // No copy is made here: preview and encoder frame share their pixels, so a change made through
    // one shows in the other.
    m_renderFrame.pData = m_encFrame.pData;
  }
  if (m_fpEncoderDump) fwrite(m_encFrame.pData, 1, m_encFrame.size, m_fpEncoderDump);
  if (m_fpRenderDump) fwrite(m_renderFrame.pData, 1, m_renderFrame.size, m_fpRenderDump);
  if (m_pCaptureListener) {
    // The encoder frame goes first, marked 0 and 1, then the preview frame, marked 1 and 0. Both
    // calls run on the reader's thread with the buffer lock held, and the next picture reuses the
    // memory behind both frames.
    m_pCaptureListener->CallBackCapture(&m_encFrame, 0, 1);
    m_pCaptureListener->CallBackCapture(&m_renderFrame, 1, 0);
  }
  m_bInProcessing = false;
}

}  // namespace android
