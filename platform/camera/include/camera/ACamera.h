// Device camera service: the camera manager, its camera ids and their
// characteristics, camera devices, capture sessions with their outputs, and
// capture requests with their targets.
//
// Here the service is synthetic (camera/CameraTesting.h configures it): its
// cameras draw a moving picture with a frame counter into the windows of
// image readers (camera/AImageReader.h) at the frame rate of the repeating
// request, paced by the platform clock, so the virtual clock drives it too.
//
// Every call checks its arguments and answers ACAMERA_OK (0) or a negative
// status; nothing here crashes on a null or stale argument. Device and session
// callbacks run on the service's own callback thread, never inside the call
// that causes them. Once ACameraDevice_close has returned, no callback of
// that device or of its sessions runs or is still running (unless the close
// was made from such a callback).
#ifndef CAMERA_ACAMERA_H
#define CAMERA_ACAMERA_H

#include <stdint.h>

#include "camera/NativeWindowRef.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  ACAMERA_OK = 0,
  ACAMERA_ERROR_UNKNOWN = -3001,
  ACAMERA_ERROR_INVALID_PARAMETER = -3002,
  ACAMERA_ERROR_CAMERA_DISCONNECTED = -3003,
  ACAMERA_ERROR_NOT_ENOUGH_MEMORY = -3004,
  ACAMERA_ERROR_METADATA_NOT_FOUND = -3005,
  ACAMERA_ERROR_CAMERA_DEVICE = -3006,
  ACAMERA_ERROR_SESSION_CLOSED = -3008,
  ACAMERA_ERROR_INVALID_OPERATION = -3009,
  ACAMERA_ERROR_CAMERA_IN_USE = -3011,
} camera_status_t;

// Metadata tags the engine reads or writes.
typedef enum {
  ACAMERA_LENS_FACING = 0x10001,                  // u8: ACAMERA_LENS_FACING_*
  ACAMERA_SENSOR_ORIENTATION = 0x10002,           // i32: degrees clockwise
  ACAMERA_CONTROL_AE_TARGET_FPS_RANGE = 0x20001,  // i32[2]: min, max
  ACAMERA_CONTROL_EFFECT_MODE = 0x20002,          // u8
  ACAMERA_CONTROL_AF_MODE = 0x20003,              // u8
} acamera_metadata_tag_t;

enum {
  ACAMERA_LENS_FACING_FRONT = 0,
  ACAMERA_LENS_FACING_BACK = 1,
  ACAMERA_LENS_FACING_EXTERNAL = 2,
};

// Effect modes the synthetic camera draws; any other byte is accepted and
// leaves the picture as it is.
enum {
  ACAMERA_CONTROL_EFFECT_MODE_OFF = 0,
  ACAMERA_CONTROL_EFFECT_MODE_MONO = 1,
  ACAMERA_CONTROL_EFFECT_MODE_NEGATIVE = 2,
  ACAMERA_CONTROL_EFFECT_MODE_SEPIA = 4,
};

typedef enum {
  TEMPLATE_PREVIEW = 1,
  TEMPLATE_STILL_CAPTURE = 2,
  TEMPLATE_RECORD = 3,
} ACameraDevice_request_template;

typedef struct ACameraManager ACameraManager;
typedef struct ACameraDevice ACameraDevice;
typedef struct ACameraMetadata ACameraMetadata;
typedef struct ACaptureRequest ACaptureRequest;
typedef struct ACameraOutputTarget ACameraOutputTarget;
typedef struct ACaptureSessionOutput ACaptureSessionOutput;
typedef struct ACaptureSessionOutputContainer ACaptureSessionOutputContainer;
typedef struct ACameraCaptureSession ACameraCaptureSession;

typedef struct {
  int numCameras;
  const char** cameraIds;
} ACameraIdList;

typedef struct {
  uint32_t tag;
  uint32_t count;
  union {
    const uint8_t* u8;
    const int32_t* i32;
  } data;
} ACameraMetadata_const_entry;

typedef void (*ACameraDevice_StateCallback)(void* context, ACameraDevice* device);
typedef void (*ACameraDevice_ErrorStateCallback)(void* context, ACameraDevice* device, int error);
typedef struct {
  void* context;
  ACameraDevice_StateCallback onDisconnected;
  ACameraDevice_ErrorStateCallback onError;
} ACameraDevice_StateCallbacks;

typedef void (*ACameraCaptureSession_stateCallback)(void* context, ACameraCaptureSession* session);
typedef struct {
  void* context;
  ACameraCaptureSession_stateCallback onClosed;  // the session has ended
  ACameraCaptureSession_stateCallback onReady;   // no request is running
  ACameraCaptureSession_stateCallback onActive;  // a request runs
} ACameraCaptureSession_stateCallbacks;

