// NDK camera wrapper: every operation is one camera call, reported as a
// boolean; the caller undoes a failed start with ReleaseResource and
// CloseCamera.
#include "NdkCamera.h"

#include <cstdio>
#include <cstring>

#include "KMRCameraStatusListener.h"
#include "qoz/QozLog.h"

namespace {

// Copies at most 63 characters plus the terminator, so a longer name is cut, not overrun. A null
// source gives an empty string.
void CopyName(char (&out)[64], const char* in) {
  snprintf(out, sizeof(out), "%s", in ? in : "");
}

// Fills a record for the time before InitCameraCapability has read the device. The empty devId and
// the -22 stay until SetMimeType overwrites them for that slot.
void SetDefaultRecord(_stCamInfo& info, int type, const char* name) {
  info.type = type;
  CopyName(info.name, name);
  info.devId[0] = '\0';
  info.orient = -22;
}

}  // namespace

// Opens nothing: it sets the default table and the two callback tables that OpenCamera and
// CreateCaptureSession later hand to the camera. The context is stored as a bare pointer, so the
// listener must outlive every device and session opened here.
NdkCamera::NdkCamera(void* context)
    : m_numInfo(0),
      m_bOrientDiffer(true),
      m_pManager(nullptr),
      m_pDevice(nullptr),
      m_pContainer(nullptr),
      m_pSession(nullptr),
      m_pTarget(nullptr),
      m_pSessionOutput(nullptr),
      m_pRequest(nullptr) {
  SetDefaultRecord(m_camInfo[0], 1, "cam_back");
  SetDefaultRecord(m_camInfo[1], 0, "cam_front");
  m_sessionCallbacks.context = context;
  m_sessionCallbacks.onClosed = onClosed;
  m_sessionCallbacks.onReady = onReady;
  m_sessionCallbacks.onActive = onActive;
  m_deviceCallbacks.context = context;
  m_deviceCallbacks.onDisconnected = onDisconnected;
  m_deviceCallbacks.onError = onError;
  VE_LOG(3, "Create Camera");
}

// Session, request and outputs go before the device they were made on. Both calls skip what is
// already null, so an earlier explicit release does no harm.
NdkCamera::~NdkCamera() {
  VE_LOG(3, "Destory Camera");
  ReleaseResource();
  CloseCamera();
}

bool NdkCamera::CreateManager() {
  if (m_pManager) return true;  // one manager per initialisation: keep it
  m_pManager = ACameraManager_create();
  return m_pManager != nullptr;
}

// Clearing the pointer lets CreateManager build a new manager, and makes InitCameraCapability fail
// until it has.
void NdkCamera::DeleteManager() {
  ACameraManager_delete(m_pManager);
  m_pManager = nullptr;
}

bool NdkCamera::OpenCamera(const char* cameraId) {
  ACameraDevice* device = nullptr;
  // Without an id (a name missing from the table) nothing is asked, and an
  // open device is never lost to a second open.
  camera_status_t status = ACAMERA_ERROR_INVALID_PARAMETER;
  if (cameraId && !m_pDevice) status = ACameraManager_openCamera(m_pManager, cameraId, &m_deviceCallbacks, &device);
  if (status != ACAMERA_OK) {
    VE_LOG(3, "failed to open camera");
    return false;
  }
  // Stored only after success, so a failed open leaves m_pDevice as it was. CloseCamera gives it
  // back.
  m_pDevice = device;
  return true;
}

void NdkCamera::CloseCamera() {
  if (!m_pDevice) return;
  camera_status_t status = ACameraDevice_close(m_pDevice);
  // Cleared whatever the close returned: the handle must not be used again, and OpenCamera refuses
  // to work while it is set.
  m_pDevice = nullptr;
  VE_LOG(4, "closeDevice: %d", status);
}

// Wraps the window that receives the pictures as a session output. The new object is made before
// the old one is freed, so a failure keeps the previous output.
bool NdkCamera::CreateOutputSession(ANativeWindow* window) {
  ACaptureSessionOutput* output = nullptr;
  camera_status_t status = ACaptureSessionOutput_create(window, &output);
  if (status != ACAMERA_OK) {
    VE_LOG(3, "failed to create output, %d", status);
    return false;
  }
  ACaptureSessionOutput_free(m_pSessionOutput);
  m_pSessionOutput = output;
  return true;
}

bool NdkCamera::CreateOutputContainer() {
  ACaptureSessionOutputContainer* container = nullptr;
  camera_status_t status = ACaptureSessionOutputContainer_create(&container);
  if (status != ACAMERA_OK) {
    VE_LOG(3, "failed to create container, %d", status);
    return false;
  }
  ACaptureSessionOutputContainer_free(m_pContainer);
  m_pContainer = container;
  return true;
}

