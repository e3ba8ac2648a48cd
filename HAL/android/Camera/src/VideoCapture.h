// The engine's camera source: one object per process, shared by a count of
// users. Every opening, closing and change of the camera runs on the
// object's control thread; the public operations queue a control message
// and wait for it (start, stop and effect 3000 ms, switch 5000 ms; the
// restart at a new configuration is not waited for). Besides the camera,
// the application can feed pictures through readers handed out here: the
// emoji and filter readers, and an external source in place of the camera.
//
// Lock order: the buffer lock before the control-queue lock; nothing else is
// taken while the queue lock is held. Frames reach the capture listener
// under the buffer lock.
#ifndef VIDEO_CAPTURE_H
#define VIDEO_CAPTURE_H

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "KMRCameraStatusListener.h"
#include "KMRRenderInterface.h"
#include "KMRTypes.h"
#include "NdkCamera.h"
#include "android/RefBase.h"
#include "camera/AImageReader.h"
#include "media/AMessage.h"
#include "pixop/pixop.h"
#include "qoz/qoz.h"

enum _KMR_CAM_STATE {
  KMR_CAM_STATE_NONE = 0,
  KMR_CAM_STATE_IDLE = 1,
  KMR_CAM_STATE_STARTING = 2,
  KMR_CAM_STATE_RUNNING = 3,
  KMR_CAM_STATE_STOPPING = 4,
  KMR_CAM_STATE_RESTARTING = 5,
};

enum _KMR_CAM_MSG {
  KMR_CAM_MSG_START = 1,
  KMR_CAM_MSG_STOP = 2,
  KMR_CAM_MSG_SWITCH = 3,
  KMR_CAM_MSG_RESTART = 4,
  KMR_CAM_MSG_SET_EFFECT = 5,
  KMR_CAM_MSG_ERROR = 6,
};

// Device orientation (first value) and camera orientation index (second
// value) of setCamOrientation, 0..3 each; stored as given.
typedef int _KMR_CAM_ORIENT;

struct _stCamParameters {
  int width;
  int height;
  int fps;
  int reserved1;
  int reserved2;
  char devName[256];  // "cam_back" or "cam_front"
  int64_t reserved3;
};

namespace android {

class CVideoCapture {
 public:
  static CVideoCapture* createInstance();
  static int deleteInstance();

  virtual ~CVideoCapture();
  virtual int camInit();
  virtual int camRelease();
  virtual void getParam(_stCamParameters& param);
  virtual int setParam(const _stCamParameters& param);
  virtual int setCamOrientation(_KMR_CAM_ORIENT orient1, _KMR_CAM_ORIENT orient2);
  virtual int startCapture();
  virtual int stopCapture();
  virtual int setFpGetData(KMRCaptureListener* listener);
  virtual int bufLock();
  virtual int bufUnLock();
  virtual int getCameraCount();
  // 0 when the camera runs afterwards on the other facing camera.
  virtual int switchCamera();
  // A new requested size for the same camera picture (the device turned);
  // the camera is not touched. Always 0.
  virtual int changeResolution(unsigned int width, unsigned int height);
  // Queues a restart at a new size and frame rate; 0 at once.
  virtual int changeCamConfiguration(unsigned int width, unsigned int height, unsigned int fps);
  // The latest preview frame, upright, as a JPEG file; events 1 and 2.
  virtual int captureImage(const char* path);
  virtual int setCameraEffect(int effect);
  virtual void SetEventCallback(int (*callback)(void*, int, int, int, int), void* user);
  virtual void getCameraInfo(int* width, int* height, int* fps, int* id);
  // Readers whose windows the application draws into (null on failure).
  virtual ANativeWindow* startEmojiEffect(void* surface);
  virtual void stopEmojiEffect();
  virtual ANativeWindow* GetFilterSurface();
  virtual void ReleaseFilterSurface();
  virtual ANativeWindow* GetImageReader(int width, int height, int fps, int id);
  virtual void ReleaseImageReader();

