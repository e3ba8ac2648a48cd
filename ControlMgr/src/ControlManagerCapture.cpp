// Other sources in the camera's place: a still JPEG image, the screen, and
// an image reader that the application fills. Each operation moves the
// control manager's frame listener from one source to the other and stops
// or restarts the camera around the move.
#include <cstring>

#include "ControlManager.h"
#include "ControlManagerCaptureCamera.h"
#include "ScreenCapture.h"
#include "qoz/QozLog.h"

namespace {

bool IsBackCamera(const _stCamParameters& params) { return std::strcmp(params.devName, "cam_back") == 0; }

}  // namespace

int CControlManager::SendStillImage(const char* path) {
    VE_LOG(3, "Entry file=%s", path != nullptr ? path : "(null)");
    if (path == nullptr) {
        VE_LOG(1, "Failed");
        return 1;
    }
    Lock();
    const bool wasSet = m_ReplaceImage.IsReplaceImageSet();
    m_ReplaceImage.SetReplaceFile(path);
    m_ReplaceImage.SetCameraFacing(IsBackCamera(m_CamParam));
    m_ReplaceImage.SetDimensions(m_nInputWidth, m_nInputHeight, m_nInputFps);
    m_LocalRender.SetWndHandle(m_pLocalWindow, m_nLocalWindowColour, true);
    if (m_ReplaceImage.SetReplaceImage() != 0) {
        // Without this the broken still image would go on standing in for
        // the camera at every later start and restart.
        // A still image that was already running goes on with its picture.
        if (!wasSet) m_ReplaceImage.UnsetReplaceImage();
        Unlock();
        VE_LOG(1, "Failed");
        return 1;
    }
    if ((m_bCameraInitialized || m_bImageReaderMode) && m_pVideoCapture != nullptr) {
        m_pVideoCapture->setFpGetData(nullptr);
    }
    m_ReplaceImage.setFpGetData(this);
    if (!m_bCameraCapturing) {
        VE_LOG(1, "LocalRender Start!!\n");
        m_LocalRender.SetEventCallback(m_pfnEventCallback.load(), m_pEventUser.load());
        m_LocalRender.SetRawDataInfo(static_cast<unsigned int>(m_nInputWidth),
                                     static_cast<unsigned int>(m_nInputHeight));
        m_LocalRender.Start();
    }
    SetLocalDisplayRotation(static_cast<unsigned int>(m_nStillImageRotation), 0);
    if (m_bCameraCapturing && m_pVideoCapture != nullptr) {
        // Preview started stays set: it tells the stop to bring the camera back.
        m_pVideoCapture->stopCapture();
        m_bCameraCapturing = false;
    }
    Unlock();
    return 0;
}

int CControlManager::StopSendStillImage() {
    VE_LOG(3, "Entry");
    Lock();
    m_ReplaceImage.setFpGetData(nullptr);
    if (m_bPreviewStarted && m_pVideoCapture != nullptr) {
        m_pVideoCapture->setFpGetData(this);
        const int started = m_pVideoCapture->startCapture();
        if (started != 0) {
            VE_LOG_HOOK("[F#] Fail to StartCapture");
            m_pVideoCapture->setFpGetData(nullptr);
            m_ReplaceImage.setFpGetData(this);
            Unlock();
            RaiseEvent(KMR_EVT_CAMERA_START_FAIL, KMR_NO_CHANNEL, -1, -1);
            return started;
        }
        m_bCameraCapturing = true;
        for (int ch = 0; ch < KMR_MAX_CHANNEL; ++ch) m_LocalSender.RestartEncoder(ch);
    } else if (!m_bImageReaderMode) {
        VE_LOG(1, "LocalRender Stop!!\n");
        m_LocalRender.Stop();
    }
    m_ReplaceImage.UnsetReplaceImage();
    SetLocalDisplayRotation(static_cast<unsigned int>(m_nPreviewRotation), 0);
    Unlock();
    return 0;
}

