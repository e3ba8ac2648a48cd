// The camera capture object: process-wide instance, initialisation and
// release, the control thread with its queue, and the operations that act
// at once on the caller's thread.
#include "VideoCapture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "EngineThread.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace android {

namespace {
std::mutex g_instanceMutex;  // guards singleton and m_refCount
constexpr uint32_t kStartWaitMs = 3000;
constexpr uint32_t kStopWaitMs = 3000;
constexpr uint32_t kThreadEndWaitMs = 3000;
constexpr int kMaxSide = 4096;
}  // namespace

CVideoCapture* CVideoCapture::singleton = nullptr;
int CVideoCapture::m_refCount = 0;

CVideoCapture* CVideoCapture::createInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (!singleton) singleton = new CVideoCapture();
  VE_LOG(3, "reference : %d", m_refCount);
  ++m_refCount;
  return singleton;
}

int CVideoCapture::deleteInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (!singleton) return 0;
  --m_refCount;
  VE_LOG(3, "reference : %d", m_refCount);
  if (m_refCount == 0) {
    delete singleton;
    singleton = nullptr;
  }
  return 0;
}

CVideoCapture::CVideoCapture()
    : m_pImageReader(nullptr),
      m_pEmojiReader(nullptr),
      m_pImageWindow(nullptr),
      m_pEmojiWindow(nullptr),
      m_pEmojiSurface(nullptr),
      m_cameraListener{this, PreviewHandler},
      m_emojiListener{this, ImageAvailable},
      m_pFilterReader(nullptr),
      m_pFilterWindow(nullptr),
      m_filterListener{this, FilterAvailable},
      m_nextSeq(0),
      m_hQcifRsz(nullptr),
      m_hQcifRszAux(nullptr),
      m_pCaptureListener(nullptr),
      m_pEmojiRender(nullptr),
      m_fpEventCallback(nullptr),
      m_pEventUser(nullptr),
      m_camOrient1(0),
      m_camOrient2(0),
      m_camState(KMR_CAM_STATE_NONE),
      m_emojiState(0),
      m_filterState(0),
      m_nBoardCode(getTargetBoard()),
      m_fpOutputDump(nullptr),
      m_fpEncoderDump(nullptr),
      m_fpRenderDump(nullptr),
      m_pEmojiBuffer(nullptr),
      m_pCamBuffer(nullptr),
      m_qcifCropBuf(nullptr),
      m_hWakeEvent(QOZ_INVALID_HANDLE),
      m_hStartEvent(QOZ_INVALID_HANDLE),
      m_hStopEvent(QOZ_INVALID_HANDLE),
      m_hSwitchEvent(QOZ_INVALID_HANDLE),
      m_hEffectEvent(QOZ_INVALID_HANDLE),
      m_hEndEvent(QOZ_INVALID_HANDLE),
      m_wakeForCallbacks(QOZ_INVALID_HANDLE),
      m_bThreadEnd(false),
      m_controlThread(),
      m_bThreadJoinable(false),
      m_lastFrameTime(0),
      m_nCameraCount(0),
      m_nPreviewWidth(640),
      m_nPreviewHeight(480),
      m_nCameraType(0),
      m_nMinInterval(0),
      m_nMaxInterval(0),
      m_deviceStatus(KMR_CAM_DEVICE_CLOSED),
      m_nEffect(0),
      m_nEffectHoldCount(0),
      m_bInProcessing(false),
      m_bLandscape(isSurfaceLandscapeForPortraitPosition()),
      m_bOrientDiffer(true),
      m_bSessionOpen(false),
      m_statusSink(this) {
  for (auto& seq : m_doneSeq) seq.store(0);
  memset(m_qcifRszParam, 0, sizeof m_qcifRszParam);
  memset(&m_qcifSrcImg, 0, sizeof m_qcifSrcImg);
  memset(&m_qcifDstImg, 0, sizeof m_qcifDstImg);
  memset(&m_encFrame, 0, sizeof m_encFrame);
  memset(&m_renderFrame, 0, sizeof m_renderFrame);
  memset(&m_camParam, 0, sizeof m_camParam);
  pthread_mutex_init(&m_bufMutex, nullptr);
}