// Needs both CreateOutputSession and CreateOutputContainer first, and must itself come before
// CreateCaptureSession, which takes its outputs from the container.
bool NdkCamera::AddOutputContainer() {
  camera_status_t status = ACaptureSessionOutputContainer_add(m_pContainer, m_pSessionOutput);
  if (status != ACAMERA_OK) {
    VE_LOG(3, "failed to add container, %d", status);
    return false;
  }
  return true;
}

// Changes nothing; settings go one by one through SetFps, SetEffect and SetAFmode.
void NdkCamera::SetParamters(const char* params) {
  (void)params;
  VE_LOG(3, "This API is deprecated from ZAZ");
}

// Starts from the preview template of the open device. A replaced request takes its frame rate,
// effect, focus mode and target with it, so these have to be set again afterwards.
bool NdkCamera::CreateCaptureRequest() {
  ACaptureRequest* request = nullptr;
  camera_status_t status = ACAMERA_ERROR_INVALID_PARAMETER;
  if (m_pDevice) status = ACameraDevice_createCaptureRequest(m_pDevice, TEMPLATE_PREVIEW, &request);
  if (status != ACAMERA_OK) {
    VE_LOG(3, "create request error: %d", status);
    return false;
  }
  ACaptureRequest_free(m_pRequest);
  m_pRequest = request;
  return true;
}

bool NdkCamera::CreateCaptureSession() {
  ACameraCaptureSession* session = nullptr;
  camera_status_t status = ACAMERA_ERROR_INVALID_PARAMETER;
  // The session callbacks registered here get the listener as their context. Without an open
  // device the preset error status takes the failure path.
  if (m_pDevice) status = ACameraDevice_createCaptureSession(m_pDevice, m_pContainer, &m_sessionCallbacks, &session);
  if (status != ACAMERA_OK) {
    VE_LOG(3, "failed to create session, %d", status);
    return false;
  }
  ACameraCaptureSession_close(m_pSession);
  m_pSession = session;
  return true;
}

bool NdkCamera::SetFps(int fps) {
  // Equal lower and upper bounds ask for a fixed rate: 15 becomes {15, 15}, so auto exposure may
  // not slow the frames in poor light.
  const int32_t range[2] = {fps, fps};
  camera_status_t status = ACaptureRequest_setEntry_i32(m_pRequest, ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, 2, range);
  if (status != ACAMERA_OK) {
    VE_LOG(3, "set fps error: %d", status);
    return false;
  }
  return true;
}

// Codes 0, 1, 2 and 4 keep their number, 16 becomes 109, and 3 becomes 0 because the camera must
// deliver unaltered pictures for the software step. An unknown code, such as 7, is logged and also
// gives 0.
unsigned char NdkCamera::EffectModeOf(int effect) {
  switch (effect) {
    case 0:
      return 0;  // off
    case 1:
      return 1;  // mono
    case 2:
      return 2;  // negative
    case 3:
      return 0;  // solarize: applied in software while the frames are copied
    case 4:
      return 4;  // sepia
    case 16:
      return 109;  // the device's own effect, passed as it is
    default:
      VE_LOG_HOOK("[F#] not support effect[%d]", effect);
      return 0;
  }
}

// Only edits the request. A running camera shows the change once StartCamera submits the request
// again, as setCameraEffect_in does.
bool NdkCamera::SetEffect(int effect) {
  const uint8_t mode = EffectModeOf(effect);
  camera_status_t status = ACaptureRequest_setEntry_u8(m_pRequest, ACAMERA_CONTROL_EFFECT_MODE, 1, &mode);
  if (status != ACAMERA_OK) {
    VE_LOG(3, "error: set effect: %d", status);
    return false;
  }
  return true;
}

// Unlike the effect, the mode is not translated: it must already be a value of the camera's AF
// mode setting.
bool NdkCamera::SetAFmode(unsigned char mode) {
  const uint8_t value = mode;
  camera_status_t status = ACaptureRequest_setEntry_u8(m_pRequest, ACAMERA_CONTROL_AF_MODE, 1, &value);
  if (status != ACAMERA_OK) {
    VE_LOG(3, "error: set af mode: %d", status);
    return false;
  }
  VE_LOG(3, "set af mode %d", mode);
  return true;
}

