// Camera manager, devices, session outputs, requests and capture sessions of
// the synthetic camera service, with the repeating stream that draws frames
// into the targets' readers on the platform clock.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "Internal.h"
#include "qoz/qoz.h"

namespace ndkcam {

// Ownership runs one way: an ACameraDevice handle and DeviceState share the device, DeviceState
// holds its current session, and the session holds its running Stream. SessionState and Stream
// point back at the device weakly, so they form no cycle. Where both mutexes are held at once, as
// in FailDevice, the device's is taken before the session's. StopStream is called with neither
// held, because it waits for a frame that itself needs the device mutex.
struct SessionState;

// State behind an ACameraDevice handle. It is shared, so a call or a frame under way can finish
// with it after ACameraDevice_close has deleted the handle.
struct DeviceState {
  // Taken from g_nextSerial; callbacks are posted under it, and ACameraDevice_close drains them by
  // it.
  uint64_t serial = 0;
  std::string id;
  int cameraIndex = 0;
  ACameraDevice_StateCallbacks callbacks{nullptr, nullptr, nullptr};
  // A plain pointer, since the handle owns this state; an owning one would form a cycle.
  ACameraDevice* handle = nullptr;

  std::mutex mutex;  // guards everything below
  bool closed = false;
  bool failed = false;  // disconnected or in error
  // Number the next frame gets. It belongs to the device rather than the stream, so numbering goes
  // on when a repeating request is replaced or a new session starts.
  uint32_t frame = 0;
  std::shared_ptr<SessionState> session;
};

// One repeating request running: its own timer draws each frame when due.
struct Stream {
  // Weak, so a stream does not keep its device alive; DrawFrame draws nothing once it has expired.
  std::weak_ptr<DeviceState> device;
  std::string cameraId;
  std::vector<ANativeWindow*> targets;
  camera_testing::RequestSettings settings;
  // Rate when the request sets no range; otherwise the upper end of the range. DueTime divides by
  // it, so it must not be 0.
  int fps = 30;
  int effect = ACAMERA_CONTROL_EFFECT_MODE_OFF;
  QOZHANDLE timer = QOZ_INVALID_HANDLE;
  uint64_t start = 0;
  uint64_t next = 1;  // number of the next frame due
  // Scratch NV12 buffer that Draw reuses from frame to frame.
  std::vector<uint8_t> picture;
  // Pictures drawn once (SetPredrawnPictures), at predrawnWidth x predrawnHeight.
  int predrawnCount = 0;
  int predrawnWidth = 0, predrawnHeight = 0;
  // One slot per picture of the cycle, null until that picture is first needed.
  std::vector<std::shared_ptr<const ndkcam::ImageData>> predrawn;
  // Atomic because StopStream sets it while OnFrameDue may be running on the timer.
  std::atomic<bool> stopped{false};
};

// State behind an ACameraCaptureSession handle. A session can be closed by a newer session or by
// its device while the application still holds the handle, so later calls must find the closed
// flag here.
struct SessionState {
  // A copy of the device's serial, so session callbacks can still be posted after the weak device
  // pointer has expired.
  uint64_t deviceSerial = 0;
  std::weak_ptr<DeviceState> device;
  std::string cameraId;
  ACameraCaptureSession_stateCallbacks callbacks{nullptr, nullptr, nullptr, nullptr};
  ACameraCaptureSession* handle = nullptr;
  // Filled before the session is published and not changed afterwards, which is why
  // setRepeatingRequest reads it without the lock.
  std::vector<ANativeWindow*> outputs;

  std::mutex mutex;  // guards everything below
  bool closed = false;
  // Set while a repeating request is in force; it decides whether onActive or onReady is posted,
  // so replacing one request by another posts neither.
  bool active = false;
  std::shared_ptr<Stream> stream;
};

}  // namespace ndkcam

using ndkcam::DeviceState;
using ndkcam::SessionState;
using ndkcam::Stream;
using camera_testing::Op;

struct ACameraManager {
  int unused = 0;
};

// Integer and byte entries sit in separate tables, in the element type that
// ACameraMetadata_getConstEntry hands out.
struct ACameraMetadata {
  std::vector<std::pair<uint32_t, std::vector<int32_t>>> i32;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> u8;
};

struct ACameraDevice {
  std::shared_ptr<DeviceState> state;
};

struct ACaptureSessionOutput {
  ANativeWindow* window = nullptr;
};

// Holds borrowed pointers: an output must stay alive until ACameraDevice_createCaptureSession has
// copied its window.
struct ACaptureSessionOutputContainer {
  std::vector<const ACaptureSessionOutput*> outputs;
};