CVideoCapture::~CVideoCapture() {
  const int state = m_camState.load();
  VE_LOG(3, "Destruct %d", state);
  if (m_emojiState.load() == 3) stopEmojiEffect();
  if (state == KMR_CAM_STATE_RUNNING) {
    stopCapture();
    camRelease();
  } else if (state == KMR_CAM_STATE_IDLE) {
    camRelease();
  }
  // A control thread still inside a command (after a caller's time-out)
  // uses this object: it ends once it sees state 0, and is waited for.
  EndControlThread();
  // The camera goes before the events: closing it waits for its callbacks.
  if (m_pNdkCamera) {
    m_pNdkCamera->StopCamera();
    m_pNdkCamera->ReleaseResource();
    m_pNdkCamera->CloseCamera();
  }
  FinishRelease();
  if (m_pImageReader) {
    SetImageListener(nullptr);  // waits for an image in hand
    DeleteImageReader();
  }
  // Readers of the application that were never given back.
  DeleteEmojiMode();
  DeleteFilterReader();
  DeInitCameraDump();
  FreeFrameBuffer();
  pthread_mutex_destroy(&m_bufMutex);
  m_pNdkCamera.reset();
  std::lock_guard<std::mutex> lock(m_queueMutex);
  m_msgQueue.clear();
}

int CVideoCapture::StatusSink::stopCapture() {
  // Queue the stop without waiting for it; the control thread runs it.
  const QOZHANDLE wake = m_owner->m_wakeForCallbacks.load();
  if (wake == QOZ_INVALID_HANDLE) return 1;
  m_owner->PushRequest(KMR_CAM_MSG_STOP, 0, 0, 0, 0, true);
  QOZSetEvent(wake);
  return 0;
}

// A camera lost while it ran is told once: with event 16, unless the
// device's own error has raised it already.
void CVideoCapture::ReportLostCamera(bool wasRunning) {
  const bool told = m_bLossTold.exchange(false);
  if (!wasRunning || told) return;
  VE_LOG(1, "[F#] camera lost while running");
  RaiseEvent(KMR_EVT_CAMERA_ERROR, -1);
}

void CVideoCapture::SetEventsForCallbacks() { m_wakeForCallbacks.store(m_hWakeEvent); }

int CVideoCapture::camInit() {
  // An object that served an external source without ever being
  // initialised has a state but no control thread: it is initialised now,
  // keeping the state of its reader.
  const int stateBefore = m_camState.load();
  if (stateBefore != KMR_CAM_STATE_NONE && (m_bThreadJoinable || m_hWakeEvent != QOZ_INVALID_HANDLE)) {
    VE_LOG(1, "camera is already initialized.");
    return 0;
  }
  // A thread that outlived an earlier release is waited for first, so that
  // two control threads never share the queue.
  if (m_bThreadJoinable) FinishRelease();
  if (!m_pNdkCamera) m_pNdkCamera = std::make_shared<NdkCamera>(static_cast<KMRCameraStatusListener*>(&m_statusSink));
  if (!m_pNdkCamera->CreateManager()) {
    VE_LOG_HOOK("[F#] cannot create camera");
    return 1;
  }
  m_bInProcessing = false;
  m_nEffectHoldCount = 0;
  if (stateBefore == KMR_CAM_STATE_NONE) m_camState.store(KMR_CAM_STATE_IDLE);
  if (!m_pNdkCamera->InitCameraCapability()) {
    m_pNdkCamera->DeleteManager();
    m_camState.store(stateBefore);
    VE_LOG(1, "[E#] cannot init camera");
    return 1;
  }
  m_nCameraCount = m_pNdkCamera->GetCameraNumber();
  m_bThreadEnd.store(true);
  m_bOrientDiffer = m_pNdkCamera->IsFrontType();
  m_hWakeEvent = QOZCreateEventEx(__FILE__, __LINE__);
  m_hStartEvent = QOZCreateEventEx(__FILE__, __LINE__);
  m_hStopEvent = QOZCreateEventEx(__FILE__, __LINE__);
  m_hSwitchEvent = QOZCreateEventEx(__FILE__, __LINE__);
  m_hEffectEvent = QOZCreateEventEx(__FILE__, __LINE__);
  m_hEndEvent = QOZCreateEventEx(__FILE__, __LINE__);
  SetEventsForCallbacks();
  if (!StartControlThread()) {
    // Without a control thread every later request would wait in vain.
    VE_LOG_HOOK("[F#] cannot start camera control thread");
    m_camState.store(stateBefore);
    m_wakeForCallbacks.store(QOZ_INVALID_HANDLE);
    for (QOZHANDLE* e : {&m_hWakeEvent, &m_hStartEvent, &m_hStopEvent, &m_hSwitchEvent, &m_hEffectEvent,
                         &m_hEndEvent}) {
      QOZDeleteEvent(*e);
      *e = QOZ_INVALID_HANDLE;
    }
    m_pNdkCamera->DeleteManager();
    return 1;
  }
  return 0;
}

