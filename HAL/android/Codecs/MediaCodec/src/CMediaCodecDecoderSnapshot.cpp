// CMediaCodecDecoder: the far-end snapshot (the latest decoded picture,
// turned upright by its CVO, as a JPEG file) and the doubling of half-size
// far-end video by the AI up-scaler or a plain resize.
#include <sys/statvfs.h>

#include <string>

#include "CMediaCodecDecoder.h"
#include "ImageUtils.h"
#include "JpegUtils.h"
#include "Utility.h"
#include "media/MediaCodecConstants.h"
#include "qoz/QozLog.h"

namespace {

constexpr long kSnapshotMinFreeBytes = 5000000;

// Free bytes of the file system that holds path's directory; 0 when it
// cannot be asked.
long FreeBytesFor(const char* path) {
  std::string directory(path);
  const size_t slash = directory.rfind('/');
  if (slash != std::string::npos) directory.resize(slash);
  char mapped[512];
  if (QOZMapPath(directory.c_str(), mapped, sizeof(mapped)) != 0) return 0;
  struct statvfs fs {};
  if (statvfs(mapped, &fs) != 0) return 0;
  const unsigned long long bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  return bytes > 0x7FFFFFFFull ? 0x7FFFFFFFL : static_cast<long>(bytes);
}

// Rotation code that turns a picture received with this CVO upright.
int UprightCode(uint32_t cvo) {
  switch (cvo) {
    case 1: return 2;
    case 3: return 1;
    case 2: return 3;
    default: return 0;
  }
}

}  // namespace

void CMediaCodecDecoder::DecideScaleUp(unsigned int* width, unsigned int* height) {
  if (!mAllowVireoUp) return;
  const unsigned int W = *width, H = *height;
  if (mnInputImageWidth == 2 * W && mnInputImageHeight == 2 * H) {
    m_bApplyScaleUp = true;
    *width = mnInputImageWidth;
    *height = mnInputImageHeight;
  } else if (W == 240 && H == 320 && IsAIScalerForQvgaEnabled()) {
    m_bApplyScaleUp = true;
    *width = 480;
    *height = 640;
  }
}

void CMediaCodecDecoder::ProcessVireoUp(int hw, int hh) {
  const int w = static_cast<int>(mnInputImageWidth), h = static_cast<int>(mnInputImageHeight);
  // The AI up-scaler reads NV12 only: planar pictures take the plain resize.
  const bool planar = mColorFormat == android::COLOR_FormatYUV420Planar;
  if (mAllowVireoUp && !planar && mVireoUp.Init(hw, hh)) {
    VOU_IMGB in, out;
    SetVouImgbNV12(&in, mBufferHalf.get(), hw, hh);
    SetVouImgbNV12(&out, mBuffer.get(), w, h);
    const uint64_t t = QOZGetTickCount();
    const int result = mVireoUp.Process(&in, &out);
    if (result == 0) {
      VE_LOG(4, "proc w=%d, h=%d, time=%lu", mOutputWidth, mOutputHeight,
             static_cast<unsigned long>(QOZGetTickCount() - t));
    } else {
      VE_LOG(1, "[F#] VireoUP Error while processing (%d)", result);
    }
    return;
  }
  VE_LOG(1, "VireoUP Init Error or Vireo not allowed, doing algorithmic scale up : %d", mAllowVireoUp);
  if (planar) {
    Resize420(mBufferHalf.get(), hw, hh, mBuffer.get(), w, h);
  } else {
    Resize(mBufferHalf.get(), hw, hh, mBuffer.get(), w, h, KMR_RAW_NV12);
  }
}

void CMediaCodecDecoder::SetAllowVireoUp(bool allow) {
  VE_LOG(1, "bAllow=%d", allow ? 1 : 0);
  std::lock_guard<std::mutex> lock(mMutex);
  mAllowVireoUp = allow;
  if (!mRunning) return;
  unsigned int W = mnInputImageWidth, H = mnInputImageHeight;
  if (!allow && m_bApplyScaleUp) {
    W = mFormatWidth;
    H = mFormatHeight;
    m_bApplyScaleUp = false;
  } else if (allow && !m_bApplyScaleUp && mFormatWidth == 240 && mFormatHeight == 320 &&
             IsAIScalerForQvgaEnabled()) {
    W = 480;
    H = 640;
    m_bApplyScaleUp = true;
  }
  if (W != mnInputImageWidth && H != mnInputImageHeight) SetResolutionAndBuffers(W, H);
}

void CMediaCodecDecoder::CaptureImage(const char* path) {
  VE_LOG(3, "MediaCodecDecoder::CaptureImage");
  const bool reporting = mEventCallback != nullptr;
  const long freeBytes = path ? FreeBytesFor(path) : 0;
  if (freeBytes < kSnapshotMinFreeBytes) {
    if (reporting) {
      VE_LOG(1, "[F#]Fail to Capture Image due to insufficent memory %ld: display", freeBytes);
      RaiseEvent(KMR_EVT_REMOTE_SNAPSHOT_FAIL, 1, -1);
    }
    return;
  }
  // The picture is taken under the decoder lock, so that the output thread
  // cannot overwrite or re-make the frame buffer meanwhile; the colour
  // conversion and the file write are not, so that drawing goes on.
  QozPicture rgb, yuv;
  int ow = 0, oh = 0;
  _eRawDataType type = KMR_RAW_NV12;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Before the first decoded picture the frame buffer holds no picture:
    // writing it would hand the client whatever the heap held.
    if (mInitialised && mFrameReady && mBuffer) {
      const int w = static_cast<int>(mnInputImageWidth), h = static_cast<int>(mnInputImageHeight);
      rgb.reset(static_cast<uint8_t*>(
          QOZMallocEx(static_cast<size_t>(w) * h * 3, __FILE__, __FUNCTION__, __LINE__)));
      yuv.reset(static_cast<uint8_t*>(QOZMallocEx(mFrameSize, __FILE__, __FUNCTION__, __LINE__)));
      if (rgb && yuv) {
        VE_LOG(3, "MediaCodecDecoder:: cvo %d (%d/%d)", mLastCVO, w, h);
        const int code = UprightCode(mLastCVO);
        const bool turned = mLastCVO == 1 || mLastCVO == 3;
        ow = turned ? h : w;
        oh = turned ? w : h;
        if (mColorFormat == android::COLOR_FormatYUV420Planar) {
          Rotate420(mBuffer.get(), yuv.get(), w, h, code);
          type = KMR_RAW_I420;
        } else {
          Rotate(mBuffer.get(), yuv.get(), w, h, code, KMR_RAW_NV12, KMR_RAW_NV12);
        }
      }
    }
  }
  const bool written = ow > 0 && ConvertToRGB(type, yuv.get(), rgb.get(), ow, oh, ow, false) == 0 &&
                       compressToJPEG(rgb.get(), ow, oh, path) == 1;
  if (reporting) {
    if (written) {
      VE_LOG(1, "Success to capture image : display");
      RaiseEvent(KMR_EVT_REMOTE_SNAPSHOT_DONE, -1, -1);
    } else {
      VE_LOG(1, "[F#]Fail to capture image : display");
      RaiseEvent(KMR_EVT_REMOTE_SNAPSHOT_FAIL, 2, -1);
    }
  }
  VE_LOG(3, "MediaCodecDecoder::CaptureImage End");
}