struct ACameraOutputTarget {
  ANativeWindow* window = nullptr;
};

// Keeps windows rather than target objects, so a target may be freed once it has been added.
struct ACaptureRequest {
  std::vector<ANativeWindow*> targets;
  std::vector<std::pair<uint32_t, std::vector<int32_t>>> i32;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> u8;
};

struct ACameraCaptureSession {
  std::shared_ptr<SessionState> state;
};

namespace {

// One allocation carrying the list and the memory it points into. ids must not change after
// pointers is filled, or the C strings handed out would dangle.
struct IdListHolder {
  ACameraIdList list;  // first, so that the list's address is the holder's
  std::vector<std::string> ids;
  std::vector<const char*> pointers;
};

std::atomic<uint64_t> g_nextSerial{1};

// Replaces the value of a tag already present, so a tag occurs once per table and the first match
// in GetEntry is the only one.
template <typename V>
void SetEntry(std::vector<std::pair<uint32_t, V>>& table, uint32_t tag, V value) {
  for (auto& e : table) {
    if (e.first == tag) {
      e.second = std::move(value);
      return;
    }
  }
  table.emplace_back(tag, std::move(value));
}

// The result points into the table and holds until the table is changed or destroyed; null means
// the tag was not set.
template <typename V>
const V* GetEntry(const std::vector<std::pair<uint32_t, V>>& table, uint32_t tag) {
  for (auto& e : table) {
    if (e.first == tag) return &e.second;
  }
  return nullptr;
}

// The answer is a snapshot: the device may be closed or failed right after the lock is released,
// so DrawFrame checks again for each frame.
bool Usable(const std::shared_ptr<DeviceState>& device) {
  if (!device) return false;
  std::lock_guard<std::mutex> lock(device->mutex);
  return !device->closed && !device->failed;
}

// Renders NV12 into the scratch buffer, then has MakeYuvImage build the image from it. The size is
// one luma byte per pixel plus half as much chroma, so 640 x 480 takes 460800 bytes; the cast
// comes first so that the product is not computed in int.
std::unique_ptr<ndkcam::ImageData> Draw(Stream& stream, int w, int h, uint32_t frame, int cameraIndex) {
  stream.picture.resize(static_cast<size_t>(w) * h * 3 / 2);
  ndkcam::RenderPicture(stream.picture.data(), w, h, frame, cameraIndex, stream.effect);
  return ndkcam::MakeYuvImage(w, h, stream.picture.data());
}

// Picture frame % count of the stream's cycle, drawn when first needed.
std::unique_ptr<ndkcam::ImageData> Predrawn(Stream& stream, int w, int h, uint32_t frame, int cameraIndex) {
  // The cycle fits one size only. A target of another size empties every slot, and the pictures
  // are then drawn again as they are needed.
  if (w != stream.predrawnWidth || h != stream.predrawnHeight) {
    stream.predrawn.assign(static_cast<size_t>(stream.predrawnCount), nullptr);
    stream.predrawnWidth = w;
    stream.predrawnHeight = h;
  }
  // With a count of 3, frame 7 uses slot 1. The picture is drawn with n and not with frame, so its
  // band reads 1 each time the slot comes round.
  const uint32_t n = frame % static_cast<uint32_t>(stream.predrawnCount);
  std::shared_ptr<const ndkcam::ImageData>& slot = stream.predrawn[n];
  if (!slot) slot = Draw(stream, w, h, n, cameraIndex);
  return ndkcam::ShareImage(slot);
}

// Draws one frame into all targets. The frame number is taken under the device mutex, but drawing
// happens outside it, so closing or failing the device does not wait on that lock for a picture;
// StopStream does the waiting.
void DrawFrame(Stream& stream) {
  std::shared_ptr<DeviceState> device = stream.device.lock();
  uint32_t frame;
  {
    if (!device) return;
    std::lock_guard<std::mutex> lock(device->mutex);
    if (device->closed || device->failed) return;
    // The number is used up even if no target takes the picture, so a dropped frame shows as a gap
    // in the counter.
    frame = device->frame++;
  }
  // Recorded once per frame and before any target is served, so the tick does not include the time
  // spent drawing.
  ndkcam::RecordFrame(stream.cameraId, frame);
  for (ANativeWindow* window : stream.targets) {
    // The window's reader gives the size through the callback, so targets of different sizes each
    // get a picture of their own.
    media_status_t status = ndkcam::QueueToWindow(window, AIMAGE_FORMAT_YUV_420_888, [&](int w, int h) {
      if (stream.predrawnCount > 0) return Predrawn(stream, w, h, frame, device->cameraIndex);
      return Draw(stream, w, h, frame, device->cameraIndex);
    });
    // Counted per target: one frame refused by two readers adds 2.
    if (status != AMEDIA_OK) ndkcam::CountDropped();
  }
}

// Rounds k x 1000 / fps up to a whole millisecond, always from the stream's start so that rounding
// does not add up. At 30 fps, frames 1, 2 and 3 are due after 34, 67 and 100 ms, and frame 30
// after exactly 1000 ms.
uint64_t DueTime(const Stream& stream, uint64_t k) {
  return stream.start + (k * 1000 + static_cast<uint64_t>(stream.fps) - 1) / static_cast<uint64_t>(stream.fps);
}

// Timer callback that draws a frame and arms the timer for the next one.
void OnFrameDue(void* user) {
  Stream& stream = *static_cast<Stream*>(user);
  if (stream.stopped.load()) return;
  DrawFrame(stream);
  ++stream.next;
  const uint64_t now = QOZGetTickCount();
  const uint64_t due = DueTime(stream, stream.next);
  // Checked again because StopStream may have run while the frame was drawn; arming the timer then
  // would work against its deletion.
  if (!stream.stopped.load()) {
    // A frame already overdue is armed with delay 0. Late frames are thus caught up one by one and
    // not skipped, which keeps the number of frames per second exact.
    QOZStartTimer(stream.timer, due > now ? static_cast<uint32_t>(due - now) : 0, OnFrameDue, &stream);
  }
}

// The first frame comes one interval after the start, not at once. The timer receives a plain
// pointer, so the Stream must outlive it; StopStream deletes the timer while its caller still
// holds a reference.
void StartStream(const std::shared_ptr<Stream>& stream) {
  stream->predrawnCount = ndkcam::PredrawnPictures();
  stream->timer = QOZCreateTimerEx("CameraFrames");
  stream->start = QOZGetTickCount();
  QOZStartTimer(stream->timer, static_cast<uint32_t>(DueTime(*stream, 1) - stream->start), OnFrameDue,
                stream.get());
}

// Does nothing for null, so callers can pass whatever they moved out of a session. Call it without
// the device or session mutex: it waits for DrawFrame, which locks the device mutex, and holding
// that here would deadlock.
void StopStream(const std::shared_ptr<Stream>& stream) {
  if (!stream) return;
  // Set before the timer is deleted, so that a callback under way does not arm the timer again.
  stream->stopped.store(true);
  QOZDeleteTimer(stream->timer);  // waits for a frame being drawn
  camera_testing::RequestSettings settings = stream->settings;
  // The other settings are recorded unchanged, so LastRequest still reports them after the stream
  // has ended.
  settings.running = false;
  ndkcam::RecordRequest(stream->cameraId, settings);
}

// Copies callback, context and handle into the posted function, which therefore does not depend on
// the SessionState. The handle stays valid for it because ACameraCaptureSession_close posts the
// deletion behind it.
void PostSession(const std::shared_ptr<SessionState>& session, ACameraCaptureSession_stateCallback callback) {
  if (!callback) return;
  void* context = session->callbacks.context;
  ACameraCaptureSession* handle = session->handle;
  ndkcam::PostCallback(session->deviceSerial, [callback, context, handle] { callback(context, handle); });
}

// Ends a session: its stream stops and onClosed follows unless withheld.
void CloseSession(const std::shared_ptr<SessionState>& session) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    if (session->closed) return;
    // The flag is set once and under the lock, so closing by a newer session, by the device and by
    // the application together posts onClosed at most once.
    session->closed = true;
    session->active = false;
    stream = std::move(session->stream);
  }
  StopStream(stream);
  if (!ndkcam::SessionClosedWithheld()) PostSession(session, session->callbacks.onClosed);
}


