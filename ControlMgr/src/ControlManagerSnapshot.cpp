// JPEG snapshots of the preview and of a channel's far-end video, and the
// camera requests passed through to the camera object.
#include "ControlManager.h"
#include "ControlManagerCaptureCamera.h"
#include "ControlManagerConfigRemote.h"
#include "RemoteUser.h"
#include "qoz/QozLog.h"

// Both snapshots raise their events on this thread before they return, so
// they run without the hub mutex: the client may call the engine from its
// handler. Each keeps what it uses alive meanwhile.
int CControlManager::PreviewCapture(const char* path) {
    VE_LOG(3, "Entry file=%s", path != nullptr ? path : "(null)");
    if (path == nullptr) return 1;
    Lock();
    // One more user of the shared camera object: a Terminate meanwhile
    // leaves it to this snapshot, which gives it back.
    android::CVideoCapture* camera = m_pVideoCapture != nullptr ? openCameraDriver() : nullptr;
    Unlock();
    if (camera == nullptr) return 1;
    const int result = camera_calls::CaptureImage(camera, path);
    closeCameraDriver();
    return result;
}

int CControlManager::RemoteCapture(int channel, const char* path) {
    VE_LOG(3, "Entry %d file=%s", channel, path != nullptr ? path : "(null)");
    if (!KMR_IsValidChannel(channel) || path == nullptr) return 1;
    // A delete meanwhile leaves the remote user to this snapshot.
    Lock();
    std::shared_ptr<CRemoteUser> user = m_pRemoteUser[channel];
    Unlock();
    return user != nullptr ? remote_user_calls::CaptureImage(user.get(), path) : 1;
}

int CControlManager::SetCameraEffect(int effect) {
    Lock();
    int result = 0;
    if (m_pVideoCapture != nullptr && !m_bImageReaderMode) {
        result = camera_calls::SetCameraEffect(m_pVideoCapture, effect);
    }
    Unlock();
    return result;
}

void CControlManager::GetCameraInfo(int* width, int* height, int* fps, int* cameraId) {
    if (width == nullptr || height == nullptr || fps == nullptr || cameraId == nullptr) return;
    Lock();
    if (m_pVideoCapture != nullptr) {
        m_pVideoCapture->getCameraInfo(width, height, fps, cameraId);
    } else {
        *width = 0;
        *height = 0;
        *fps = 0;
        *cameraId = -1;
    }
    Unlock();
}

void* CControlManager::StartEmojiEffect(void* surface) {
    Lock();
    void* window = m_pVideoCapture != nullptr ? camera_calls::StartEmojiEffect(m_pVideoCapture, surface) : nullptr;
    Unlock();
    return window;
}

void CControlManager::StopEmojiEffect() {
    Lock();
    if (m_pVideoCapture != nullptr) camera_calls::StopEmojiEffect(m_pVideoCapture);
    Unlock();
}

void* CControlManager::GetFilterSurface() {
    Lock();
    void* window = m_pVideoCapture != nullptr ? camera_calls::GetFilterSurface(m_pVideoCapture) : nullptr;
    Unlock();
    return window;
}

void CControlManager::ReleaseFilterSurface() {
    Lock();
    if (m_pVideoCapture != nullptr) camera_calls::ReleaseFilterSurface(m_pVideoCapture);
    Unlock();
}
