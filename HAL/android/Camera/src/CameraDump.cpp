// Raw dumps of the camera pictures, the encoder frames and the preview
// frames, and the preview snapshot: the latest preview frame turned upright
// and written as a JPEG file, its outcome reported as an event.
#include <sys/statvfs.h>

#include <cstring>
#include <ctime>
#include <string>

#include "ImageUtils.h"
#include "JpegUtils.h"
#include "Utility.h"
#include "VideoCapture.h"
#include "qoz/QozLog.h"

namespace android {

namespace {

constexpr unsigned long long kSnapshotMinFreeBytes = 5000000;
constexpr int kNoSpace = 1;
constexpr int kNoFrame = 2;

// Free bytes for unprivileged users where path's directory lies; 0 when it
// cannot be asked.
unsigned long long FreeBytesFor(const char* path) {
  // The file's path is mapped first ("/sdcard/x.jpg" maps, "/sdcard" alone
  // would not), then cut at its last slash.
  char mapped[1024];
  if (QOZMapPath(path, mapped, sizeof mapped) != 0) return 0;
  std::string directory(mapped);
  const size_t slash = directory.rfind('/');
  if (slash != std::string::npos) directory.resize(slash);
  struct statvfs fs;
  memset(&fs, 0, sizeof fs);
  if (statvfs(directory.c_str(), &fs) != 0) return 0;
  // The available-block count is in units of the fragment size.
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
}

// Rotation code that turns a preview frame upright for a device
// orientation, and whether it is a quarter turn.
int SnapshotCode(int orient1, bool landscapeShape) {
  switch (orient1) {
    case 0:
      return landscapeShape ? 2 : 0;
    case 1:
      return landscapeShape ? 0 : 1;
    case 2:
      return landscapeShape ? 1 : 3;
    case 3:
      return landscapeShape ? 3 : 2;
    default:
      return 1;
  }
}

FILE* OpenDump(const char* dir, const struct tm& t, const char* kind, int w, int h) {
  char name[256];
  snprintf(name, sizeof name, "%s%02d%02d%02d_Camera_%s_%dx%d.yuv", dir, t.tm_hour, t.tm_min, t.tm_sec, kind, w, h);
  return QOZFileOpen(name, "wb+");
}

}  // namespace

void CVideoCapture::InitCameraDump() {
  const time_t now = time(nullptr);
  struct tm local;
  memset(&local, 0, sizeof local);
  localtime_r(&now, &local);
  DeInitCameraDump();
  char dir[KMR_DUMP_PATH_MIN + 8];
  MakeDynamicDumpDirectory(dir, sizeof dir);
  const int w = static_cast<int>(m_encFrame.width), h = static_cast<int>(m_encFrame.height);
  m_fpOutputDump = OpenDump(dir, local, "Output", m_nPreviewWidth, m_nPreviewHeight);
  m_fpEncoderDump = OpenDump(dir, local, "Encoder", w, h);
  m_fpRenderDump = OpenDump(dir, local, "Render", w, h);
  if (!m_fpOutputDump || !m_fpEncoderDump || !m_fpRenderDump) VE_LOG(1, "Camera_OutputDump file open failed");
}

void CVideoCapture::DeInitCameraDump() {
  for (FILE** fp : {&m_fpOutputDump, &m_fpEncoderDump, &m_fpRenderDump}) {
    if (*fp) fclose(*fp);
    *fp = nullptr;
  }
}

void CVideoCapture::ReopenCameraDump() {
  DeInitCameraDump();
  if (GetDumpPropertyValue() & KMR_DUMP_CAPTURE) InitCameraDump();
}

int CVideoCapture::captureImage(const char* path) {
  if (!path || !*path) {
    VE_LOG(1, "[F#]Failed to Capture Image: Preview");
    RaiseEvent(KMR_EVT_PREVIEW_SNAPSHOT_FAIL, kNoFrame);
    return 1;
  }
  const unsigned long long freeBytes = FreeBytesFor(path);
  if (freeBytes < kSnapshotMinFreeBytes) {
    VE_LOG(1, "[F#]Failed to Capture Image due to insufficent memory %ld: Preview", static_cast<long>(freeBytes));
    RaiseEvent(KMR_EVT_PREVIEW_SNAPSHOT_FAIL, kNoSpace);
    return 1;
  }
  // The frame is tested and turned under one hold of the buffer lock, so
  // that a stop cannot free it in between.
  bufLock();
  const int W = static_cast<int>(m_renderFrame.width), H = static_cast<int>(m_renderFrame.height);
  const bool present = m_renderFrame.pOwnerBuf && m_renderFrame.pData && W > 0 && H > 0;
  const size_t pixels = present ? static_cast<size_t>(W) * static_cast<size_t>(H) : 0;
  unsigned char* rgb =
      present ? static_cast<unsigned char*>(QOZMallocEx(pixels * 3, __FILE__, __FUNCTION__, __LINE__)) : nullptr;
  unsigned char* work =
      rgb ? static_cast<unsigned char*>(QOZMallocEx(pixels * 3 / 2, __FILE__, __FUNCTION__, __LINE__)) : nullptr;
  if (!work) {
    bufUnLock();
    QOZMemFreeEx(rgb, __FILE__, __LINE__);
    VE_LOG(1, "[F#]Failed to Capture Image: Preview");
    RaiseEvent(KMR_EVT_PREVIEW_SNAPSHOT_FAIL, kNoFrame);
    return 1;
  }
  const bool qcif = m_bLandscape && W == 176 && H == 144;
  const int code = qcif ? 0 : SnapshotCode(m_camOrient1.load(), W > H);
  const bool quarter = code == 1 || code == 2;
  const int OW = quarter ? H : W, OH = quarter ? W : H;
  const _eRawDataType type = m_renderFrame.type;
  Rotate(m_renderFrame.pData, work, W, H, code, static_cast<_eRawDataType>(7), static_cast<_eRawDataType>(7));
  bufUnLock();
  ConvertToRGB(type, work, rgb, OW, OH, OW, false);
  const int written = compressToJPEG(rgb, OW, OH, path);
  QOZMemFreeEx(work, __FILE__, __LINE__);
  QOZMemFreeEx(rgb, __FILE__, __LINE__);
  if (written != 1) {
    // Nothing is left at path: not reported as written.
    VE_LOG(1, "[F#]Failed to Capture Image: Preview");
    RaiseEvent(KMR_EVT_PREVIEW_SNAPSHOT_FAIL, kNoFrame);
    return 1;
  }
  VE_LOG(1, "Success to Capture Image: Preview");
  RaiseEvent(KMR_EVT_PREVIEW_SNAPSHOT_DONE, -1);
  return 0;
}

}  // namespace android