// The common shape of the plain objects: checked out-pointer, injected
// failure, live count.
template <typename T>
camera_status_t MakeObject(T** out, Op op, ndkcam::LiveKind kind, T value) {
  if (!out) return ACAMERA_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (int s = ndkcam::Fault(op)) return static_cast<camera_status_t>(s);
  ndkcam::LiveAdd(kind, 1);
  *out = new T(std::move(value));
  return ACAMERA_OK;
}

template <typename T>
void FreeObject(T* object, ndkcam::LiveKind kind) {
  if (!object) return;
  delete object;
  ndkcam::LiveAdd(kind, -1);
}

}  // namespace

namespace ndkcam {

// Puts an open device out of action; error 0 means disconnected, any other value goes to onError.
// Only the first failure of a device has an effect. The session is left open and gets no onClosed
// here; the application still has to close session and device.
void FailDevice(const std::shared_ptr<DeviceState>& device, int error) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    if (device->closed || device->failed) return;
    device->failed = true;
    if (device->session) {
      // Takes the session mutex inside the device mutex. Code needing both must keep this order,
      // or two threads could block each other.
      std::lock_guard<std::mutex> sessionLock(device->session->mutex);
      stream = std::move(device->session->stream);
    }
  }
  StopStream(stream);
  ACameraDevice_StateCallbacks cb = device->callbacks;
  ACameraDevice* handle = device->handle;
  if (error == 0 && cb.onDisconnected) {
    PostCallback(device->serial, [cb, handle] { cb.onDisconnected(cb.context, handle); });
  } else if (error != 0 && cb.onError) {
    PostCallback(device->serial, [cb, handle, error] { cb.onError(cb.context, handle, error); });
  }
}

}  // namespace ndkcam