int CControlManager::StartScreenShare() {
    VE_LOG(3, "Entry");
    Lock();
    if (m_bCameraInitialized && m_pVideoCapture != nullptr) m_pVideoCapture->setFpGetData(nullptr);
    if (m_pScreenCapture == nullptr) m_pScreenCapture = new ScreenCapture(this);
    if (m_pScreenCapture->CaptureInit(m_nInputWidth, m_nInputHeight, m_nCVOOn != 0, m_nInputFps) != 0) {
        VE_LOG(1, "[F#]Exit: Starting Screen Capture Failed");
        delete m_pScreenCapture;
        m_pScreenCapture = nullptr;
        if (m_pVideoCapture != nullptr) m_pVideoCapture->setFpGetData(this);
        Unlock();
        return 1;
    }
    if (m_pVideoCapture != nullptr) {
        m_pVideoCapture->stopCapture();
        m_bCameraCapturing = false;
    }
    Unlock();
    return 0;
}

int CControlManager::StopScreenShare() {
    VE_LOG(3, "Entry");
    Lock();
    if (m_pScreenCapture == nullptr) {
        Unlock();
        VE_LOG(1, "[F#]Exit: Screencapture member pointer is null\n");
        return 1;
    }
    m_pScreenCapture->CaptureDeinit();
    delete m_pScreenCapture;
    m_pScreenCapture = nullptr;
    if (m_bPreviewStarted && m_pVideoCapture != nullptr) {
        m_pVideoCapture->setFpGetData(this);
        const int started = m_pVideoCapture->startCapture();
        if (started != 0) {
            Unlock();
            VE_LOG(1, "[F#]Exit: Failed to Start Capture\n");
            RaiseEvent(KMR_EVT_CAMERA_START_FAIL, KMR_NO_CHANNEL, -1, -1);
            return started;
        }
        m_bCameraCapturing = true;
        for (int ch = 0; ch < KMR_MAX_CHANNEL; ++ch) m_LocalSender.RestartEncoder(ch);
    } else {
        VE_LOG(1, "LocalRender Stop!!\n");
        m_LocalRender.Stop();
    }
    SetLocalDisplayRotation(static_cast<unsigned int>(m_nPreviewRotation), 0);
    Unlock();
    return 0;
}

void* CControlManager::GetImageReader(int width, int height, int fps, int cameraId) {
    VE_LOG(3, "Entry %dx%d fps(%d) id(%d)", width, height, fps, cameraId);
    Lock();
    if (m_pVideoCapture == nullptr) {
        m_pVideoCapture = openCameraDriver();
        if (m_pVideoCapture == nullptr) {
            Unlock();
            VE_LOG(1, "Error: capture is null");
            return nullptr;
        }
        // Snapshot and camera events of this mode reach the client too.
        const EngineEventCallback callback = m_pfnEventCallback.load();
        if (callback != nullptr) m_pVideoCapture->SetEventCallback(callback, m_pEventUser.load());
    }
    m_pVideoCapture->setFpGetData(this);
    void* reader = camera_calls::GetImageReader(m_pVideoCapture, width, height, fps, cameraId);
    if (reader == nullptr) {
        // Without a reader nothing will feed the preview: the mode and size
        // stay as they were.
        Unlock();
        VE_LOG(1, "[F#]no image reader");
        return nullptr;
    }
    const bool wasOn = m_bImageReaderMode;
    if (wasOn && (width != m_nInputWidth || height != m_nInputHeight)) m_LocalRender.StartRenderLastFrameThread();
    m_LocalRender.SetRawDataInfo(static_cast<unsigned int>(width), static_cast<unsigned int>(height));
    m_nInputWidth = width;
    m_nInputHeight = height;
    m_nInputFps = fps;
    m_bImageReaderMode = true;
    if (!wasOn) {
        // One start per reader mode; a size change reuses the running preview.
        VE_LOG(3, "LocalRender Start!!\n");
        m_LocalRender.Start();
        m_LocalRender.SetEventCallback(m_pfnEventCallback.load(), m_pEventUser.load());
    }
    Unlock();
    VE_LOG(3, "Exit (%p)\n", reader);
    return reader;
}

void CControlManager::ReleaseImageReader() {
    VE_LOG(3, "Entry");
    Lock();
    if (m_bImageReaderMode && !m_ReplaceImage.IsReplaceImageSet()) m_LocalRender.Stop();
    if (m_pVideoCapture != nullptr) camera_calls::ReleaseImageReader(m_pVideoCapture);
    m_bImageReaderMode = false;
    Unlock();
}
