// Device and capture-session callbacks of the camera, and the landscape
// query of the first camera's sensor.
#include <cstring>

#include "KMRCameraStatusListener.h"
#include "NdkCamera.h"
#include "properties/properties.h"
#include "qoz/QozLog.h"

namespace {

// Turns camera device and session events into status reports for a listener, and separately asks
// the first camera for its sensor orientation. The context pointer given to the callbacks is the
// KMRCameraStatusListener, so it must outlive the session and the device. Losing the device, by
// disconnect or error, first reports a status and then asks the listener to stop the capture,
// while session callbacks at most report a status. The orientation query shares nothing with them
// and opens no camera.
KMRCameraStatusListener* ListenerOf(void* context) { return static_cast<KMRCameraStatusListener*>(context); }

// Only two device errors on two product families mean a failed camera; any
// other error is a plain loss of the device.
int StatusForError(int error) {
  if (error != 6 && error != -10012) return KMR_CAM_DEVICE_CLOSED;
  char product[PROPERTY_VALUE_MAX];
  property_get("ro.product.name", product, "");
  // Only the start of the name is compared, so "kx7d" with a suffix matches too. An unset property
  // gives the empty default, which matches neither prefix and yields the closed status.
  if (strncmp(product, "kx7d", 4) != 0 && strncmp(product, "m4t", 3) != 0) return KMR_CAM_DEVICE_CLOSED;
  VE_LOG(3, "%s", product);
  return KMR_CAM_DEVICE_ERROR;
}

}  // namespace

void onClosed(void* context, ACameraCaptureSession* session) {
  (void)session;
  VE_LOG(3, "Capture::onClosed");
  if (context) ListenerOf(context)->notifyDeviceStatus(KMR_CAM_DEVICE_CLOSED);
}

void onReady(void* context, ACameraCaptureSession* session) {
  (void)context;
  (void)session;
  VE_LOG(3, "Capture::onReady");
}

void onActive(void* context, ACameraCaptureSession* session) {
  (void)session;
  VE_LOG(3, "Capture::onActive");
  if (context) ListenerOf(context)->notifyDeviceStatus(KMR_CAM_DEVICE_ACTIVE);
}

void onDisconnected(void* context, ACameraDevice* device) {
  VE_LOG(1, "[F#] Capture::onDisconnected");
  if (!context || !device) return;
  KMRCameraStatusListener* listener = ListenerOf(context);
  // The status is reported before the stop, so the listener already knows the device is gone when
  // stopCapture runs.
  listener->notifyDeviceStatus(KMR_CAM_DEVICE_CLOSED);
  listener->stopCapture();
  VE_LOG(3, "stopCapture");
}

void onError(void* context, ACameraDevice* device, int error) {
  VE_LOG_HOOK("[F#] Capture::onError, %p, %d", context, error);
  if (!context || !device) return;
  KMRCameraStatusListener* listener = ListenerOf(context);
  listener->notifyDeviceStatus(StatusForError(error));
  listener->stopCapture();
  VE_LOG(3, "stopCapture");
}

// True for a sensor mounted at 0 or 180 degrees. A sensor at 90 gives false, and so does a failed
// query or an empty camera list, so false does not prove a portrait mounting.
bool isLandscapeCamOrient() {
  VE_LOG(3, "CAMERA 2");
  ACameraManager* manager = ACameraManager_create();
  if (!manager) {
    VE_LOG(3, "cannot get camera list");
    return false;
  }
  ACameraIdList* list = nullptr;
  camera_status_t status = ACameraManager_getCameraIdList(manager, &list);
  if (status != ACAMERA_OK || !list) {
    ACameraManager_deleteCameraIdList(list);
    ACameraManager_delete(manager);
    VE_LOG(3, "cannot get camera list");
    return false;
  }
  bool landscape = false;
  VE_LOG(3, "num of cam[%d]", list->numCameras);
  // Stays null when there is no camera or the query fails, which the shared cleanup at the end
  // accepts.
  ACameraMetadata* metadata = nullptr;
  if (list->numCameras > 0) {
    status = ACameraManager_getCameraCharacteristics(manager, list->cameraIds[0], &metadata);
    if (status != ACAMERA_OK || !metadata) {
      VE_LOG(3, "getCameraCharacteristics[%d]", status);
    } else {
      ACameraMetadata_const_entry entry;
      memset(&entry, 0, sizeof(entry));
      status = ACameraMetadata_getConstEntry(metadata, ACAMERA_SENSOR_ORIENTATION, &entry);
      if (status != ACAMERA_OK || entry.count < 1) {
        VE_LOG(3, "getConstEntry[%d]", status);
      } else {
        const int orientation = entry.data.i32[0];
        VE_LOG(3, "orientation = %d", orientation);
        landscape = orientation == 0 || orientation == 180;
      }
    }
  }
  ACameraMetadata_free(metadata);
  ACameraManager_deleteCameraIdList(list);
  ACameraManager_delete(manager);
  VE_LOG(3, "::[%d]", landscape ? 1 : 0);
  return landscape;
}