extern "C" {

// ---- Manager, ids and characteristics --------------------------------------

ACameraManager* ACameraManager_create(void) {
  ndkcam::LogCall("ACameraManager_create");
  if (ndkcam::Fault(Op::kManagerCreate)) return nullptr;
  ndkcam::LiveAdd(ndkcam::kManagers, 1);
  return new ACameraManager();
}

void ACameraManager_delete(ACameraManager* manager) {
  ndkcam::LogCall("ACameraManager_delete");
  FreeObject(manager, ndkcam::kManagers);
}

camera_status_t ACameraManager_getCameraIdList(ACameraManager* manager, ACameraIdList** list) {
  ndkcam::LogCall("ACameraManager_getCameraIdList");
  if (!manager || !list) return ACAMERA_ERROR_INVALID_PARAMETER;
  *list = nullptr;
  if (int s = ndkcam::Fault(Op::kGetIdList)) return static_cast<camera_status_t>(s);
  auto* holder = new IdListHolder();
  // The strings are complete before their addresses are taken; adding to ids later could move
  // them.
  holder->ids = ndkcam::CameraIds();
  for (auto& id : holder->ids) holder->pointers.push_back(id.c_str());
  holder->list.numCameras = static_cast<int>(holder->ids.size());
  holder->list.cameraIds = holder->pointers.data();
  ndkcam::LiveAdd(ndkcam::kIdLists, 1);
  *list = &holder->list;
  return ACAMERA_OK;
}

void ACameraManager_deleteCameraIdList(ACameraIdList* list) {
  ndkcam::LogCall("ACameraManager_deleteCameraIdList");
  if (!list) return;
  // Casts back to the holder, so only a list from ACameraManager_getCameraIdList may be passed.
  delete reinterpret_cast<IdListHolder*>(list);
  ndkcam::LiveAdd(ndkcam::kIdLists, -1);
}

camera_status_t ACameraManager_getCameraCharacteristics(ACameraManager* manager, const char* cameraId,
                                                        ACameraMetadata** characteristics) {
  ndkcam::LogCall("ACameraManager_getCameraCharacteristics");
  if (!manager || !cameraId || !characteristics) return ACAMERA_ERROR_INVALID_PARAMETER;
  *characteristics = nullptr;
  if (int s = ndkcam::Fault(Op::kGetCharacteristics)) return static_cast<camera_status_t>(s);
  ndkcam::CameraInfo info;
  if (!ndkcam::FindCamera(cameraId, &info)) return ACAMERA_ERROR_INVALID_PARAMETER;
  if (info.config.characteristicsFail) return ACAMERA_ERROR_UNKNOWN;
  auto* metadata = new ACameraMetadata();
  // A value of -1 leaves the entry out, and looking it up then gives
  // ACAMERA_ERROR_METADATA_NOT_FOUND.
  if (info.config.orientation >= 0) {
    metadata->i32.emplace_back(ACAMERA_SENSOR_ORIENTATION, std::vector<int32_t>{info.config.orientation});
  }
  if (info.config.facing >= 0) {
    metadata->u8.emplace_back(ACAMERA_LENS_FACING, std::vector<uint8_t>{static_cast<uint8_t>(info.config.facing)});
  }
  ndkcam::LiveAdd(ndkcam::kMetadata, 1);
  *characteristics = metadata;
  return ACAMERA_OK;
}

// The entry's data points into the metadata object, so it must not be used after
// ACameraMetadata_free. When the tag is missing, entry is left untouched.
camera_status_t ACameraMetadata_getConstEntry(const ACameraMetadata* metadata, uint32_t tag,
                                              ACameraMetadata_const_entry* entry) {
  if (!metadata || !entry) return ACAMERA_ERROR_INVALID_PARAMETER;
  if (const auto* v = GetEntry(metadata->i32, tag)) {
    entry->tag = tag;
    entry->count = static_cast<uint32_t>(v->size());
    entry->data.i32 = v->data();
    return ACAMERA_OK;
  }
  if (const auto* v = GetEntry(metadata->u8, tag)) {
    entry->tag = tag;
    entry->count = static_cast<uint32_t>(v->size());
    entry->data.u8 = v->data();
    return ACAMERA_OK;
  }
  return ACAMERA_ERROR_METADATA_NOT_FOUND;
}

void ACameraMetadata_free(ACameraMetadata* metadata) {
  ndkcam::LogCall("ACameraMetadata_free");
  FreeObject(metadata, ndkcam::kMetadata);
}

// ---- Devices -----------------------------------------------------------------

camera_status_t ACameraManager_openCamera(ACameraManager* manager, const char* cameraId,
                                          ACameraDevice_StateCallbacks* callbacks, ACameraDevice** device) {
  // Both read before the call shows in the log, which tests wait for.
  const uint64_t called = QOZGetTickCount();
  const uint32_t delay = ndkcam::OpenDelay();
  ndkcam::LogCall("ACameraManager_openCamera");
  if (!manager || !cameraId || !device) return ACAMERA_ERROR_INVALID_PARAMETER;
  *device = nullptr;
  if (delay) {
    // Time already spent since the call began counts towards the delay: with a delay of 50 ms and
    // 10 ms gone, it sleeps 40. The loop looks at the clock again in case a sleep ends early.
    for (uint64_t now = QOZGetTickCount(); now < called + delay; now = QOZGetTickCount()) {
      QOZSleep(static_cast<uint32_t>(called + delay - now));
    }
  }
  // Failures and the camera list are looked at after the delay, so a change made while the call
  // sleeps decides its outcome.
  if (int s = ndkcam::Fault(Op::kOpenCamera)) return static_cast<camera_status_t>(s);
  ndkcam::CameraInfo info;
  if (!ndkcam::FindCamera(cameraId, &info)) return ACAMERA_ERROR_INVALID_PARAMETER;
  auto state = std::make_shared<DeviceState>();
  state->serial = g_nextSerial.fetch_add(1);
  state->id = cameraId;
  state->cameraIndex = info.index;
  if (callbacks) state->callbacks = *callbacks;
  // The handle is in place before the claim, because FailDevice passes it to the callbacks it
  // posts.
  state->handle = new ACameraDevice{state};
  if (!ndkcam::ClaimCamera(state->id, state)) {
    // The handle was not counted as live yet and *device is still null, so deleting it undoes
    // everything; the state goes with it.
    delete state->handle;
    return ACAMERA_ERROR_CAMERA_IN_USE;
  }
  ndkcam::LiveAdd(ndkcam::kDevices, 1);
  *device = state->handle;
  return ACAMERA_OK;
}

// The order matters: the closed flag stops new frames and calls, the session is then ended outside
// the lock, and the camera is released before callbacks are drained. The session's own handle is
// not deleted here; it still needs ACameraCaptureSession_close.
camera_status_t ACameraDevice_close(ACameraDevice* device) {
  ndkcam::LogCall("ACameraDevice_close");
  if (!device) return ACAMERA_ERROR_INVALID_PARAMETER;
  // Keeps the state alive past the deletion of the handle, which may hold the last other
  // reference.
  std::shared_ptr<DeviceState> state = device->state;
  std::shared_ptr<SessionState> session;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->closed = true;
    session = std::move(state->session);
  }
  if (session) CloseSession(session);
  ndkcam::ReleaseCamera(state->id, state.get());
  // Posted onDisconnected and onError calls carry the device handle, so they are drained before it
  // is deleted.
  ndkcam::DrainCallbacks(state->serial);
  delete device;
  ndkcam::LiveAdd(ndkcam::kDevices, -1);
  return ACAMERA_OK;
}

