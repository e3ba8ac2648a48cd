// The camera object's reconfiguration, snapshot, effect and image-reader
// operations as the control manager uses them, gathered in one file so
// that the source and capture paths share one way of reaching them.
#ifndef CONTROLMGR_CONTROLMANAGERCAPTURECAMERA_H
#define CONTROLMGR_CONTROLMANAGERCAPTURECAMERA_H

namespace android {
class CVideoCapture;
}

namespace camera_calls {

// 0 when running again on the other camera.
int SwitchCamera(android::CVideoCapture* camera);
int ChangeResolution(android::CVideoCapture* camera, unsigned int width, unsigned int height);
int ChangeCamConfiguration(android::CVideoCapture* camera, unsigned int width, unsigned int height,
                           unsigned int fps);
// Writes the latest preview frame as a JPEG file (events 1 or 2).
int CaptureImage(android::CVideoCapture* camera, const char* path);
int SetCameraEffect(android::CVideoCapture* camera, int effect);
void* StartEmojiEffect(android::CVideoCapture* camera, void* surface);
void StopEmojiEffect(android::CVideoCapture* camera);
void* GetImageReader(android::CVideoCapture* camera, int width, int height, int fps, int cameraId);
void ReleaseImageReader(android::CVideoCapture* camera);
void* GetFilterSurface(android::CVideoCapture* camera);
void ReleaseFilterSurface(android::CVideoCapture* camera);

}  // namespace camera_calls

#endif  // CONTROLMGR_CONTROLMANAGERCAPTURECAMERA_H
