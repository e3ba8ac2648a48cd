// Video input sources: choosing the camera or the raw file, starting and
// stopping them, switching and restarting the camera, and taking every
// captured frame into the send and preview pipeline.
//
// The camera events are raised after the hub mutex is released, on the
// calling thread before the operation returns, so that a client handler may
// call the engine again from inside the event.
#include <cstring>

#include "ControlManager.h"
#include "ControlManagerCaptureCamera.h"
#include "qoz/QozLog.h"

namespace {

// Copies at most 255 characters and always terminates; null gives "".
void CopyName(char* out, const char* name) {
    if (name == nullptr) {
        out[0] = '\0';
        return;
    }
    std::strncpy(out, name, CControlManager::kPathLength - 1);
    out[CControlManager::kPathLength - 1] = '\0';
}

// The largest side a raw-file picture may have: larger sizes would overflow
// the frame arithmetic of the reader and the sender.
constexpr int kMaxFileSide = 4096;

// Camera events gathered under the hub mutex and raised after it.
struct PendingEvents {
    int ids[2] = {0, 0};
    int count = 0;
    void Add(int id) {
        if (count < 2) ids[count++] = id;
    }
};

}  // namespace

int CControlManager::SetInputSource(_KMR_INPUT_SRC src, const char* name, unsigned int fps, unsigned int width,
                                    unsigned int height) {
    VE_LOG(3, "Entry src(%d) fps(%u) %ux%u", static_cast<int>(src), fps, width, height);
    Lock();
    if (src == KMR_INPUT_SRC_YUV_FILE) {
        m_nInputSource = KMR_INPUT_SRC_YUV_FILE;
        CopyName(m_szFilePath, name);
        m_nInputWidth = static_cast<int>(width);
        m_nInputHeight = static_cast<int>(height);
        m_nInputFps = static_cast<int>(fps);
        m_LocalRender.SetRawDataInfo(width, height);
        Unlock();
        return 0;
    }
    if (src != KMR_INPUT_SRC_CAMERA) {
        Unlock();
        VE_LOG(3, "Not Support Type %d\n", static_cast<int>(src));
        return 1;
    }
    m_nInputSource = KMR_INPUT_SRC_CAMERA;
    if (fps == 0) {
        // A default size from the send codec: it counts only until the
        // camera reports sizes of its own.
        if (!m_bCameraInitialized) {
            VE_LOG(1, "set default resolution\n");
            m_nInputWidth = static_cast<int>(width);
            m_nInputHeight = static_cast<int>(height);
        }
        Unlock();
        return 0;
    }
    m_nInputWidth = static_cast<int>(width);
    m_nInputHeight = static_cast<int>(height);
    m_nInputFps = static_cast<int>(fps);
    if (m_pVideoCapture == nullptr) {
        m_pVideoCapture = openCameraDriver();
        if (m_pVideoCapture == nullptr) {
            Unlock();
            VE_LOG_HOOK("[F#] Exit OpenCameraDriver() Failed");
            return 1;
        }
        const EngineEventCallback callback = m_pfnEventCallback.load();
        if (callback != nullptr) m_pVideoCapture->SetEventCallback(callback, m_pEventUser.load());
    }
    if (!m_bCameraInitialized) {
        if (m_pVideoCapture->camInit() != 0) {
            Unlock();
            VE_LOG_HOOK("[F#] Exit - CamInit() Failed");
            return 1;
        }
        m_pVideoCapture->setFpGetData(this);
        m_bCameraInitialized = true;
    }
    m_pVideoCapture->getParam(m_CamParam);
    if (CameraCapturingLocked()) {
        Unlock();
        return 0;
    }
    m_CamParam.width = static_cast<int>(width);
    m_CamParam.height = static_cast<int>(height);
    m_CamParam.fps = static_cast<int>(fps);
    CopyName(m_CamParam.devName, name);
    m_pVideoCapture->setParam(m_CamParam);
    VE_LOG(1, "DevName(%s), w(%d) h(%d)\n", m_CamParam.devName, m_CamParam.width, m_CamParam.height);
    VE_LOG(3, "nWidth(%d), nHeight(%d)\n", m_nInputWidth, m_nInputHeight);
    m_LocalRender.SetRawDataInfo(width, height);
    Unlock();
    return 0;
}