camera_status_t ACameraDevice_createCaptureRequest(const ACameraDevice* device,
                                                   ACameraDevice_request_template templateId,
                                                   ACaptureRequest** request) {
  ndkcam::LogCall("ACameraDevice_createCaptureRequest");
  if (!device || !request) return ACAMERA_ERROR_INVALID_PARAMETER;
  *request = nullptr;
  if (templateId < TEMPLATE_PREVIEW || templateId > TEMPLATE_RECORD) return ACAMERA_ERROR_INVALID_PARAMETER;
  if (!Usable(device->state)) return ACAMERA_ERROR_CAMERA_DISCONNECTED;
  return MakeObject(request, Op::kCreateRequest, ndkcam::kRequests, ACaptureRequest());
}

// Creates a session and makes it the device's current one; a device has one at a time, so an
// earlier session is closed. The windows are copied, so the container and outputs may be freed
// afterwards.
camera_status_t ACameraDevice_createCaptureSession(ACameraDevice* device,
                                                   const ACaptureSessionOutputContainer* outputs,
                                                   const ACameraCaptureSession_stateCallbacks* callbacks,
                                                   ACameraCaptureSession** session) {
  ndkcam::LogCall("ACameraDevice_createCaptureSession");
  if (!device || !outputs || !session) return ACAMERA_ERROR_INVALID_PARAMETER;
  *session = nullptr;
  if (outputs->outputs.empty()) return ACAMERA_ERROR_INVALID_PARAMETER;
  if (!Usable(device->state)) return ACAMERA_ERROR_CAMERA_DISCONNECTED;
  if (int s = ndkcam::Fault(Op::kCreateSession)) return static_cast<camera_status_t>(s);
  std::shared_ptr<DeviceState> dev = device->state;
  auto state = std::make_shared<SessionState>();
  state->deviceSerial = dev->serial;
  state->device = dev;
  state->cameraId = dev->id;
  if (callbacks) state->callbacks = *callbacks;
  for (const ACaptureSessionOutput* o : outputs->outputs) state->outputs.push_back(o->window);
  state->handle = new ACameraCaptureSession{state};
  std::shared_ptr<SessionState> previous;
  {
    std::lock_guard<std::mutex> lock(dev->mutex);
    // The exchange happens under the lock, but the old session is closed after it, since
    // CloseSession waits for a frame that may need this mutex. Its onClosed is posted before the
    // new session's onReady.
    previous = std::move(dev->session);
    dev->session = state;
  }
  if (previous) CloseSession(previous);
  ndkcam::LiveAdd(ndkcam::kSessions, 1);
  PostSession(state, state->callbacks.onReady);
  *session = state->handle;
  return ACAMERA_OK;
}

