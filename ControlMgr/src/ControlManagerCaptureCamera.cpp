// The camera object's reconfiguration, snapshot, effect and reader
// operations as the control manager calls them.
#include "ControlManagerCaptureCamera.h"

#include "VideoCapture.h"

namespace camera_calls {

// The functions in this namespace use the camera pointer without a null test, so the caller checks
// it first, as CControlManager::GetImageReader and ReleaseImageReader do. Results go back
// unchanged.
int SwitchCamera(android::CVideoCapture* camera) { return camera->switchCamera(); }

int ChangeResolution(android::CVideoCapture* camera, unsigned int width, unsigned int height) {
    return camera->changeResolution(width, height);
}

int ChangeCamConfiguration(android::CVideoCapture* camera, unsigned int width, unsigned int height,
                           unsigned int fps) {
    return camera->changeCamConfiguration(width, height, fps);
}

int CaptureImage(android::CVideoCapture* camera, const char* path) { return camera->captureImage(path); }

int SetCameraEffect(android::CVideoCapture* camera, int effect) { return camera->setCameraEffect(effect); }

void* StartEmojiEffect(android::CVideoCapture* camera, void* surface) { return camera->startEmojiEffect(surface); }

void StopEmojiEffect(android::CVideoCapture* camera) { camera->stopEmojiEffect(); }

// A null result means no reader. The control manager then leaves its input size, frame rate and
// reader mode as they were, and stores the new values only after a non-null return.
void* GetImageReader(android::CVideoCapture* camera, int width, int height, int fps, int cameraId) {
    return camera->GetImageReader(width, height, fps, cameraId);
}

// The control manager calls this under its lock, after stopping the local render if reader mode
// was on and no still image was set.
void ReleaseImageReader(android::CVideoCapture* camera) { camera->ReleaseImageReader(); }

void* GetFilterSurface(android::CVideoCapture* camera) { return camera->GetFilterSurface(); }

void ReleaseFilterSurface(android::CVideoCapture* camera) { camera->ReleaseFilterSurface(); }

}  // namespace camera_calls