bool CVideoCapture::StartControlThread() {
  pthread_t thread;
  if (!StartEngineThread("CameraControl", onCameraControlTask, this, 64, false, &thread)) return false;
  // Kept joinable: release and destruction know when the thread is gone.
  m_controlThread = thread;
  m_bThreadJoinable = true;
  return true;
}

void CVideoCapture::EndControlThread() {
  if (!m_bThreadJoinable) return;
  m_camState.store(KMR_CAM_STATE_NONE);
  if (m_hWakeEvent != QOZ_INVALID_HANDLE) QOZSetEvent(m_hWakeEvent);
  pthread_join(m_controlThread, nullptr);
  m_bThreadJoinable = false;
}

// After the control thread has ended: the manager and the events go.
void CVideoCapture::FinishRelease() {
  EndControlThread();
  if (m_pNdkCamera) m_pNdkCamera->DeleteManager();
  m_wakeForCallbacks.store(QOZ_INVALID_HANDLE);
  for (QOZHANDLE* e : {&m_hEndEvent, &m_hWakeEvent, &m_hStartEvent, &m_hStopEvent, &m_hSwitchEvent,
                       &m_hEffectEvent}) {
    if (*e != QOZ_INVALID_HANDLE) QOZDeleteEvent(*e);
    *e = QOZ_INVALID_HANDLE;
  }
}

int CVideoCapture::camRelease() {
  if (m_camState.load() == KMR_CAM_STATE_NONE && !m_bThreadJoinable) {
    VE_LOG(3, "already release");
    return 0;
  }
  m_camState.store(KMR_CAM_STATE_NONE);
  QOZSetEvent(m_hWakeEvent);
  bool ended = true;
  if (m_bThreadJoinable && !m_bThreadEnd.load()) {
    ended = QOZWaitEventTimeoutEx(m_hEndEvent, kThreadEndWaitMs, __FILE__, __LINE__) == 0;
  }
  if (!ended && !m_bThreadEnd.load()) {
    // The thread is inside a command and still uses the manager and the
    // events: leave them to it; the destructor waits for it.
    VE_LOG(1, "[F#] camera control thread did not end");
    return 0;
  }
  FinishRelease();
  return 0;
}

void* onCameraControlTask(void* object) {
  static_cast<CVideoCapture*>(object)->ControlLoop();
  return nullptr;
}

void CVideoCapture::ControlLoop() {
  VE_LOG(3, "Thread Start");
  m_bThreadEnd.store(false);
  const QOZHANDLE wake = m_hWakeEvent;
  const QOZHANDLE end = m_hEndEvent;
  while (m_camState.load() != KMR_CAM_STATE_NONE) {
    bool empty;
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      empty = m_msgQueue.empty();
    }
    if (empty) {
      QOZWaitEventTimeoutEx(wake, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
      continue;
    }
    int what = 0, width = 0, height = 0, fps = 0, effect = 0;
    int32_t seq = 0, lost = 0;
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      if (m_msgQueue.empty()) continue;
      sp<AMessage> msg = m_msgQueue.front();
      m_msgQueue.pop_front();
      what = static_cast<int>(msg->what());
      msg->findInt32("seq", &seq);
      msg->findInt32("width", &width);
      msg->findInt32("height", &height);
      msg->findInt32("fps", &fps);
      msg->findInt32("effect", &effect);
      msg->findInt32("lost", &lost);
    }
    const bool running = m_camState.load() == KMR_CAM_STATE_RUNNING;
    switch (what) {
      case KMR_CAM_MSG_START:
        VE_LOG(1, "Start");
        startCapture_in();
        m_doneSeq[what].store(seq);
        QOZSetEvent(m_hStartEvent);
        break;
      case KMR_CAM_MSG_STOP:
        VE_LOG(1, "Stop");
        stopCapture_in();
        m_doneSeq[what].store(seq);
        QOZSetEvent(m_hStopEvent);
        if (lost != 0) ReportLostCamera(running);
        break;
      case KMR_CAM_MSG_SWITCH:
        VE_LOG(1, "Switch");
        if (running) switchCamera_in();
        m_doneSeq[what].store(seq);
        QOZSetEvent(m_hSwitchEvent);
        break;
      case KMR_CAM_MSG_RESTART:
        VE_LOG(3, "Restart");
        if (running) {
          changeCamConfiguration_in(static_cast<unsigned>(width), static_cast<unsigned>(height),
                                    static_cast<unsigned>(fps));
        }
        break;
      case KMR_CAM_MSG_SET_EFFECT:
        VE_LOG(1, "SetEffect");
        if (running) setCameraEffect_in(effect);
        m_doneSeq[what].store(seq);
        QOZSetEvent(m_hEffectEvent);
        break;
      case KMR_CAM_MSG_ERROR:
        VE_LOG_HOOK("[F#]ERROR");
        if (running) stopCapture_in();
        break;
      default:
        QOZSleep(10);
        break;
    }
  }
  VE_LOG(1, "Thread End");
  m_bThreadEnd.store(true);
  if (end != QOZ_INVALID_HANDLE) QOZSetEvent(end);
}