// ---- Session outputs -----------------------------------------------------------

camera_status_t ACaptureSessionOutput_create(ANativeWindow* window, ACaptureSessionOutput** output) {
  ndkcam::LogCall("ACaptureSessionOutput_create");
  if (!window) return ACAMERA_ERROR_INVALID_PARAMETER;
  return MakeObject(output, Op::kOutputCreate, ndkcam::kOutputs, ACaptureSessionOutput{window});
}

void ACaptureSessionOutput_free(ACaptureSessionOutput* output) {
  ndkcam::LogCall("ACaptureSessionOutput_free");
  FreeObject(output, ndkcam::kOutputs);
}

camera_status_t ACaptureSessionOutputContainer_create(ACaptureSessionOutputContainer** container) {
  ndkcam::LogCall("ACaptureSessionOutputContainer_create");
  return MakeObject(container, Op::kContainerCreate, ndkcam::kContainers, ACaptureSessionOutputContainer());
}

void ACaptureSessionOutputContainer_free(ACaptureSessionOutputContainer* container) {
  ndkcam::LogCall("ACaptureSessionOutputContainer_free");
  FreeObject(container, ndkcam::kContainers);
}

camera_status_t ACaptureSessionOutputContainer_add(ACaptureSessionOutputContainer* container,
                                                   const ACaptureSessionOutput* output) {
  ndkcam::LogCall("ACaptureSessionOutputContainer_add");
  if (!container || !output) return ACAMERA_ERROR_INVALID_PARAMETER;
  if (int s = ndkcam::Fault(Op::kContainerAdd)) return static_cast<camera_status_t>(s);
  auto& list = container->outputs;
  // Adding the same output twice succeeds and keeps one entry. The comparison is by output object,
  // not by window.
  if (std::find(list.begin(), list.end(), output) == list.end()) list.push_back(output);
  return ACAMERA_OK;
}

camera_status_t ACaptureSessionOutputContainer_remove(ACaptureSessionOutputContainer* container,
                                                      const ACaptureSessionOutput* output) {
  ndkcam::LogCall("ACaptureSessionOutputContainer_remove");
  if (!container || !output) return ACAMERA_ERROR_INVALID_PARAMETER;
  auto& list = container->outputs;
  list.erase(std::remove(list.begin(), list.end(), output), list.end());
  return ACAMERA_OK;
}

