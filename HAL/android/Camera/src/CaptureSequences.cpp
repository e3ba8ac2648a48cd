// Start and stop of the camera on the control thread, and their building
// blocks: frame buffers with the QCIF resizer, the camera reader, and the
// camera session through the NDK camera wrapper.
#include <cstring>

#include "Utility.h"
#include "VideoCapture.h"
#include "qoz/QozLog.h"

namespace android {

namespace {

// Starts and stops the camera session and owns the memory its pictures pass through. A start moves
// the state from idle to starting, allocates the frame buffers, creates the reader, opens the
// session on the reader's window and ends in running. A stop goes the other way: session first,
// then reader, then buffers. Both hold the buffer lock while they work, and the frame callbacks
// watch the camera state to know whether waiting for that lock still makes sense. A failed start
// releases what it had built and returns to idle.
constexpr uint64_t kDeviceCloseWaitMs = 10000;

// Parameter string of the camera for a frame rate, null for none.
const char* VtModeFor(int fps, int board) {
  // Board 100 gets the bare vtmode setting, the other boards get the same number behind an extra
  // switch. At 15 fps both carry vtmode=2. A rate outside the list returns null, and the caller
  // then sets no parameter.
  const bool own = board == 100;
  switch (fps) {
    case 7:
      return own ? "vtmode=1;" : "ridozevuzozo=true;vtmode=1;";
    case 15:
      return own ? "vtmode=2;" : "ridozevuzozo=true;vtmode=2;";
    case 20:
      return own ? "vtmode=5;" : "ridozevuzozo=true;vtmode=5;";
    case 24:
    case 30:
      return own ? "vtmode=4;" : "ridozevuzozo=true;vtmode=4;";
    default:
      return nullptr;
  }
}

int VtModeNumber(int fps) {
  switch (fps) {
    case 7:
      return 1;
    case 15:
      return 2;
    case 20:
      return 5;
    default:
      return 4;
  }
}

// Describes an NV12 picture without attaching memory: the planes stay null until the caller sets
// them. The chroma stride equals the full width because U and V share a row: for 176 x 144, 88
// pairs take 176 bytes.
void SetNv12Descriptor(PIXOP_IMG& img, int w, int h) {
  memset(&img, 0, sizeof img);
  img.width[0] = w;
  img.width[1] = w / 2;
  img.width[2] = w / 2;
  img.height[0] = img.rows[0] = h;
  img.height[1] = img.rows[1] = h / 2;
  img.height[2] = img.rows[2] = h / 2;
  img.stride[0] = img.stride[1] = img.stride[2] = w;
  img.format = 6;
}

}  // namespace

int CVideoCapture::startCapture_in() {
  VE_LOG(3, "In CVideoCapture::startCapture(%d)", m_deviceStatus.load());
  if (!m_bOrientDiffer) VE_LOG(1, "front and rear are same");
  bufLock();
  const int state = m_camState.load();
  // A start in a state other than idle is ignored and still returns 0, so 0 does not prove that
  // this call opened the camera.
  if (state != KMR_CAM_STATE_IDLE) {
    bufUnLock();
    VE_LOG(1, "[F#] camera State [%d].", state);
    return 0;
  }
  m_camState.store(KMR_CAM_STATE_STARTING);
  m_nCameraType = m_pNdkCamera->GetCamMimeType(m_camParam.devName);
  bool ok = true;
  if (m_nCameraType == -1) {
    bufUnLock();
    VE_LOG_HOOK("[F#]Camera[%d] is invalid !!!", m_nCameraType.load());
    ok = false;
  } else {
    VE_LOG(1, "Camera(ID: %d) open start", m_nCameraType.load());
    VE_LOG(1, "Frame WH(%d:%d), Preview WH(%d:%d)", m_encFrame.width, m_encFrame.height, m_nPreviewWidth,
           m_nPreviewHeight);
    ok = AllocFrameBuffer() && CreateImageReader();
    if (ok) {
      ReopenCameraDump();
      if (startCapture_in_lock() != 0) {
        VE_LOG(1, "[E#] startCapture_in_lock() Failed");
        ok = false;
      }
    }
    // Both failing branches leave here without the lock, because the cleanup below takes it
    // itself. On success it stays held until the running state is stored.
    if (!ok) bufUnLock();
  }
  if (!ok) {
    VE_LOG_HOOK("Release after start FAIL");
    // The cleanup works however far the start got, since each release skips what is already null.
    bufLock();
    DeleteImageReader();
    FreeFrameBuffer();
    DeInitCameraDump();
    m_camState.store(KMR_CAM_STATE_IDLE);
    bufUnLock();
    VE_LOG_HOOK("[F#]Start End.. FAIL");
    return 1;
  }
  m_camState.store(KMR_CAM_STATE_RUNNING);
  bufUnLock();
  VE_LOG(3, "Start End..OK");
  return 0;
}

// Runs with the buffer lock held and the reader window made. The steps depend on each other and
// are chained through ok, so the first failure skips the rest and leads to one release block.
// Returns 0 on success and 1 on failure.
int CVideoCapture::startCapture_in_lock() {
  SetImageListener(&m_cameraListener);
  NdkCamera& cam = *m_pNdkCamera;
  bool ok = cam.OpenCamera(cam.GetCamDevID(m_camParam.devName)) && cam.CreateOutputSession(m_pImageWindow) &&
            cam.CreateOutputContainer() && cam.AddOutputContainer();
  if (ok && !isBrisor()) {
    if (const char* params = VtModeFor(m_camParam.fps, m_nBoardCode)) {
      VE_LOG(3, "(%d) set vtmode %d", m_nBoardCode, VtModeNumber(m_camParam.fps));
      cam.SetParamters(params);
    } else {
      VE_LOG(3, "(%d) disable vtmode", m_nBoardCode);
    }
  }
  ok = ok && cam.CreateCaptureRequest();
  if (ok) VE_LOG(3, "request camera");
  ok = ok && cam.CreateCaptureSession();
  if (ok) VE_LOG(3, "start camera");
  ok = ok && cam.SetFps(m_camParam.fps);
  if (ok) {
    VE_LOG(3, "set fps %d", m_camParam.fps);
    // No earlier effect is held over into a new session; CopyPlanes uses this count to delay a
    // solarize change.
    m_nEffectHoldCount = 0;
    ok = cam.SetEffect(m_nEffect);
  }
  if (ok) {
    VE_LOG(3, "set effect %d", m_nEffect);
    const unsigned char af = (m_nCameraType == 0 && !isSupportedContPictureAF()) ? 103 : 4;
    ok = cam.SetAFmode(af) && cam.CreateTargetParamter(m_pImageWindow) && cam.StartCamera();
  }
  if (!ok) {
    VE_LOG_HOOK("[F#]Release after startcapture FAIL");
    cam.ReleaseResource();
    cam.CloseCamera();
    DeleteImageReader();
    VE_LOG(3, "clean Camera resource");
    return 1;
  }
  // Zero marks that no frame has come yet, so GetImageInterval does not measure the pause between
  // two sessions as a frame gap.
  m_lastFrameTime = 0;
  // From here GetImageReader and ReleaseImageReader refuse to touch the reader, until
  // stopCapture_in_lock clears the flag.
  m_bSessionOpen = true;
  return 0;
}

int CVideoCapture::stopCapture_in() {
  VE_LOG(3, "Stop Entry.(%d)", m_deviceStatus.load());
  if (!LockIfRunning()) return 0;
  // Set before the listener is detached: a frame callback waiting for the lock sees that the
  // camera is no longer running and gives up, instead of holding up the stop.
  m_camState.store(KMR_CAM_STATE_STOPPING);
  stopCapture_in_lock();
  DeleteImageReader();
  FreeFrameBuffer();
  VE_LOG(3, "status ok(%d)", m_deviceStatus.load());
  m_camState.store(KMR_CAM_STATE_IDLE);
  bufUnLock();
  VE_LOG(1, "END");
  return 0;
}

int CVideoCapture::stopCapture_in_lock() {
  // Pictures are cut off before the camera is taken down. The caller deletes the reader only
  // afterwards, because its window is the session's output.
  SetImageListener(nullptr);
  m_bSessionOpen = false;
  VE_LOG(3, "Release resource");
  m_pNdkCamera->StopCamera();
  m_pNdkCamera->ReleaseResource();
  m_pNdkCamera->CloseCamera();
  VE_LOG(3, "Release resource ok");
  WaitDeviceClosed();
  return 0;
}

// On true the caller owns the buffer lock and must release it; on false it is already released.
bool CVideoCapture::LockIfRunning() {
  bufLock();
  const int state = m_camState.load();
  if (state == KMR_CAM_STATE_RUNNING) return true;
  bufUnLock();
  VE_LOG_HOOK("[F#] camera State [%d].", state);
  return false;
}

// Polls every 10 ms while the device still reports active, for at most 10 seconds, with the
// caller's buffer lock held. A timeout is not reported and the stop simply goes on.
void CVideoCapture::WaitDeviceClosed() {
  const uint64_t start = QOZGetTickCount();
  while (m_deviceStatus.load() == KMR_CAM_DEVICE_ACTIVE && QOZGetTickCount() - start < kDeviceCloseWaitMs) {
    QOZSleep(10);
  }
}

bool CVideoCapture::AllocFrameBuffer() {
  // NV12 needs one and a half bytes per pixel: 640 x 480 gives 460800. The encoder, camera and
  // preview buffers all get this size.
  const uint32_t bytes = static_cast<uint32_t>(m_nPreviewWidth) * static_cast<uint32_t>(m_nPreviewHeight) * 3u / 2u;
  QOZMemFreeEx(m_encFrame.pOwnerBuf, __FILE__, __LINE__);
  m_encFrame.pOwnerBuf = QOZMallocEx(bytes, __FILE__, __FUNCTION__, __LINE__);
  // Only the data pointer and size are reset; width and height hold the configured encoder size,
  // which processingNormal still needs.
  m_encFrame.pData = nullptr;
  m_encFrame.size = 0;
  if (!m_encFrame.pOwnerBuf) {
    VE_LOG(1, "[F#]unable to alloc FrameBuffer");
    return false;
  }
  QOZMemFreeEx(m_pCamBuffer, __FILE__, __LINE__);
  m_pCamBuffer = static_cast<unsigned char*>(QOZMallocEx(bytes, __FILE__, __FUNCTION__, __LINE__));
  if (!m_pCamBuffer) {
    VE_LOG(1, "[F#]unable to alloc CamBuffer");
    return false;
  }
  QOZMemFreeEx(m_renderFrame.pOwnerBuf, __FILE__, __LINE__);
  // Clearing the whole record also clears pData, by which captureImage sees that no preview frame
  // has arrived yet.
  memset(&m_renderFrame, 0, sizeof m_renderFrame);
  m_renderFrame.pOwnerBuf = QOZMallocEx(bytes, __FILE__, __FUNCTION__, __LINE__);
  if (!m_renderFrame.pOwnerBuf) {
    VE_LOG(1, "[F#]unable to alloc RenderBuffer");
    return false;
  }
  if (m_bLandscape && m_camParam.width == 176 && m_camParam.height == 144) {
    VE_LOG(3, "pixop_init");
    SetNv12Descriptor(m_qcifSrcImg, 220, 180);
    SetNv12Descriptor(m_qcifDstImg, 176, 144);
    // The resizer checks its input picture when it is prepared, so the crop
    // buffer it reads from is made here rather than on the first frame.
    if (!m_qcifCropBuf) m_qcifCropBuf = static_cast<unsigned char*>(QOZMallocEx(59400, __FILE__, __FUNCTION__, __LINE__));
    if (!m_qcifCropBuf) {
      VE_LOG(1, "malloc for m_qcifCropBuf returned NULL as not enough memory, returning..");
      return false;
    }
    m_qcifSrcImg.plane[0] = m_qcifCropBuf;
    m_qcifSrcImg.plane[1] = m_qcifCropBuf + 220 * 180;
    // A resizer that cannot be set up would fail on every frame: the start
    // fails instead.
    if (pixop_rsz_new_init(&m_qcifSrcImg, m_qcifRszParam, &m_hQcifRsz, &m_hQcifRszAux, 0) != 0 || !m_hQcifRsz) {
      VE_LOG(1, "[F#]pixop_rsz_new_init failed");
      return false;
    }
  }
  return true;
}

void CVideoCapture::FreeFrameBuffer() {
  if (m_hQcifRsz || m_hQcifRszAux) {
    VE_LOG(3, "pixop_deinit");
    // The resizer goes before the crop buffer, because its source descriptor still points into
    // that buffer.
    pixop_rsz_new_deinit(&m_qcifSrcImg, m_qcifRszParam, m_hQcifRsz, m_hQcifRszAux);
    m_hQcifRsz = nullptr;
    m_hQcifRszAux = nullptr;
  }
  if (m_encFrame.pOwnerBuf) {
    QOZMemFreeEx(m_encFrame.pOwnerBuf, __FILE__, __LINE__);
    m_encFrame.pOwnerBuf = nullptr;
    m_encFrame.pData = nullptr;
    m_encFrame.size = 0;
  }
  QOZMemFreeEx(m_qcifCropBuf, __FILE__, __LINE__);
  m_qcifCropBuf = nullptr;
  if (m_renderFrame.pOwnerBuf) {
    QOZMemFreeEx(m_renderFrame.pOwnerBuf, __FILE__, __LINE__);
    // The preview's pData may point into the encoder or camera buffer, so it must not outlive
    // them.
    memset(&m_renderFrame, 0, sizeof m_renderFrame);
  }
  QOZMemFreeEx(m_pCamBuffer, __FILE__, __LINE__);
  m_pCamBuffer = nullptr;
}

bool CVideoCapture::CreateImageReader() {
  if (m_pImageReader) DeleteImageReader();  // a reader without window is not left behind
  media_status_t status = AImageReader_new(m_nPreviewWidth, m_nPreviewHeight, AIMAGE_FORMAT_YUV_420_888, 3,
                                           &m_pImageReader);
  if (status != AMEDIA_OK) VE_LOG(3, "new reader error: %d", status);
  status = AImageReader_getWindow(m_pImageReader, &m_pImageWindow);
  if (status != AMEDIA_OK) {
    VE_LOG(1, "[E#] get window error: %d", status);
    return false;
  }
  // Set as soon as a window exists, so an external source without a camera session also counts as
  // running for the emoji, filter and frame code.
  m_camState.store(KMR_CAM_STATE_RUNNING);
  return true;
}

void CVideoCapture::DeleteImageReader() {
  if (m_pImageReader) {
    AImageReader_delete(m_pImageReader);
    m_pImageReader = nullptr;
    // The window belongs to the reader and dies with it, so both pointers are cleared together.
    m_pImageWindow = nullptr;
    VE_LOG(4, "deleteReader");
  }
  m_camState.store(KMR_CAM_STATE_IDLE);
}

// A null listener detaches the current one, which callers do before deleting a working reader. A
// failure is only logged.
void CVideoCapture::SetImageListener(AImageReader_ImageListener* listener) {
  media_status_t status = AImageReader_setImageListener(m_pImageReader, listener);
  if (status != AMEDIA_OK) VE_LOG(3, "set listener(%p): %d", static_cast<void*>(listener), status);
}

}  // namespace android