  int bufTryLock();
  void SetCameraResolution(int width, int height, int fps);
  void notifyDeviceStatus(int status);
  void setAndPushEventToQueue(int what, int width, int height, int fps, int effect);
  int getEventFromQueue(int& what, int& width, int& height, int& fps, int& effect);
  int getCurrentStatus() const { return m_camState.load(); }

  // Control thread and the start and stop sequences it runs.
  friend void* onCameraControlTask(void* object);
  int startCapture_in();
  int stopCapture_in();
  int startCapture_in_lock();
  int stopCapture_in_lock();
  bool AllocFrameBuffer();
  void FreeFrameBuffer();
  bool CreateImageReader();
  void DeleteImageReader();
  void SetImageListener(AImageReader_ImageListener* listener);

  // Reconfiguration bodies run by the control thread.
  int switchCamera_in();
  int changeCamConfiguration_in(unsigned int width, unsigned int height, unsigned int fps);
  int setCameraEffect_in(int effect);

  // Camera dumps (the caller holds the buffer lock).
  void InitCameraDump();
  void DeInitCameraDump();
  // Closes the dumps and opens new ones when camera dumps are switched on.
  void ReopenCameraDump();

  // Images arriving on the readers' threads.
  void GetCameraImage(AImageReader* reader);
  void GetEmojiImage(AImageReader* reader);
  void GetFilterImage(AImageReader* reader);
  bool copyCamBuffertoEmojiBuffer();
  void processingNormal(unsigned long unused, long frameTime);
  int checkEmojiResolution(int width, int height);
  int checkFilterResolution(int width, int height);
  long GetImageInterval(long now);
  int getEmojiStatus() const { return m_emojiState.load(); }
  unsigned char* getEmojiBuffer() const { return m_pEmojiBuffer; }

 private:
  CVideoCapture();
  CVideoCapture(const CVideoCapture&) = delete;
  CVideoCapture& operator=(const CVideoCapture&) = delete;

  // The device and session callbacks report here (see NdkCamera.h).
  class StatusSink : public KMRCameraStatusListener {
   public:
    explicit StatusSink(CVideoCapture* owner) : m_owner(owner) {}
    void notifyDeviceStatus(int status) override { m_owner->notifyDeviceStatus(status); }
    // The callback thread never waits here: closing the camera waits for
    // that thread, and the control thread may be closing it.
    int stopCapture() override;

   private:
    CVideoCapture* m_owner;
  };

  bool Refused(bool start);
  // lost: a stop queued by the device callbacks for a lost camera.
  int32_t PushRequest(int what, int width, int height, int fps, int effect, bool lost = false);
  void ReportLostCamera(bool wasRunning);
  void SetEventsForCallbacks();
  int WaitDone(QOZHANDLE event, int what, uint32_t ms, int effect = 0);
  // Which reader a frame came from: selects the states that let a frame
  // wait for the buffer lock.
  enum class FrameSource { kCamera, kEmoji, kFilter };
  bool TakeBufferLockForFrame(FrameSource source);
  bool CopyPlanes(AImage* image, int width, int height, long frameTime, bool logInterval);
  void GetRgbaImage(AImageReader* reader, FrameSource source);
  void ForgetEmojiBufferIfResized(int oldWidth, int oldHeight);
  void SetPreviewSize(int width, int height);
  // Takes the buffer lock and keeps it when the camera runs; otherwise
  // releases it again and says so.
  bool LockIfRunning();
  int IdleAfterFailedStart();
  // Waits, bounded, for the device to leave the active status.
  void WaitDeviceClosed();
  AImage* AcquireImage(AImageReader* reader);
  void DeleteEmojiMode();
  void AbandonEmojiStart();
  void DeleteEmojiRender();
  void DeleteFilterReader();

  void RaiseEvent(int event, int p1);
  void ControlLoop();
  bool StartControlThread();
  void EndControlThread();
  void FinishRelease();