// ---- Requests ------------------------------------------------------------------

camera_status_t ACameraOutputTarget_create(ANativeWindow* window, ACameraOutputTarget** target) {
  ndkcam::LogCall("ACameraOutputTarget_create");
  if (!window) return ACAMERA_ERROR_INVALID_PARAMETER;
  return MakeObject(target, Op::kTargetCreate, ndkcam::kTargets, ACameraOutputTarget{window});
}

void ACameraOutputTarget_free(ACameraOutputTarget* target) {
  ndkcam::LogCall("ACameraOutputTarget_free");
  FreeObject(target, ndkcam::kTargets);
}

camera_status_t ACaptureRequest_addTarget(ACaptureRequest* request, const ACameraOutputTarget* target) {
  ndkcam::LogCall("ACaptureRequest_addTarget");
  if (!request || !target) return ACAMERA_ERROR_INVALID_PARAMETER;
  if (int s = ndkcam::Fault(Op::kAddTarget)) return static_cast<camera_status_t>(s);
  auto& list = request->targets;
  // Compared by window, so two target objects for the same window count as one and the window gets
  // each frame once.
  if (std::find(list.begin(), list.end(), target->window) == list.end()) list.push_back(target->window);
  return ACAMERA_OK;
}

camera_status_t ACaptureRequest_removeTarget(ACaptureRequest* request, const ACameraOutputTarget* target) {
  ndkcam::LogCall("ACaptureRequest_removeTarget");
  if (!request || !target) return ACAMERA_ERROR_INVALID_PARAMETER;
  auto& list = request->targets;
  // Any target object for the same window removes it; a window that is not in the list is no
  // error.
  list.erase(std::remove(list.begin(), list.end(), target->window), list.end());
  return ACAMERA_OK;
}

camera_status_t ACaptureRequest_setEntry_i32(ACaptureRequest* request, uint32_t tag, uint32_t count,
                                             const int32_t* data) {
  ndkcam::LogCall("ACaptureRequest_setEntry_i32");
  if (!request || !data || count == 0 || count > 64) return ACAMERA_ERROR_INVALID_PARAMETER;
  if (tag == ACAMERA_CONTROL_AE_TARGET_FPS_RANGE) {
    if (int s = ndkcam::Fault(Op::kSetFpsRange)) return static_cast<camera_status_t>(s);
    // Accepts ranges such as {15, 30} and refuses {30, 15}. setRepeatingRequest relies on this
    // check when it reads two elements and uses the upper one as a divisor.
    if (count != 2 || data[0] < 1 || data[0] > data[1] || data[1] > 120) return ACAMERA_ERROR_INVALID_PARAMETER;
  }
  SetEntry(request->i32, tag, std::vector<int32_t>(data, data + count));
  return ACAMERA_OK;
}

camera_status_t ACaptureRequest_setEntry_u8(ACaptureRequest* request, uint32_t tag, uint32_t count,
                                            const uint8_t* data) {
  ndkcam::LogCall("ACaptureRequest_setEntry_u8");
  // A count of at least 1 lets setRepeatingRequest read the first byte of an entry without
  // checking its size.
  if (!request || !data || count == 0 || count > 64) return ACAMERA_ERROR_INVALID_PARAMETER;
  if (tag == ACAMERA_CONTROL_EFFECT_MODE) {
    if (int s = ndkcam::Fault(Op::kSetEffectMode)) return static_cast<camera_status_t>(s);
  } else if (tag == ACAMERA_CONTROL_AF_MODE) {
    if (int s = ndkcam::Fault(Op::kSetAfMode)) return static_cast<camera_status_t>(s);
  }
  SetEntry(request->u8, tag, std::vector<uint8_t>(data, data + count));
  return ACAMERA_OK;
}

void ACaptureRequest_free(ACaptureRequest* request) {
  ndkcam::LogCall("ACaptureRequest_free");
  FreeObject(request, ndkcam::kRequests);
}

// ---- Sessions ------------------------------------------------------------------