// The camera can stop by itself: its device is lost, or a restart fails on
// the camera's own thread. It tells the client then (events 16 and 7), and
// such a camera is no longer taken for capturing, so that the next start
// opens it again instead of only announcing that it runs.
bool CControlManager::CameraCapturingLocked() {
    if (m_bCameraCapturing && m_pVideoCapture != nullptr && !m_ReplaceImage.IsReplaceImageSet()) {
        const int state = m_pVideoCapture->getCurrentStatus();
        if (state == KMR_CAM_STATE_IDLE || state == KMR_CAM_STATE_NONE) {
            VE_LOG(1, "camera stopped by itself (state %d)", state);
            m_bCameraCapturing = false;
        }
    }
    return m_bCameraCapturing;
}

int CControlManager::StartInputSource(_KMR_INPUT_SRC src) {
    VE_LOG(3, "Entry src(%d)", static_cast<int>(src));
    PendingEvents events;
    int result = 0;
    Lock();
    if (src == KMR_INPUT_SRC_CAMERA && m_bPreviewStarted &&
        (CameraCapturingLocked() || m_ReplaceImage.IsReplaceImageSet())) {
        // Already running: the client only hears again that it runs. This
        // holds with or without a stored callback, so that the renderer is
        // never started twice for one preview.
        VE_LOG(1, "Camera Start OK.. only event");
        events.Add(KMR_EVT_CAMERA_STARTED);
        m_LocalRender.SetWndHandle(m_pLocalWindow, m_nLocalWindowColour, true);
    } else if (m_nInputWidth == 0 || m_nInputHeight == 0) {
        VE_LOG(1, "width(%d) height(%d)\n", m_nInputWidth, m_nInputHeight);
        result = 1;
    } else if (src == KMR_INPUT_SRC_YUV_FILE) {
        result = [&]() -> int {
            if (m_nInputWidth < 0 || m_nInputHeight < 0 || m_nInputWidth > kMaxFileSide ||
                m_nInputHeight > kMaxFileSide) {
                VE_LOG(1, "width(%d) height(%d)\n", m_nInputWidth, m_nInputHeight);
                return 1;
            }
            // One reader at a time: a second one would share the run flag and
            // overwrite the handles the stop waits on.
            if (m_hFileTask != QOZ_INVALID_HANDLE) {
                VE_LOG(1, "[F#]File_Read is already running");
                return 1;
            }
            // The end event exists before the task does, so that a stop that
            // comes at once still waits for the task to end.
            m_hFileEndEvent = QOZCreateEventEx(__FILE__, __LINE__);
            if (m_hFileEndEvent == 0 || m_hFileEndEvent == QOZ_INVALID_HANDLE) {
                m_hFileEndEvent = QOZ_INVALID_HANDLE;
                VE_LOG_HOOK("[F#] Fail to Create Thread Handler = 0x%lu", 0UL);
                return 1;
            }
            std::memcpy(m_FileRead.path, m_szFilePath, sizeof m_FileRead.path);
            m_FileRead.width = m_nInputWidth;
            m_FileRead.height = m_nInputHeight;
            m_FileRead.fps = m_nInputFps;
            m_bFileTaskRunning.store(true);
            m_hFileTask = QOZCreateTaskEx("File_Read", &CControlManager::FileReadTask, this, 0, 0, 128, 1, __FILE__,
                                          __LINE__);
            if (m_hFileTask == 0 || m_hFileTask == QOZ_INVALID_HANDLE) {
                VE_LOG_HOOK("[F#] Fail to Create Thread Handler = 0x%lu", static_cast<unsigned long>(m_hFileTask));
                m_hFileTask = QOZ_INVALID_HANDLE;
                m_bFileTaskRunning.store(false);
                QOZDeleteEvent(m_hFileEndEvent);
                m_hFileEndEvent = QOZ_INVALID_HANDLE;
                return 1;
            }
            QOZResumeTask(m_hFileTask);
            m_LocalRender.Start();
            m_LocalRender.SetEventCallback(m_pfnEventCallback.load(), m_pEventUser.load());
            return 0;
        }();
    } else if (src == KMR_INPUT_SRC_CAMERA) {
        result = [&]() -> int {
            if (!m_bCameraInitialized || m_pVideoCapture == nullptr) {
                VE_LOG(1, "Camera param is not set");
                return 1;
            }
            m_bPreviewStarted = true;
            const bool still = m_ReplaceImage.IsReplaceImageSet();
            int started = 0;
            if (still) {
                m_ReplaceImage.SetDimensions(m_nInputWidth, m_nInputHeight, m_nInputFps);
                started = m_ReplaceImage.SetReplaceImage();
            } else {
                started = m_pVideoCapture->startCapture();
            }
            if (started != 0) {
                VE_LOG_HOOK("[F#] Fail to StartCapture");
                if (!still) events.Add(KMR_EVT_CAMERA_START_FAIL);
                return 1;
            }
            m_bCameraCapturing = true;
            if (!still) {
                VE_LOG(1, "Camera Start OK");
                events.Add(KMR_EVT_CAMERA_STARTED);
            }
            VE_LOG(3, "LocalRender Start!!\n");
            m_LocalRender.Start();
            m_LocalRender.SetEventCallback(m_pfnEventCallback.load(), m_pEventUser.load());
            return 0;
        }();
    } else {
        VE_LOG_HOOK("[F#]Input source type is not supported.");
        result = 1;
    }
    Unlock();
    for (int i = 0; i < events.count; ++i) RaiseEvent(events.ids[i], KMR_NO_CHANNEL, -1, -1);
    return result;
}