bool NdkCamera::CreateTargetParamter(ANativeWindow* window) {
  ACameraOutputTarget* target = nullptr;
  camera_status_t status = ACameraOutputTarget_create(window, &target);
  if (status != ACAMERA_OK) {
    VE_LOG(3, "create output error: %d", status);
    return false;
  }
  if (m_pTarget) {
    // The request still refers to the old target, so it is detached before being freed. The new
    // one is attached in StartCamera.
    ACaptureRequest_removeTarget(m_pRequest, m_pTarget);
    ACameraOutputTarget_free(m_pTarget);
  }
  m_pTarget = target;
  return true;
}

// Last step of a start: request, target and session must exist. It also serves to resubmit an
// edited request to a running session.
bool NdkCamera::StartCamera() {
  camera_status_t status = ACaptureRequest_addTarget(m_pRequest, m_pTarget);
  if (status != ACAMERA_OK) {
    VE_LOG(3, "add target error: %d", status);
    return false;
  }
  ACaptureRequest* requests[1] = {m_pRequest};
  status = ACAMERA_ERROR_INVALID_PARAMETER;
  // One request repeats until StopCamera. The null arguments mean that no per-capture callbacks
  // and no sequence id are wanted.
  if (m_pSession) status = ACameraCaptureSession_setRepeatingRequest(m_pSession, nullptr, 1, requests, nullptr);
  if (status != ACAMERA_OK) {
    VE_LOG(3, "ACameraCaptureSession_capture error: %d", status);
    return false;
  }
  return true;
}

// Ends the repeating request but keeps session, request and target. Pictures already in progress
// may still arrive after it returns.
void NdkCamera::StopCamera() {
  if (!m_pSession) return;
  camera_status_t status = ACameraCaptureSession_stopRepeating(m_pSession);
  VE_LOG(4, "stopRepeating: %d", status);
}

// Undoes a complete or a half-finished start: each part is tested and then cleared, so it can be
// called at any stage and repeatedly. The device stays open for CloseCamera.
void NdkCamera::ReleaseResource() {
  if (m_pRequest) {
    if (m_pTarget) {
      camera_status_t status = ACaptureRequest_removeTarget(m_pRequest, m_pTarget);
      VE_LOG(4, "removeTarget: %d", status);
    }
    ACaptureRequest_free(m_pRequest);
    m_pRequest = nullptr;
    VE_LOG(4, "freeRequest");
  }
  if (m_pTarget) {
    ACameraOutputTarget_free(m_pTarget);
    m_pTarget = nullptr;
    VE_LOG(4, "freeOutputTarget");
  }
  // Closed before the container and output it was created from are freed.
  if (m_pSession) {
    ACameraCaptureSession_close(m_pSession);
    m_pSession = nullptr;
    VE_LOG(4, "closeSession");
  }
  if (m_pContainer) {
    // The container refers to the output, so the output is taken out while both still exist.
    if (m_pSessionOutput) {
      camera_status_t status = ACaptureSessionOutputContainer_remove(m_pContainer, m_pSessionOutput);
      VE_LOG(4, "removeContainer: %d", status);
    }
    ACaptureSessionOutputContainer_free(m_pContainer);
    m_pContainer = nullptr;
    VE_LOG(4, "freeContainer");
  }
  if (m_pSessionOutput) {
    ACaptureSessionOutput_free(m_pSessionOutput);
    m_pSessionOutput = nullptr;
    VE_LOG(4, "freeSessionOutput");
  }
}

