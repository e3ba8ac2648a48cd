// What the camera's device and session callbacks report to, and ask of, the
// camera capture object that opened the camera.
#ifndef KMR_CAMERA_STATUS_LISTENER_H
#define KMR_CAMERA_STATUS_LISTENER_H

// Camera device status as the callbacks report it.
enum _KMR_CAM_DEVICE_STATUS {
  KMR_CAM_DEVICE_CLOSED = 0,
  KMR_CAM_DEVICE_ACTIVE = 1,
  KMR_CAM_DEVICE_ERROR = 2,
};

class KMRCameraStatusListener {
 public:
  virtual ~KMRCameraStatusListener() {}
  // Stores the device status; status 2 also tells the client (event 16).
  virtual void notifyDeviceStatus(int status) = 0;
  // Stops capture after the device was lost. Called on the camera service's
  // callback thread: it must not wait for a lock that a thread closing the
  // camera may hold, since closing the camera waits for this callback.
  virtual int stopCapture() = 0;
};

#endif  // KMR_CAMERA_STATUS_LISTENER_H