// Per-capture callbacks are not delivered by this service; pass null.
typedef struct {
  void* context;
} ACameraCaptureSession_captureCallbacks;

// ---- Manager, ids and characteristics --------------------------------------
ACameraManager* ACameraManager_create(void);
void ACameraManager_delete(ACameraManager* manager);
camera_status_t ACameraManager_getCameraIdList(ACameraManager* manager, ACameraIdList** list);
void ACameraManager_deleteCameraIdList(ACameraIdList* list);
camera_status_t ACameraManager_getCameraCharacteristics(ACameraManager* manager, const char* cameraId,
                                                        ACameraMetadata** characteristics);
// ACAMERA_ERROR_METADATA_NOT_FOUND when the camera does not report the tag.
camera_status_t ACameraMetadata_getConstEntry(const ACameraMetadata* metadata, uint32_t tag,
                                              ACameraMetadata_const_entry* entry);
void ACameraMetadata_free(ACameraMetadata* metadata);

// ---- Devices -----------------------------------------------------------------
// ACAMERA_ERROR_INVALID_PARAMETER for a null or unknown id,
// ACAMERA_ERROR_CAMERA_IN_USE while that camera is open elsewhere.
camera_status_t ACameraManager_openCamera(ACameraManager* manager, const char* cameraId,
                                          ACameraDevice_StateCallbacks* callbacks, ACameraDevice** device);
// Closes the device's session, waits for its pending callbacks and frees it.
camera_status_t ACameraDevice_close(ACameraDevice* device);
camera_status_t ACameraDevice_createCaptureRequest(const ACameraDevice* device,
                                                   ACameraDevice_request_template templateId,
                                                   ACaptureRequest** request);
// A new session closes the device's previous one.
camera_status_t ACameraDevice_createCaptureSession(ACameraDevice* device,
                                                   const ACaptureSessionOutputContainer* outputs,
                                                   const ACameraCaptureSession_stateCallbacks* callbacks,
                                                   ACameraCaptureSession** session);

// ---- Session outputs -----------------------------------------------------------
camera_status_t ACaptureSessionOutput_create(ANativeWindow* window, ACaptureSessionOutput** output);
void ACaptureSessionOutput_free(ACaptureSessionOutput* output);
camera_status_t ACaptureSessionOutputContainer_create(ACaptureSessionOutputContainer** container);
void ACaptureSessionOutputContainer_free(ACaptureSessionOutputContainer* container);
camera_status_t ACaptureSessionOutputContainer_add(ACaptureSessionOutputContainer* container,
                                                   const ACaptureSessionOutput* output);
camera_status_t ACaptureSessionOutputContainer_remove(ACaptureSessionOutputContainer* container,
                                                      const ACaptureSessionOutput* output);

// ---- Requests ------------------------------------------------------------------
camera_status_t ACameraOutputTarget_create(ANativeWindow* window, ACameraOutputTarget** target);
void ACameraOutputTarget_free(ACameraOutputTarget* target);
// Adding a target the request already has changes nothing.
camera_status_t ACaptureRequest_addTarget(ACaptureRequest* request, const ACameraOutputTarget* target);
camera_status_t ACaptureRequest_removeTarget(ACaptureRequest* request, const ACameraOutputTarget* target);
// AE_TARGET_FPS_RANGE takes 2 values with 1 <= min <= max <= 120; the u8
// controls take 1 value.
camera_status_t ACaptureRequest_setEntry_i32(ACaptureRequest* request, uint32_t tag, uint32_t count,
                                             const int32_t* data);
camera_status_t ACaptureRequest_setEntry_u8(ACaptureRequest* request, uint32_t tag, uint32_t count,
                                            const uint8_t* data);
void ACaptureRequest_free(ACaptureRequest* request);

// ---- Sessions ------------------------------------------------------------------
// Starts (or replaces) the repeating request: frames go to each target that is
// one of the session's outputs, at the maximum of the request's frame-rate
// range (30 without one). Every target must be an output of the session.
camera_status_t ACameraCaptureSession_setRepeatingRequest(ACameraCaptureSession* session,
                                                          ACameraCaptureSession_captureCallbacks* callbacks,
                                                          int numRequests, ACaptureRequest** requests,
                                                          int* captureSequenceId);
camera_status_t ACameraCaptureSession_stopRepeating(ACameraCaptureSession* session);
// Ends the session; onClosed follows on the callback thread.
void ACameraCaptureSession_close(ACameraCaptureSession* session);

#ifdef __cplusplus
}
#endif

#endif  // CAMERA_ACAMERA_H