// Rebuilds the camera table from the device's list and compares the two sensor orientations. False
// means no manager, no list or no camera.
bool NdkCamera::InitCameraCapability() {
  ACameraIdList* list = nullptr;
  if (!m_pManager || ACameraManager_getCameraIdList(m_pManager, &list) != ACAMERA_OK || !list) {
    VE_LOG(1, "[F#] cannot get camera list");
    m_numInfo = 0;
    return false;
  }
  m_numInfo = list->numCameras;
  VE_LOG(3, "num of cam[%d]", m_numInfo);
  // The table has two records, so with four cameras reported only the first two ids are examined.
  if (m_numInfo > 2) m_numInfo = 2;
  if (m_numInfo < 0) m_numInfo = 0;
  for (int i = 0; i < m_numInfo; ++i) {
    const char* id = list->cameraIds[i];
    VE_LOG(3, "cam[%d]:%s", i, id);
    ACameraMetadata* metadata = nullptr;
    // An unreadable camera still counts in m_numInfo; its record keeps what it held before.
    if (ACameraManager_getCameraCharacteristics(m_pManager, id, &metadata) != ACAMERA_OK || !metadata) continue;
    ACameraMetadata_const_entry entry;
    memset(&entry, 0, sizeof(entry));
    int orientation = -1;
    if (ACameraMetadata_getConstEntry(metadata, ACAMERA_SENSOR_ORIENTATION, &entry) == ACAMERA_OK && entry.count > 0) {
      orientation = entry.data.i32[0];
    }
    VE_LOG(3, "orientation = %d", orientation);
    // Cleared again so that the orientation just read cannot pass for the lens facing.
    memset(&entry, 0, sizeof(entry));
    if (ACameraMetadata_getConstEntry(metadata, ACAMERA_LENS_FACING, &entry) == ACAMERA_OK && entry.count > 0) {
      const int facing = entry.data.u8[0];
      VE_LOG(3, "entry info = %d", facing);
      if (facing == ACAMERA_LENS_FACING_FRONT) {
        VE_LOG(3, "Front i = %d", i);
        // The slot follows the device's list order, not the default order: if the front camera is
        // listed first, record 0 turns from "cam_back" into "cam_front".
        SetMimeType(i, 0, "cam_front", id, orientation);
      } else if (facing == ACAMERA_LENS_FACING_BACK) {
        VE_LOG(3, "Back i = %d", i);
        SetMimeType(i, 1, "cam_back", id, orientation);
      } else {
        VE_LOG(3, "extenal i = %d", i);
      }
    }
    // The entries point into the metadata, so it is freed only after both values have been read.
    ACameraMetadata_free(metadata);
  }
  // The id strings belong to the list; SetMimeType has copied them by now.
  ACameraManager_deleteCameraIdList(list);
  if (m_numInfo < 1) {
    VE_LOG_HOOK("[F#] number of camera[%d]", m_numInfo);
    return false;
  }
  // Back 90 and front 270 give true, 90 and 90 give false. With a single camera the absent type
  // yields -1, so 90 against -1 also counts as different.
  m_bOrientDiffer = GetCamOrientByType(1) != GetCamOrientByType(0);
  if (!m_bOrientDiffer) VE_LOG(1, "front and rear are same");
  return true;
}

// Returns -1 both for a type not in the table and for a camera that reported no orientation.
int NdkCamera::GetCamOrientByType(int type) {
  for (int i = 0; i < m_numInfo; ++i) {
    VE_LOG(3, "[%d].name : %s", i, m_camInfo[i].name);
    if (m_camInfo[i].type == type) {
      VE_LOG(3, "orient : %d", m_camInfo[i].orient);
      return m_camInfo[i].orient;
    }
  }
  return -1;
}

// Returns the lens facing for an exact name match. Since 0 is a valid answer (front), failure has
// to be tested as -1.
int NdkCamera::GetCamMimeType(const char* name) {
  if (m_numInfo <= 0) {
    VE_LOG_HOOK("[F#]numInfo is invalid value");
    return -1;
  }
  VE_LOG(3, "camName : %s", name ? name : "");
  if (!name) return -1;
  for (int i = 0; i < m_numInfo; ++i) {
    VE_LOG(3, "cm[%d].name : %s", i, m_camInfo[i].name);
    if (strcmp(m_camInfo[i].name, name) == 0) {
      VE_LOG(3, "find typeID : %d", m_camInfo[i].type);
      return m_camInfo[i].type;
    }
  }
  return -1;
}

// Overwrites one record and ignores an index other than 0 or 1. It leaves m_numInfo alone, and
// lookups see only records below that count.
void NdkCamera::SetMimeType(int index, int type, const char* name, const char* devId, int orient) {
  if (index < 0 || index > 1) return;
  _stCamInfo& info = m_camInfo[index];
  info.type = type;
  CopyName(info.name, name);
  CopyName(info.devId, devId);
  info.orient = orient;
  VE_LOG(3, "name: %s, devId: %s, orient: %d", info.name, info.devId, info.orient);
}

// The result points into the table: it stays owned by this object, and a later
// InitCameraCapability may change its text. A null result makes OpenCamera fail.
const char* NdkCamera::GetCamDevID(const char* name) {
  if (m_numInfo <= 0) {
    VE_LOG_HOOK("[F#]numInfo is invalid value");
    return nullptr;
  }
  VE_LOG(3, "camName : %s", name ? name : "");
  if (!name) return nullptr;
  for (int i = 0; i < m_numInfo; ++i) {
    VE_LOG(3, "[%d].name : %s", i, m_camInfo[i].name);
    if (strcmp(m_camInfo[i].name, name) == 0) {
      VE_LOG(3, "devID : %s", m_camInfo[i].devId);
      return m_camInfo[i].devId;
    }
  }
  return nullptr;
}

// Zero until InitCameraCapability has run, and never above 2.
int NdkCamera::GetCameraNumber() { return m_numInfo; }

// Tells whether front and back sensor orientations differ, as last computed by
// InitCameraCapability; true before that.
bool NdkCamera::IsFrontType() { return m_bOrientDiffer; }