void CVideoCapture::setAndPushEventToQueue(int what, int width, int height, int fps, int effect) {
  PushRequest(what, width, height, fps, effect);
}

int32_t CVideoCapture::PushRequest(int what, int width, int height, int fps, int effect, bool lost) {
  sp<AMessage> msg = new AMessage();
  msg->setWhat(static_cast<uint32_t>(what));
  if (lost) msg->setInt32("lost", 1);
  if (what == KMR_CAM_MSG_SET_EFFECT) msg->setInt32("effect", effect);
  if (what == KMR_CAM_MSG_RESTART) {
    msg->setInt32("width", width);
    msg->setInt32("height", height);
    msg->setInt32("fps", fps);
  }
  std::lock_guard<std::mutex> lock(m_queueMutex);
  // Each request carries its number, so that a waiter is not answered by
  // the late end of an earlier request of the same kind.
  const int32_t seq = ++m_nextSeq;
  msg->setInt32("seq", seq);
  m_msgQueue.push_back(msg);
  return seq;
}

int CVideoCapture::getEventFromQueue(int& what, int& width, int& height, int& fps, int& effect) {
  sp<AMessage> msg;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_msgQueue.empty()) return 1;
    msg = m_msgQueue.front();
    m_msgQueue.pop_front();
  }
  what = static_cast<int>(msg->what());
  int32_t v;
  if (msg->findInt32("width", &v)) width = v;
  if (msg->findInt32("height", &v)) height = v;
  if (msg->findInt32("fps", &v)) fps = v;
  if (msg->findInt32("effect", &v)) effect = v;
  return 0;
}

// Queues a request of kind what, wakes the thread and waits for the end of
// this very request: 0 done, 1 time-out.
int CVideoCapture::WaitDone(QOZHANDLE event, int what, uint32_t ms, int effect) {
  QOZResetEvent(event);
  const int32_t mine = PushRequest(what, 0, 0, 0, effect);
  QOZSetEvent(m_hWakeEvent);
  const uint64_t deadline = QOZGetTickCount() + ms;
  for (;;) {
    const uint64_t now = QOZGetTickCount();
    if (now >= deadline) return 1;
    if (QOZWaitEventTimeoutEx(event, static_cast<uint32_t>(deadline - now), __FILE__, __LINE__) != 0) return 1;
    if (m_doneSeq[what].load() >= mine) return 0;
  }
}

// The refusals that start and stop share: a sequence under way, or no
// control thread to run one.
bool CVideoCapture::Refused(bool start) {
  const int state = m_camState.load();
  if (state == KMR_CAM_STATE_STARTING || state == KMR_CAM_STATE_STOPPING) {
    if (start) {
      VE_LOG_HOOK("[F#]Thread Working... [%d]", state);
    } else {
      VE_LOG_HOOK("[F#]Working...[%d]", state);
    }
    return true;
  }
  if (state == KMR_CAM_STATE_NONE || m_hWakeEvent == QOZ_INVALID_HANDLE || !m_bThreadJoinable) {
    VE_LOG(1, "[F#]Not Initialized.");
    return true;
  }
  return false;
}