int CControlManager::StopInputSource(_KMR_INPUT_SRC src) {
    VE_LOG(3, "Entry src(%d) input(%d)", static_cast<int>(src), m_nInputSource);
    const int all = -1;
    const bool camera = src == KMR_INPUT_SRC_CAMERA || static_cast<int>(src) == all;
    const bool file = src == KMR_INPUT_SRC_YUV_FILE || static_cast<int>(src) == all;
    PendingEvents events;
    int result = 0;
    Lock();
    if (src == KMR_INPUT_SRC_CAMERA && !m_bPreviewStarted) {
        VE_LOG(1, "Camera Stop OK.. only event");
        Unlock();
        RaiseEvent(KMR_EVT_CAMERA_STOPPED, KMR_NO_CHANNEL, -1, -1);
        return 0;
    }
    if (src == KMR_INPUT_SRC_CAMERA) m_bPreviewStarted = false;
    m_LocalRender.Stop();
    if (camera) {
        if (m_ReplaceImage.IsReplaceImageSet()) m_ReplaceImage.CloseReplaceImageTask();
        if (m_pVideoCapture != nullptr) {
            if (m_pVideoCapture->stopCapture() == 1) {
                VE_LOG_HOOK("[F#] Camera Stop FAIL!!!");
                events.Add(KMR_EVT_CAMERA_STOPPED);
                result = 1;
            } else {
                if (m_bCameraInitialized) {
                    m_pVideoCapture->camRelease();
                    m_bCameraInitialized = false;
                }
                if (m_pfnEventCallback.load() != nullptr) {
                    VE_LOG_HOOK("Camera Stop OK");
                    events.Add(KMR_EVT_CAMERA_STOPPED);
                }
            }
        }
        m_bCameraCapturing = false;
    }
    // The raw-file reader uses this object until it ends, so it is stopped
    // even when the camera refused to stop.
    if (file) {
        m_bFileTaskRunning.store(false);
        if (m_hFileEndEvent != QOZ_INVALID_HANDLE) {
            QOZWaitEventTimeoutEx(m_hFileEndEvent, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
            QOZDeleteEvent(m_hFileEndEvent);
            m_hFileEndEvent = QOZ_INVALID_HANDLE;
        }
        if (m_hFileTask != QOZ_INVALID_HANDLE) QOZDeleteTask(m_hFileTask);
        m_hFileTask = QOZ_INVALID_HANDLE;
    }
    Unlock();
    for (int i = 0; i < events.count; ++i) RaiseEvent(events.ids[i], KMR_NO_CHANNEL, -1, -1);
    return result;
}

int CControlManager::SwitchCamera() {
    VE_LOG(3, "Entry");
    Lock();
    if (!m_bCameraInitialized || m_pVideoCapture == nullptr) {
        Unlock();
        VE_LOG_HOOK("[F#] camera was not init");
        RaiseEvent(KMR_EVT_CAMERA_SWITCH_FAIL, KMR_NO_CHANNEL, -1, -1);
        return 1;
    }
    if (camera_calls::SwitchCamera(m_pVideoCapture) != 0) {
        Unlock();
        VE_LOG_HOOK("[F#] switchCamera fail.");
        RaiseEvent(KMR_EVT_CAMERA_SWITCH_FAIL, KMR_NO_CHANNEL, -1, -1);
        return 1;
    }
    m_pVideoCapture->getParam(m_CamParam);
    m_LocalRender.SetWndHandle(m_pLocalWindow, m_nLocalWindowColour, true);
    Unlock();
    RaiseEvent(KMR_EVT_CAMERA_SWITCHED, KMR_NO_CHANNEL, -1, -1);
    return 0;
}

int CControlManager::RestartCamera(int fps, int width, int height, char* deviceName) {
    Lock();
    if (m_ReplaceImage.IsReplaceImageSet()) {
        // The still image stands in for the camera: the new settings wait
        // for the camera's next start, and the still image takes the size.
        m_LocalRender.Stop();
        m_CamParam.width = width;
        m_CamParam.height = height;
        m_CamParam.fps = fps;
        m_nInputWidth = width;
        m_nInputHeight = height;
        m_nInputFps = fps;
        CopyName(m_CamParam.devName, deviceName);
        if (m_pVideoCapture != nullptr) m_pVideoCapture->setParam(m_CamParam);
        m_LocalRender.SetRawDataInfo(static_cast<unsigned int>(width), static_cast<unsigned int>(height));
        m_LocalRender.Start();
        m_ReplaceImage.SetDimensions(width, height, fps);
        m_ReplaceImage.SetReplaceImage();
        Unlock();
        VE_LOG(1, "[E#] Replace Image is running\n");
        return 1;
    }
    if (!CameraCapturingLocked() || m_pVideoCapture == nullptr) {
        Unlock();
        VE_LOG_HOOK("[F#] Camera is not running");
        return 1;
    }
    if (width == m_nInputHeight && height == m_nInputWidth && fps == m_nInputFps) {
        // The same picture turned a quarter: the camera keeps running.
        VE_LOG(1, "Camera resolution change %d %d -> %d %d\n", m_CamParam.width, m_CamParam.height, width, height);
        m_LocalRender.Stop();
        m_CamParam.width = width;
        m_CamParam.height = height;
        camera_calls::ChangeResolution(m_pVideoCapture, static_cast<unsigned int>(width),
                                       static_cast<unsigned int>(height));
        m_LocalRender.SetRawDataInfo(static_cast<unsigned int>(width), static_cast<unsigned int>(height));
        m_LocalRender.Start();
        m_nInputWidth = width;
        m_nInputHeight = height;
        Unlock();
        return 0;
    }
    VE_LOG(1, "Camera restart %d %d -> %d %d\n", m_nInputWidth, m_nInputHeight, width, height);
    camera_calls::ChangeCamConfiguration(m_pVideoCapture, static_cast<unsigned int>(width),
                                         static_cast<unsigned int>(height), static_cast<unsigned int>(fps));
    m_LocalRender.StartRenderLastFrameThread();
    m_LocalRender.SetRawDataInfo(static_cast<unsigned int>(width), static_cast<unsigned int>(height));
    m_nInputWidth = width;
    m_nInputHeight = height;
    m_nInputFps = fps;
    m_CamParam.width = width;
    m_CamParam.height = height;
    m_CamParam.fps = fps;
    Unlock();
    return 0;
}

void CControlManager::CallBackCapture(_stCaptureFrame* frame, int toRender, int toEncode) {
    if (frame == nullptr || frame->pData == nullptr) return;
    if (frame->type != KMR_RAW_NV12 && frame->type != KMR_RAW_NV21) {
        VE_LOG(1, "Input Source Type is not supported! so, Can't Encoding.\n");
        return;
    }
    if (toEncode != 0) {
        m_LocalSender.PushBuffer(frame->pData, static_cast<int>(frame->width), static_cast<int>(frame->height),
                                 frame->timestamp, frame->type, frame->orientation, frame->extra, &frame->bounds);
    }
    if (toRender != 0) {
        m_LocalRender.PushBuffer(frame->pData, frame->size, static_cast<unsigned int>(frame->timestamp),
                                 frame->type);
    }
}
