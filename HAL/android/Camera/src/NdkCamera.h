// The camera capture object's hold on the device camera: camera manager,
// the table of the front and back cameras, the opened device, the capture
// session with its one output and the repeating preview request.
//
// The context given to the constructor is the KMRCameraStatusListener that
// the device and session callbacks report to. The wrapper has no lock: its
// one user calls it from its control thread and from its own operations.
#ifndef NDK_CAMERA_H
#define NDK_CAMERA_H

#include "camera/ACamera.h"
#include "camera/AImageReader.h"

struct _stCamInfo {
  int type;         // lens facing: 0 front, 1 back
  char name[64];    // "cam_front" or "cam_back"
  char devId[64];   // the camera id
  int orient;       // sensor orientation in degrees, -1 when not reported
};

class NdkCamera {
 public:
  explicit NdkCamera(void* context);
  virtual ~NdkCamera();

  virtual bool CreateManager();
  virtual void DeleteManager();
  virtual bool OpenCamera(const char* cameraId);
  virtual void CloseCamera();
  virtual bool CreateOutputSession(ANativeWindow* window);
  virtual bool CreateOutputContainer();
  virtual bool AddOutputContainer();
  virtual void SetParamters(const char* params);
  virtual bool CreateCaptureRequest();
  virtual bool CreateCaptureSession();
  virtual bool SetFps(int fps);
  virtual bool SetEffect(int effect);
  virtual bool SetAFmode(unsigned char mode);
  virtual bool CreateTargetParamter(ANativeWindow* window);
  virtual bool StartCamera();
  virtual void StopCamera();
  virtual void ReleaseResource();
  virtual bool InitCameraCapability();
  virtual int GetCamOrientByType(int type);
  virtual int GetCamMimeType(const char* name);
  virtual void SetMimeType(int index, int type, const char* name, const char* devId, int orient);
  virtual const char* GetCamDevID(const char* name);
  virtual int GetCameraNumber();
  virtual bool IsFrontType();

  // Camera effect code of the engine to the camera's effect mode.
  static unsigned char EffectModeOf(int effect);

 private:
  NdkCamera(const NdkCamera&) = delete;
  NdkCamera& operator=(const NdkCamera&) = delete;

  _stCamInfo m_camInfo[2];
  int m_numInfo;
  bool m_bOrientDiffer;

  ACameraManager* m_pManager;
  ACameraDevice* m_pDevice;
  ACaptureSessionOutputContainer* m_pContainer;
  ACameraCaptureSession* m_pSession;
  ACameraOutputTarget* m_pTarget;
  ACaptureSessionOutput* m_pSessionOutput;
  ACaptureRequest* m_pRequest;

  ACameraCaptureSession_stateCallbacks m_sessionCallbacks;
  ACameraDevice_StateCallbacks m_deviceCallbacks;
};

// Capture-session and device callbacks; the context is the
// KMRCameraStatusListener of the capture object.
void onClosed(void* context, ACameraCaptureSession* session);
void onReady(void* context, ACameraCaptureSession* session);
void onActive(void* context, ACameraCaptureSession* session);
void onDisconnected(void* context, ACameraDevice* device);
void onError(void* context, ACameraDevice* device, int error);

// True when the first camera's sensor is mounted at 0 or 180 degrees.
bool isLandscapeCamOrient();

#endif  // NDK_CAMERA_H