int CVideoCapture::startCapture() {
  if (Refused(true)) return 1;
  if (WaitDone(m_hStartEvent, KMR_CAM_MSG_START, kStartWaitMs) != 0) {
    VE_LOG_HOOK("[F#] Time out, Camera Open Fail");
    setAndPushEventToQueue(KMR_CAM_MSG_ERROR, 0, 0, 0, 0);
    return 1;
  }
  const int now = m_camState.load();
  if (now == KMR_CAM_STATE_RUNNING || now == KMR_CAM_STATE_RESTARTING) {
    VE_LOG(1, "Out CVideoCapture::startCapture");
    return 0;
  }
  VE_LOG_HOOK("[F#] Camera Open Fail. m_camState is not running");
  return 1;
}

int CVideoCapture::stopCapture() {
  // A refusal comes first: while a sequence holds the buffer lock the
  // caller learns at once that the camera is busy.
  if (Refused(false)) return 1;
  bufLock();
  DeInitCameraDump();
  bufUnLock();
  stopEmojiEffect();
  if (WaitDone(m_hStopEvent, KMR_CAM_MSG_STOP, kStopWaitMs) != 0) {
    VE_LOG_HOOK("[F#] Time out");
    return 1;
  }
  if (m_camState.load() == KMR_CAM_STATE_IDLE) {
    VE_LOG(3, "Out CVideoCapture::stopCapture");
    return 0;
  }
  VE_LOG_HOOK("[F#] Stop Failed");
  return 1;
}

int CVideoCapture::setParam(const _stCamParameters& param) {
  if (m_nCameraCount == 0) {
    VE_LOG_HOOK("[F#]first, Query GetCamaeraCount. No Camera Device Found");
    return 1;
  }
  if (m_camState.load() == KMR_CAM_STATE_RUNNING) {
    VE_LOG(1, "Camera is running");
    return 1;
  }
  // Sizes become buffer sizes: only positive, even sides up to 4096.
  if (param.width < 2 || param.height < 2 || param.width > kMaxSide || param.height > kMaxSide ||
      (param.width & 1) || (param.height & 1) || param.fps < 0) {
    VE_LOG(1, "[F#]invalid size %d x %d, fps %d", param.width, param.height, param.fps);
    return 1;
  }
  bufLock();
  memcpy(m_camParam.devName, param.devName, sizeof m_camParam.devName);
  m_camParam.devName[sizeof m_camParam.devName - 1] = '\0';
  SetCameraResolution(param.width, param.height, param.fps);
  VE_LOG(1, "In SetParm, DevID : %s, FPS = %d, width = %d, height = %d", m_camParam.devName, param.fps, param.width,
         param.height);
  bufUnLock();
  return 0;
}

void CVideoCapture::getParam(_stCamParameters& param) {
  bufLock();
  param = m_camParam;
  bufUnLock();
  VE_LOG(3, "DevName : %s", param.devName);
}

void CVideoCapture::SetCameraResolution(int width, int height, int fps) {
  m_camParam.width = width;
  m_camParam.height = height;
  m_camParam.fps = fps;
  SetPreviewSize(width, height);
  const unsigned ufps = static_cast<unsigned>(fps);
  m_nMinInterval = ufps ? static_cast<int>(800u / ufps) : 0;
  m_nMaxInterval = ufps ? static_cast<int>(1200u / ufps) : 0;
  VE_LOG(1, "Frame WH(%d:%d), Preview WH(%d:%d)", width, height, m_nPreviewWidth, m_nPreviewHeight);
}

// The preview is the larger side by the smaller, except that QCIF on a
// landscape surface comes from a 320 x 240 picture. The emoji buffer only
// ever holds pictures of the size it was made for.
void CVideoCapture::SetPreviewSize(int width, int height) {
  const int oldWidth = m_nPreviewWidth, oldHeight = m_nPreviewHeight;
  if (width == 176 && height == 144 && m_bLandscape) {
    m_nPreviewWidth = 320;
    m_nPreviewHeight = 240;
  } else {
    m_nPreviewWidth = width > height ? width : height;
    m_nPreviewHeight = width > height ? height : width;
  }
  m_encFrame.width = static_cast<uint32_t>(width);
  m_encFrame.height = static_cast<uint32_t>(height);
  ForgetEmojiBufferIfResized(oldWidth, oldHeight);
}