camera_status_t ACameraCaptureSession_setRepeatingRequest(ACameraCaptureSession* session,
                                                          ACameraCaptureSession_captureCallbacks* callbacks,
                                                          int numRequests, ACaptureRequest** requests,
                                                          int* captureSequenceId) {
  (void)callbacks;
  ndkcam::LogCall("ACameraCaptureSession_setRepeatingRequest");
  if (!session || numRequests != 1 || !requests || !requests[0]) return ACAMERA_ERROR_INVALID_PARAMETER;
  std::shared_ptr<SessionState> state = session->state;
  const ACaptureRequest& request = *requests[0];
  if (request.targets.empty()) return ACAMERA_ERROR_INVALID_PARAMETER;
  // Each target must be one of the windows the session was created with; a single foreign window
  // refuses the whole request.
  for (ANativeWindow* t : request.targets) {
    if (std::find(state->outputs.begin(), state->outputs.end(), t) == state->outputs.end()) {
      return ACAMERA_ERROR_INVALID_PARAMETER;
    }
  }
  std::shared_ptr<DeviceState> device = state->device.lock();
  if (!Usable(device)) return ACAMERA_ERROR_CAMERA_DISCONNECTED;
  if (int s = ndkcam::Fault(Op::kSetRepeating)) return static_cast<camera_status_t>(s);

  auto stream = std::make_shared<Stream>();
  stream->device = device;
  stream->cameraId = state->cameraId;
  stream->targets = request.targets;
  camera_testing::RequestSettings& settings = stream->settings;
  settings.running = true;
  settings.targets = static_cast<int>(request.targets.size());
  if (const auto* range = GetEntry(request.i32, ACAMERA_CONTROL_AE_TARGET_FPS_RANGE)) {
    settings.fpsMin = (*range)[0];
    settings.fpsMax = (*range)[1];
    // The stream runs at the upper end: a range of {15, 30} gives 30 fps.
    stream->fps = (*range)[1];
  }
  if (const auto* effect = GetEntry(request.u8, ACAMERA_CONTROL_EFFECT_MODE)) {
    settings.effectMode = (*effect)[0];
    stream->effect = (*effect)[0];
  }
  if (const auto* af = GetEntry(request.u8, ACAMERA_CONTROL_AF_MODE)) settings.afMode = (*af)[0];

  std::shared_ptr<Stream> previous;
  bool wasActive;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Tested under the same lock that installs the stream, so a stream cannot be put into a
    // session that CloseSession has already emptied.
    if (state->closed) return ACAMERA_ERROR_SESSION_CLOSED;
    previous = std::move(state->stream);
    state->stream = stream;
    wasActive = state->active;
    state->active = true;
  }
  // The old stream is stopped before the new settings are recorded, because StopStream records
  // running as false and would otherwise overwrite them.
  StopStream(previous);
  ndkcam::RecordRequest(stream->cameraId, settings);
  StartStream(stream);
  if (!wasActive) PostSession(state, state->callbacks.onActive);
  static std::atomic<int> sequence{0};
  // Numbers start at 1 and are shared by all sessions; one is used up only when the caller asks
  // for it.
  if (captureSequenceId) *captureSequenceId = ++sequence;
  return ACAMERA_OK;
}

// Ends the stream but leaves the session open for another request. On an idle session it succeeds
// without posting onReady.
camera_status_t ACameraCaptureSession_stopRepeating(ACameraCaptureSession* session) {
  ndkcam::LogCall("ACameraCaptureSession_stopRepeating");
  if (!session) return ACAMERA_ERROR_INVALID_PARAMETER;
  std::shared_ptr<SessionState> state = session->state;
  std::shared_ptr<Stream> stream;
  bool wasActive;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->closed) return ACAMERA_ERROR_SESSION_CLOSED;
    stream = std::move(state->stream);
    wasActive = state->active;
    state->active = false;
  }
  StopStream(stream);
  if (wasActive) PostSession(state, state->callbacks.onReady);
  return ACAMERA_OK;
}

// Ends the session if that has not happened yet and gives up its handle, also when a newer session
// or the device has closed it before.
void ACameraCaptureSession_close(ACameraCaptureSession* session) {
  ndkcam::LogCall("ACameraCaptureSession_close");
  if (!session) return;
  std::shared_ptr<SessionState> state = session->state;
  if (std::shared_ptr<DeviceState> device = state->device.lock()) {
    std::lock_guard<std::mutex> lock(device->mutex);
    // By now the device may have a newer session, which must stay in place.
    if (device->session == state) device->session.reset();
  }
  CloseSession(state);
  // The handle goes after every callback already posted with it.
  ndkcam::PostCallback(
      state->deviceSerial,
      [session] {
        // The live count falls only when this runs, so Live() can still show the session just
        // after the close call returns.
        delete session;
        ndkcam::LiveAdd(ndkcam::kSessions, -1);
      },
      true);
}

}  // extern "C"