  AImageReader* m_pImageReader;
  AImageReader* m_pEmojiReader;
  ANativeWindow* m_pImageWindow;
  ANativeWindow* m_pEmojiWindow;
  void* m_pEmojiSurface;
  AImageReader_ImageListener m_cameraListener;
  AImageReader_ImageListener m_emojiListener;
  AImageReader* m_pFilterReader;
  ANativeWindow* m_pFilterWindow;
  AImageReader_ImageListener m_filterListener;
  pthread_mutex_t m_bufMutex;  // the buffer lock
  std::mutex m_queueMutex;     // guards m_msgQueue and m_nextSeq
  std::deque<sp<AMessage>> m_msgQueue;
  int32_t m_nextSeq;
  std::atomic<int32_t> m_doneSeq[7];  // last request of each kind the thread finished
  void* m_hQcifRsz;
  void* m_hQcifRszAux;
  unsigned char m_qcifRszParam[960];
  PIXOP_IMG m_qcifSrcImg;
  PIXOP_IMG m_qcifDstImg;
  _stCaptureFrame m_encFrame;
  _stCaptureFrame m_renderFrame;
  _stCamParameters m_camParam;
  KMRCaptureListener* m_pCaptureListener;  // under the buffer lock
  KMRRenderInterface* m_pEmojiRender;
  std::mutex m_eventMutex;                 // the callback and its user data are one pair
  EngineEventCallback m_fpEventCallback;
  void* m_pEventUser;
  std::atomic<int> m_camOrient1;
  std::atomic<int> m_camOrient2;
  std::atomic<int> m_camState;
  std::atomic<int> m_emojiState;
  std::atomic<int> m_filterState;
  int m_nBoardCode;
  FILE* m_fpOutputDump;
  FILE* m_fpEncoderDump;
  FILE* m_fpRenderDump;
  unsigned char* m_pEmojiBuffer;
  unsigned char* m_pCamBuffer;
  unsigned char* m_qcifCropBuf;
  QOZHANDLE m_hWakeEvent, m_hStartEvent, m_hStopEvent, m_hSwitchEvent, m_hEffectEvent, m_hEndEvent;
  std::atomic<QOZHANDLE> m_wakeForCallbacks;  // m_hWakeEvent as the device callbacks may read it
  std::atomic<bool> m_bThreadEnd;
  pthread_t m_controlThread;
  bool m_bThreadJoinable;  // a control thread was started and not yet joined
  int64_t m_lastFrameTime;
  int m_nCameraCount;
  int m_nPreviewWidth;
  int m_nPreviewHeight;
  // Read by switchCamera and the frame path while the control thread or an
  // application reader rewrites it.
  std::atomic<int> m_nCameraType;
  int m_nMinInterval;
  int m_nMaxInterval;
  std::atomic<int> m_deviceStatus;
  std::atomic<bool> m_bLossTold{false};  // event 16 raised for the loss the queued stop ends
  int m_nEffect;
  int m_nEffectHoldCount;
  bool m_bInProcessing;
  bool m_bLandscape;
  bool m_bOrientDiffer;
  bool m_bSessionOpen;  // a camera session runs on the camera reader
  StatusSink m_statusSink;
  std::shared_ptr<NdkCamera> m_pNdkCamera;

  static CVideoCapture* singleton;
  static int m_refCount;
};

void* onCameraControlTask(void* object);
void PreviewHandler(void* context, AImageReader* reader);
void ImageAvailable(void* context, AImageReader* reader);
void FilterAvailable(void* context, AImageReader* reader);

// Software solarize of width x height bytes into dst (a byte above 128
// becomes 255 minus itself); returns src.
unsigned char* cameraEffectSolarize(unsigned char* src, unsigned char* dst, int width, int height);

}  // namespace android

extern "C" {
android::CVideoCapture* openCameraDriver();
int closeCameraDriver();
}

#endif  // VIDEO_CAPTURE_H