void CVideoCapture::ForgetEmojiBufferIfResized(int oldWidth, int oldHeight) {
  if (!m_pEmojiBuffer || (oldWidth == m_nPreviewWidth && oldHeight == m_nPreviewHeight)) return;
  QOZMemFreeEx(m_pEmojiBuffer, __FILE__, __LINE__);
  m_pEmojiBuffer = nullptr;
  m_pEmojiSurface = nullptr;
}

int CVideoCapture::setCamOrientation(_KMR_CAM_ORIENT orient1, _KMR_CAM_ORIENT orient2) {
  VE_LOG(1, "camOrient1 = %d, camOrient2 = %d", orient1, orient2);
  m_camOrient1.store(orient1);
  m_camOrient2.store(orient2);
  return 0;
}

int CVideoCapture::setFpGetData(KMRCaptureListener* listener) {
  bufLock();
  m_pCaptureListener = listener;
  bufUnLock();
  return 0;
}

void CVideoCapture::SetEventCallback(int (*callback)(void*, int, int, int, int), void* user) {
  std::lock_guard<std::mutex> lock(m_eventMutex);
  m_fpEventCallback = callback;
  m_pEventUser = user;
}

void CVideoCapture::RaiseEvent(int event, int p1) {
  EngineEventCallback callback;
  void* user;
  {
    std::lock_guard<std::mutex> lock(m_eventMutex);
    callback = m_fpEventCallback;
    user = m_pEventUser;
  }
  if (callback) callback(user, event, -1, p1, -1);
}

void CVideoCapture::getCameraInfo(int* width, int* height, int* fps, int* id) {
  // The control thread rewrites the sizes, the rate and the device name
  // under the buffer lock: read them under it, so that the answer is one
  // configuration.
  bufLock();
  VE_LOG(1, "E %d %d %d", m_nPreviewWidth, m_nPreviewHeight, m_camParam.fps);
  const int state = m_camState.load();
  int w = 0, h = 0, f = 0, i = -1;
  if (state == KMR_CAM_STATE_STARTING || state == KMR_CAM_STATE_RUNNING) {
    w = m_nPreviewWidth;
    h = m_nPreviewHeight;
    f = m_camParam.fps;
    const char* devId = m_pNdkCamera ? m_pNdkCamera->GetCamDevID(m_camParam.devName) : nullptr;
    if (devId) {
      char* end = nullptr;
      long value = strtol(devId, &end, 10);
      if (end != devId) i = static_cast<int>(value);
    }
  }
  bufUnLock();
  if (width) *width = w;
  if (height) *height = h;
  if (fps) *fps = f;
  if (id) *id = i;
}

void CVideoCapture::notifyDeviceStatus(int status) {
  m_deviceStatus.store(status);
  if (status == KMR_CAM_DEVICE_ERROR) {
    m_bLossTold.store(true);
    RaiseEvent(KMR_EVT_CAMERA_ERROR, -1);
  }
}

int CVideoCapture::getCameraCount() {
  VE_LOG(3, "m_nCameraCount : %d", m_nCameraCount);
  return m_nCameraCount;
}

int CVideoCapture::bufLock() {
  int rc = pthread_mutex_lock(&m_bufMutex);
  if (rc != 0) {
    VE_LOG(1, "[F#]Failed to lock mutex: %s", strerror(rc));
    return 1;
  }
  return 0;
}

int CVideoCapture::bufUnLock() {
  int rc = pthread_mutex_unlock(&m_bufMutex);
  if (rc != 0) {
    VE_LOG(1, "[F#]Failed to unlock mutex: %s", strerror(rc));
    return 1;
  }
  return 0;
}

int CVideoCapture::bufTryLock() {
  int rc = pthread_mutex_trylock(&m_bufMutex);
  if (rc == 0) return 0;
  // A busy lock is the normal case while the camera is being changed, and
  // is tried every millisecond: kept out of the error lines.
  VE_LOG(rc == EBUSY ? 4 : 1, "[F#]Failed to try lock mutex: %s", strerror(rc));
  return 1;
}

}  // namespace android

extern "C" {

android::CVideoCapture* openCameraDriver() { return android::CVideoCapture::createInstance(); }

int closeCameraDriver() { return android::CVideoCapture::deleteInstance(); }

}  // extern "C"
