// Changes of a running camera: switching between the front and the back
// camera, camera effects, a new requested size for the same picture, and a
// restart at a new size and frame rate. The operations that touch the
// device run on the control thread.
#include <cstring>

#include "Utility.h"
#include "VideoCapture.h"
#include "qoz/QozLog.h"

namespace android {

namespace {

constexpr uint32_t kSwitchWaitMs = 5000;
constexpr uint32_t kEffectWaitMs = 3000;
constexpr int kSoftwareSolarize = 3;
constexpr int kEffectHoldFrames = 7;

void SetDeviceName(_stCamParameters& param, const char* name) {
  memset(param.devName, 0, sizeof param.devName);
  snprintf(param.devName, sizeof param.devName, "%s", name);
}

}  // namespace

int CVideoCapture::switchCamera() {
  const int state = m_camState.load();
  if (state == KMR_CAM_STATE_STARTING || state == KMR_CAM_STATE_STOPPING) {
    VE_LOG_HOOK("[F#]Thread Working... ");
    return 1;
  }
  if (state == KMR_CAM_STATE_NONE || m_hWakeEvent == QOZ_INVALID_HANDLE || !m_bThreadJoinable) return 1;
  const int before = m_nCameraType;
  if (WaitDone(m_hSwitchEvent, KMR_CAM_MSG_SWITCH, kSwitchWaitMs) != 0) {
    VE_LOG_HOOK("[F#] Time out");
    setAndPushEventToQueue(KMR_CAM_MSG_ERROR, 0, 0, 0, 0);
    return 1;
  }
  if (m_camState.load() != KMR_CAM_STATE_RUNNING) {
    VE_LOG_HOOK("[F#] Switch Failed");
    return 1;
  }
  if (m_nCameraType == before) {
    VE_LOG_HOOK("[F#] Switch failed. cam_id(%d) is not changed.", m_nCameraType.load());
    return 1;
  }
  return 0;
}

int CVideoCapture::switchCamera_in() {
  if (getCameraCount() < 2) {
    VE_LOG_HOOK("[F#]Can't switch camera. check the number of camera.");
    return 1;
  }
  VE_LOG(3, "switch, device status %d", m_deviceStatus.load());
  if (!LockIfRunning()) return 0;
  m_camState.store(KMR_CAM_STATE_STOPPING);
  stopCapture_in_lock();
  const int previousType = m_nCameraType;
  char previousName[sizeof m_camParam.devName];
  memcpy(previousName, m_camParam.devName, sizeof previousName);
  if (m_nCameraType == 1) {
    m_nCameraType = 0;
    SetDeviceName(m_camParam, "cam_front");
  } else {
    m_nCameraType = 1;
    SetDeviceName(m_camParam, "cam_back");
  }
  VE_LOG(1, "camera %d -> %d", previousType, m_nCameraType.load());
  if (!m_bOrientDiffer) VE_LOG(1, "front and rear are same");
  m_camState.store(KMR_CAM_STATE_STARTING);
  m_encFrame.size = 0;
  m_renderFrame.size = 0;
  if (startCapture_in_lock() != 0) {
    // The camera that failed is not kept as the one to use: a later start
    // opens the camera that ran before.
    m_nCameraType = previousType;
    memcpy(m_camParam.devName, previousName, sizeof previousName);
    return IdleAfterFailedStart();
  }
  m_camState.store(KMR_CAM_STATE_RUNNING);
  bufUnLock();
  return 0;
}

// With the buffer lock held: no buffers, idle, the lock released; 1.
int CVideoCapture::IdleAfterFailedStart() {
  FreeFrameBuffer();
  m_camState.store(KMR_CAM_STATE_IDLE);
  bufUnLock();
  VE_LOG(1, "Start End.. FAIL");
  return 1;
}

int CVideoCapture::setCameraEffect(int effect) {
  const int state = m_camState.load();
  if (state == KMR_CAM_STATE_NONE || state == KMR_CAM_STATE_IDLE) {
    bufLock();
    m_nEffect = effect;
    bufUnLock();
    VE_LOG(1, "effect %d stored for the next start", effect);
    return 0;
  }
  if (state == KMR_CAM_STATE_STARTING || state == KMR_CAM_STATE_STOPPING) {
    VE_LOG(1, "Thread Working... [%d]", state);
    return 0;
  }
  if (WaitDone(m_hEffectEvent, KMR_CAM_MSG_SET_EFFECT, kEffectWaitMs, effect) != 0) {
    VE_LOG(1, "[F#]Time out");
    return 1;
  }
  bufLock();
  const bool applied = m_nEffect == effect;
  bufUnLock();
  if (applied) return 0;
  VE_LOG(1, "[F#]setCameraEffect Failed");
  return 1;
}

int CVideoCapture::setCameraEffect_in(int effect) {
  if (!m_pNdkCamera->SetEffect(effect)) return 1;
  if (!m_pNdkCamera->StartCamera()) return 1;
  bufLock();
  const bool softwareChange = effect != m_nEffect && (effect == kSoftwareSolarize || m_nEffect == kSoftwareSolarize);
  m_nEffectHoldCount = softwareChange ? kEffectHoldFrames : 0;
  m_nEffect = effect;
  bufUnLock();
  return 0;
}

int CVideoCapture::changeResolution(unsigned int width, unsigned int height) {
  VE_LOG(1, "Resolution is changed %d, %d", width, height);
  bufLock();
  const bool wasRunning = m_camState.load() == KMR_CAM_STATE_RUNNING;
  const bool landscape = isSurfaceLandscapeForPortraitPosition();
  const bool qcif = width == 176 && height == 144 && landscape;
  const int previewWidth = qcif ? 320 : static_cast<int>(width > height ? width : height);
  const int previewHeight = qcif ? 240 : static_cast<int>(width > height ? height : width);
  if (wasRunning && (previewWidth != m_nPreviewWidth || previewHeight != m_nPreviewHeight)) {
    // QCIF on a landscape surface comes from another camera size: the
    // running reader would refuse every picture, so the camera restarts.
    const int fps = m_camParam.fps;
    bufUnLock();
    VE_LOG(1, "preview %dx%d -> %dx%d: restart", m_nPreviewWidth, m_nPreviewHeight, previewWidth, previewHeight);
    return changeCamConfiguration(width, height, static_cast<unsigned int>(fps));
  }
  if (wasRunning) m_camState.store(KMR_CAM_STATE_RESTARTING);
  m_bLandscape = landscape;
  m_camParam.width = static_cast<int>(width);
  m_camParam.height = static_cast<int>(height);
  SetPreviewSize(static_cast<int>(width), static_cast<int>(height));
  if (wasRunning) m_camState.store(KMR_CAM_STATE_RUNNING);
  bufUnLock();
  return 0;
}

int CVideoCapture::changeCamConfiguration(unsigned int width, unsigned int height, unsigned int fps) {
  bufLock();
  setAndPushEventToQueue(KMR_CAM_MSG_RESTART, static_cast<int>(width), static_cast<int>(height),
                         static_cast<int>(fps), 0);
  if (m_hWakeEvent != QOZ_INVALID_HANDLE) QOZSetEvent(m_hWakeEvent);
  bufUnLock();
  return 0;
}

int CVideoCapture::changeCamConfiguration_in(unsigned int width, unsigned int height, unsigned int fps) {
  if (!LockIfRunning()) return 1;
  m_camState.store(KMR_CAM_STATE_RESTARTING);
  stopCapture_in_lock();
  DeleteImageReader();
  // Idle is the state of a camera that no longer runs; the restart is still
  // under way.
  m_camState.store(KMR_CAM_STATE_RESTARTING);
  FreeFrameBuffer();
  WaitDeviceClosed();
  VE_LOG(3, "device status %d", m_deviceStatus.load());
  if (m_deviceStatus.load() == KMR_CAM_DEVICE_ACTIVE) {
    // Without reader and buffers the camera cannot run: it is reported idle,
    // so that the control manager starts it anew.
    m_camState.store(KMR_CAM_STATE_IDLE);
    bufUnLock();
    VE_LOG_HOOK("[F#] Cannot stop camera");
    RaiseEvent(KMR_EVT_CAMERA_START_FAIL, -1);
    return 1;
  }
  m_bLandscape = isSurfaceLandscapeForPortraitPosition();
  SetCameraResolution(static_cast<int>(width), static_cast<int>(height), static_cast<int>(fps));
  bool ok = true;
  if (!AllocFrameBuffer()) {
    bufUnLock();
    VE_LOG(1, "Fail to allocate buffers");
    ok = false;
  } else if (!CreateImageReader()) {
    VE_LOG(1, "cannot create camera reader");
    bufUnLock();
    ok = false;
  } else {
    ReopenCameraDump();
    if (startCapture_in_lock() != 0) {
      VE_LOG(1, "[E#] cannot start camera");
      bufUnLock();
      ok = false;
    }
  }
  if (!ok) {
    VE_LOG_HOOK("[F#]Release after restart FAIL");
    bufLock();
    DeleteImageReader();
    IdleAfterFailedStart();
    // The caller had its 0 long ago: only the event tells that the camera
    // did not start again.
    RaiseEvent(KMR_EVT_CAMERA_START_FAIL, -1);
    return 1;
  }
  m_camState.store(KMR_CAM_STATE_RUNNING);
  bufUnLock();
  VE_LOG(3, "Restart End..OK");
  if (m_emojiState.load() == 3) {
    VE_LOG(3, "EMOJI INFO CHANGE");
    RaiseEvent(KMR_EVT_EMOJI_SURFACE_CHANGED, -1);
  }
  return 0;
}

}  // namespace android
