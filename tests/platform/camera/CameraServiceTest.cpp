// The synthetic camera service: ids and characteristics, devices, sessions,
// paced frames, device faults, injected failures and callback threading.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "CameraTestUtil.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

using namespace camera_testing;

namespace {

// Device and session callbacks, with the thread they arrived on.
struct Callbacks {
  // Guards the counters, lastError and onCallerThread, which callback threads write while the test
  // thread waits on them.
  std::mutex mutex;
  std::condition_variable cv;
  int disconnected = 0, errors = 0, lastError = 0, closed = 0, ready = 0, active = 0;
  bool onCallerThread = false;
  // Taken when the object is built, so it must be built on the thread that makes the camera calls;
  // otherwise onCallerThread compares against the wrong thread.
  std::thread::id caller = std::this_thread::get_id();

  // The counter must be a member of this same object, because only this object's mutex is held
  // while it changes. Waiters may be watching different counters, hence notify_all.
  void Note(int& counter) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counter;
    if (std::this_thread::get_id() == caller) onCallerThread = true;
    cv.notify_all();
  }
  // Takes the counter by reference so the predicate rereads it under the lock after each wake. The
  // comparison is "at least n", so a callback that came before the wait satisfies it at once.
  // Gives false after 20 seconds.
  bool WaitFor(int& counter, int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return counter >= n; });
  }
  static Callbacks* Of(void* c) { return static_cast<Callbacks*>(c); }
  static void OnDisconnected(void* c, ACameraDevice*) { Of(c)->Note(Of(c)->disconnected); }
  static void OnError(void* c, ACameraDevice*, int error) {
    { std::lock_guard<std::mutex> lock(Of(c)->mutex); Of(c)->lastError = error; }
    // The lock taken for lastError has been released by now, since Note locks the same
    // non-recursive mutex. Storing the code before counting means that a waiter who sees the new
    // count also sees its code.
    Of(c)->Note(Of(c)->errors);
  }
  static void OnClosed(void* c, ACameraCaptureSession*) { Of(c)->Note(Of(c)->closed); }
  static void OnReady(void* c, ACameraCaptureSession*) { Of(c)->Note(Of(c)->ready); }
  static void OnActive(void* c, ACameraCaptureSession*) { Of(c)->Note(Of(c)->active); }

  // Both tables carry this object's address as their context, so the object must stay in place and
  // outlive the device and session that were given them.
  ACameraDevice_StateCallbacks device{this, OnDisconnected, OnError};
  ACameraCaptureSession_stateCallbacks session{this, OnClosed, OnReady, OnActive};
};

// One camera streaming into one reader, built and torn down in the order the
// engine uses.
struct Pipeline {
  ACameraManager* manager = nullptr;
  ACameraDevice* device = nullptr;
  AImageReader* reader = nullptr;
  ANativeWindow* window = nullptr;
  ACaptureSessionOutput* output = nullptr;
  ACaptureSessionOutputContainer* container = nullptr;
  ACaptureRequest* request = nullptr;
  ACameraCaptureSession* session = nullptr;
  ACameraOutputTarget* target = nullptr;
  // Declared before listener, whose initializer takes the sink's address. The sink keeps its
  // counters and last picture when Stop runs, so a second run that expects counts from zero needs
  // a new Pipeline.
  camtest::FrameSink sink;
  AImageReader_ImageListener listener = sink.Listener();

  // Builds the chain one handle at a time and returns the first failing status, leaving the later
  // handles null. The caller has to run Stop even after a failure, to release what was already
  // made. A negative effect leaves the effect entry unset, while 0 is a real mode and is written
  // to the request.
  camera_status_t Start(Callbacks& cb, const char* id, int w, int h, int fps, int effect = -1) {
    manager = ACameraManager_create();
    // The reader reports a media status, which is a different type from the camera status returned
    // here, so its failure is mapped to one general camera error.
    if (AImageReader_new(w, h, AIMAGE_FORMAT_YUV_420_888, 3, &reader) != AMEDIA_OK) return ACAMERA_ERROR_UNKNOWN;
    AImageReader_getWindow(reader, &window);
    AImageReader_setImageListener(reader, &listener);
    camera_status_t s;
    if ((s = ACameraManager_openCamera(manager, id, &cb.device, &device)) != ACAMERA_OK) return s;
    // The output and, further down, the target are both made from the reader's window. That shared
    // window is what makes the request's target belong to the session.
    if ((s = ACaptureSessionOutput_create(window, &output)) != ACAMERA_OK) return s;
    if ((s = ACaptureSessionOutputContainer_create(&container)) != ACAMERA_OK) return s;
    if ((s = ACaptureSessionOutputContainer_add(container, output)) != ACAMERA_OK) return s;
    if ((s = ACameraDevice_createCaptureRequest(device, TEMPLATE_PREVIEW, &request)) != ACAMERA_OK) return s;
    if ((s = ACameraDevice_createCaptureSession(device, container, &cb.session, &session)) != ACAMERA_OK) return s;
    // Equal minimum and maximum pin the rate, so frames come at a fixed interval of 1000 / fps
    // milliseconds.
    const int32_t range[2] = {fps, fps};
    if ((s = ACaptureRequest_setEntry_i32(request, ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, 2, range)) != ACAMERA_OK) {
      return s;
    }
    if (effect >= 0) {
      const uint8_t mode = static_cast<uint8_t>(effect);
      if ((s = ACaptureRequest_setEntry_u8(request, ACAMERA_CONTROL_EFFECT_MODE, 1, &mode)) != ACAMERA_OK) return s;
    }
    if ((s = ACameraOutputTarget_create(window, &target)) != ACAMERA_OK) return s;
    if ((s = ACaptureRequest_addTarget(request, target)) != ACAMERA_OK) return s;
    return ACameraCaptureSession_setRepeatingRequest(session, nullptr, 1, &request, nullptr);
  }

  // Takes the chain down from the consumer side: repeating stops first, the target leaves the
  // request before either is freed, the session closes before its device, and the listener is
  // detached before its reader is deleted. After a Start that ended early, the free and close
  // calls without a guard receive null.
  void Stop() {
    if (session) ACameraCaptureSession_stopRepeating(session);
    if (request && target) ACaptureRequest_removeTarget(request, target);
    ACaptureRequest_free(request);
    ACameraOutputTarget_free(target);
    ACameraCaptureSession_close(session);
    if (container && output) ACaptureSessionOutputContainer_remove(container, output);
    ACaptureSessionOutputContainer_free(container);
    ACaptureSessionOutput_free(output);
    // Null here also when a test has closed the device itself or has taken the handle over to
    // close it later.
    if (device) ACameraDevice_close(device);
    AImageReader_setImageListener(reader, nullptr);
    AImageReader_delete(reader);
    ACameraManager_delete(manager);
    // Clearing the handles keeps another Stop from releasing them twice.
    manager = nullptr;
    device = nullptr;
    reader = nullptr;
    window = nullptr;
    output = nullptr;
    container = nullptr;
    request = nullptr;
    session = nullptr;
    target = nullptr;
  }
};

class CameraServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QOZInitialize(1024);
    Reset();
    // Baseline of live handles, taken after Reset. Tests compare against it at their end, so a
    // handle that was not released shows up as a higher total.
    m_before = Live().total();
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body early but still reaches this point, so the virtual
    // clock is turned off here rather than left running for the next test.
    if (QOZVirtualClockIsEnabled()) QOZVirtualClockDisable();
    Reset();
    QOZFinalize();
  }
  int m_before = 0;
};

TEST_F(CameraServiceTest, ListsCamerasWithFacingAndOrientation) {
  ClearCameras();
  ASSERT_TRUE(AddCamera({"front", ACAMERA_LENS_FACING_FRONT, 270, false}));
  ASSERT_TRUE(AddCamera({"back", ACAMERA_LENS_FACING_BACK, 90, false}));
  // An orientation of -1 means the camera publishes no orientation entry; the lookup below then
  // expects "not found" rather than a value.
  ASSERT_TRUE(AddCamera({"ext", ACAMERA_LENS_FACING_EXTERNAL, -1, false}));
  // The last flag makes reading the characteristics fail. The camera is still listed, which is why
  // the list holds four ids.
  ASSERT_TRUE(AddCamera({"broken", ACAMERA_LENS_FACING_BACK, 0, true}));
  // Refused because the id exists already, even though the orientation differs from the first
  // "back".
  EXPECT_FALSE(AddCamera({"back", ACAMERA_LENS_FACING_BACK, 0, false}));

  ACameraManager* manager = ACameraManager_create();
  ASSERT_NE(manager, nullptr);
  ACameraIdList* list = nullptr;
  ASSERT_EQ(ACameraManager_getCameraIdList(manager, &list), ACAMERA_OK);
  ASSERT_EQ(list->numCameras, 4);
  EXPECT_STREQ(list->cameraIds[0], "front");
  EXPECT_STREQ(list->cameraIds[2], "ext");

  struct Row { const char* id; int facing; int orientation; };
  // The facings are written as plain numbers to check the values behind the constants: 0 front, 1
  // back, 2 external.
  for (const Row& row : {Row{"front", 0, 270}, Row{"back", 1, 90}, Row{"ext", 2, -1}}) {
    ACameraMetadata* meta = nullptr;
    ASSERT_EQ(ACameraManager_getCameraCharacteristics(manager, row.id, &meta), ACAMERA_OK) << row.id;
    ACameraMetadata_const_entry entry{};
    ASSERT_EQ(ACameraMetadata_getConstEntry(meta, ACAMERA_LENS_FACING, &entry), ACAMERA_OK);
    EXPECT_EQ(entry.data.u8[0], row.facing) << row.id;
    // Reuses the entry filled by the facing lookup. After a "not found" status its contents are
    // still those of no use to this check, so only the status is compared.
    camera_status_t s = ACameraMetadata_getConstEntry(meta, ACAMERA_SENSOR_ORIENTATION, &entry);
    if (row.orientation < 0) {
      EXPECT_EQ(s, ACAMERA_ERROR_METADATA_NOT_FOUND);
    } else {
      ASSERT_EQ(s, ACAMERA_OK);
      EXPECT_EQ(entry.count, 1u);
      EXPECT_EQ(entry.data.i32[0], row.orientation);
    }
    ACameraMetadata_free(meta);
  }
  ACameraMetadata* meta = nullptr;
  EXPECT_NE(ACameraManager_getCameraCharacteristics(manager, "broken", &meta), ACAMERA_OK);
  // A failed read must leave the output pointer null, so there is nothing to free on this path.
  EXPECT_EQ(meta, nullptr);
  EXPECT_EQ(ACameraManager_getCameraCharacteristics(manager, "nope", &meta), ACAMERA_ERROR_INVALID_PARAMETER);
  ACameraManager_deleteCameraIdList(list);
  ACameraManager_delete(manager);
  EXPECT_EQ(Live().total(), m_before);
}

TEST_F(CameraServiceTest, OpenRefusesBadIdsAndASecondUser) {
  ACameraManager* manager = ACameraManager_create();
  Callbacks cb;
  ACameraDevice* device = nullptr;
  EXPECT_EQ(ACameraManager_openCamera(manager, nullptr, &cb.device, &device), ACAMERA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ACameraManager_openCamera(manager, "", &cb.device, &device), ACAMERA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ACameraManager_openCamera(manager, "7", &cb.device, &device), ACAMERA_ERROR_INVALID_PARAMETER);
  // Checked after all three refusals: null, empty and unknown ids must not write a handle.
  EXPECT_EQ(device, nullptr);
  ASSERT_EQ(ACameraManager_openCamera(manager, "0", &cb.device, &device), ACAMERA_OK);
  EXPECT_TRUE(IsOpen("0"));
  ACameraDevice* second = nullptr;
  // A camera has one user at a time, even through the same manager. Closing the first device frees
  // the id, and the same open then succeeds.
  EXPECT_EQ(ACameraManager_openCamera(manager, "0", &cb.device, &second), ACAMERA_ERROR_CAMERA_IN_USE);
  EXPECT_EQ(ACameraDevice_close(device), ACAMERA_OK);
  EXPECT_FALSE(IsOpen("0"));
  ASSERT_EQ(ACameraManager_openCamera(manager, "0", &cb.device, &second), ACAMERA_OK);
  ACameraDevice_close(second);
  ACameraManager_delete(manager);
  EXPECT_EQ(Live().total(), m_before);
}

TEST_F(CameraServiceTest, FramesArriveAtTheRequestedRateInOrder) {
  // The argument is the starting tick. From here time moves only through QOZVirtualClockAdvance,
  // which makes exact frame counts possible.
  QOZVirtualClockEnable(1000);
  Callbacks cb;
  Pipeline p;
  ASSERT_EQ(p.Start(cb, "0", 320, 240, 15), ACAMERA_OK);
  // Time is moved only after the session has reported active, so the first interval is not spent
  // before streaming has begun.
  ASSERT_TRUE(cb.WaitFor(cb.active, 1));
  // One frame interval at a time, each frame taken before the next is due.
  for (int i = 1; i <= 15; ++i) {
    // At 15 frames per second the interval is 66.67 ms, so 67 ms passes one due time per step.
    // After 15 steps 1005 ms have gone by: frame 15 was due at 1000 and the next is due at about
    // 1067, which gives exactly 15 frames.
    QOZVirtualClockAdvance(67);
    ASSERT_TRUE(p.sink.WaitFor(i));
  }
  EXPECT_EQ(FramesProduced("0"), 15);
  std::vector<uint32_t> counters = p.sink.Counters();
  ASSERT_EQ(counters.size(), 15u);
  for (uint32_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], i);
  EXPECT_EQ(p.sink.LastCamera(), 0);
  // A whole second at once still yields exactly one frame per interval.
  QOZVirtualClockAdvance(1000);
  // The total is now 2005 ms; the thirtieth frame was due at 2000 and the next is due at about
  // 2067. The producer's count is used here instead of the sink's, because acquiring the latest
  // image skips older ones when several are queued.
  EXPECT_EQ(FramesProduced("0"), 30);
  RequestSettings settings = LastRequest("0");
  EXPECT_TRUE(settings.running);
  EXPECT_EQ(settings.fpsMin, 15);
  EXPECT_EQ(settings.fpsMax, 15);
  p.Stop();
  // The last request stays readable after the session and device are closed, with only its running
  // state gone.
  EXPECT_FALSE(LastRequest("0").running);
  EXPECT_FALSE(cb.onCallerThread);
  EXPECT_EQ(Live().total(), m_before);
}

// Pictures drawn once: frame n shows picture n % count, the same bytes as a
// freshly drawn picture of that number, whatever the frame counter has reached.
TEST_F(CameraServiceTest, PredrawnPicturesRepeatInACycle) {
  // Set before Start so that the very first frame already comes from the cycle.
  SetPredrawnPictures(3);
  QOZVirtualClockEnable(1000);
  Callbacks cb;
  Pipeline p;
  ASSERT_EQ(p.Start(cb, "0", 64, 48, 10), ACAMERA_OK);
  for (int i = 1; i <= 7; ++i) {
    QOZVirtualClockAdvance(100);
    ASSERT_TRUE(p.sink.WaitFor(i));
    // Picture numbers start at 0 while i starts at 1. Frame i = 4 gives (4 - 1) % 3 = 0, so the
    // first picture returns.
    EXPECT_EQ(p.sink.LastPicture(), ReferencePicture(64, 48, static_cast<uint32_t>((i - 1) % 3), 0)) << "frame " << i;
  }
  // The counter is read out of the picture itself, so it repeats with the pictures, while
  // FramesProduced goes on to 7.
  EXPECT_EQ(p.sink.Counters(), (std::vector<uint32_t>{0, 1, 2, 0, 1, 2, 0}));
  EXPECT_EQ(FramesProduced("0"), 7);
  p.Stop();
  EXPECT_EQ(Live().total(), m_before);
  Reset();  // back to drawing every frame
  // Starts the second run at tick 1000 like the first.
  QOZVirtualClockEnable(1000);
  Pipeline fresh;
  ASSERT_EQ(fresh.Start(cb, "0", 64, 48, 10), ACAMERA_OK);
  // Four frames are the fewest that tell the two modes apart: a cycle of three would show 0 again
  // in the fourth, whereas a freshly drawn one shows 3.
  for (int i = 1; i <= 4; ++i) {
    QOZVirtualClockAdvance(100);
    ASSERT_TRUE(fresh.sink.WaitFor(i));
  }
  EXPECT_EQ(fresh.sink.Counters(), (std::vector<uint32_t>{0, 1, 2, 3}));
  fresh.Stop();
}

TEST_F(CameraServiceTest, TheTickOfEachDrawnFrameIsKept) {
  QOZVirtualClockEnable(1000);
  Callbacks cb;
  Pipeline p;
  // The stream starts at tick 1000 and 10 frames per second give a 100 ms interval, so the three
  // frames are drawn at 1100, 1200 and 1300.
  ASSERT_EQ(p.Start(cb, "0", 64, 48, 10), ACAMERA_OK);
  for (int i = 1; i <= 3; ++i) {
    QOZVirtualClockAdvance(100);
    ASSERT_TRUE(p.sink.WaitFor(i));
  }
  uint64_t tick = 0;
  for (uint32_t frame = 0; frame < 3; ++frame) {
    ASSERT_TRUE(FrameDrawTick("0", frame, &tick)) << frame;
    EXPECT_EQ(tick, 1100u + 100u * frame);  // frame k is due (k + 1) x 100 ms after the start
  }
  // Frame 3 would be due at 1400, which the clock has not reached, and camera "1" has not been
  // started. Both lookups report failure instead of a tick.
  EXPECT_FALSE(FrameDrawTick("0", 3, &tick));
  EXPECT_FALSE(FrameDrawTick("1", 0, &tick));
  p.Stop();
}

TEST_F(CameraServiceTest, FramesFlowOnTheRealClock) {
  Callbacks cb;
  Pipeline p;
  ASSERT_EQ(p.Start(cb, "1", 160, 120, 30), ACAMERA_OK);
  ASSERT_TRUE(p.sink.WaitFor(5));
  std::vector<uint32_t> counters = p.sink.Counters();
  // On the real clock the listener may run late and skip frames, so the counters have to rise but
  // need not be consecutive.
  for (size_t i = 1; i < counters.size(); ++i) EXPECT_LT(counters[i - 1], counters[i]);
  EXPECT_EQ(p.sink.LastCamera(), 1);
  p.Stop();
  EXPECT_EQ(Live().total(), m_before);
}

TEST_F(CameraServiceTest, EffectModesChangeThePicture) {
  for (int mode : {int{ACAMERA_CONTROL_EFFECT_MODE_OFF}, int{ACAMERA_CONTROL_EFFECT_MODE_MONO},
                   int{ACAMERA_CONTROL_EFFECT_MODE_NEGATIVE}, int{ACAMERA_CONTROL_EFFECT_MODE_SEPIA}, 109}) {
    // Each mode gets its own clock, callbacks and pipeline, so its picture is frame 0 and can be
    // compared with a reference drawn for counter 0, camera 0.
    QOZVirtualClockEnable(0);
    Callbacks cb;
    Pipeline p;
    ASSERT_EQ(p.Start(cb, "0", 64, 48, 10, mode), ACAMERA_OK);
    QOZVirtualClockAdvance(100);
    ASSERT_TRUE(p.sink.WaitFor(1));
    EXPECT_EQ(p.sink.LastPicture(), ReferencePicture(64, 48, 0, 0, mode)) << "mode " << mode;
    EXPECT_EQ(LastRequest("0").effectMode, mode);
    p.Stop();
    QOZVirtualClockDisable();
  }
  std::vector<uint8_t> plain = ReferencePicture(64, 48, 0, 0);
  std::vector<uint8_t> mono = ReferencePicture(64, 48, 0, 0, ACAMERA_CONTROL_EFFECT_MODE_MONO);
  // The luma plane takes 64 x 48 = 3072 bytes, so this index is the first chroma byte. 128 is
  // neutral chroma, as expected without colour; the plain picture must differ there, or the check
  // would pass with no effect applied.
  EXPECT_EQ(mono[64 * 48], 128);
  EXPECT_NE(plain[64 * 48], 128);
}

TEST_F(CameraServiceTest, DisconnectAndErrorReachTheDeviceCallbacks) {
  Callbacks cb;
  Pipeline p;
  ASSERT_EQ(p.Start(cb, "0", 64, 48, 30), ACAMERA_OK);
  ASSERT_TRUE(Disconnect("0"));
  ASSERT_TRUE(cb.WaitFor(cb.disconnected, 1));
  EXPECT_FALSE(cb.onCallerThread);
  // The service stops the repeating request by itself on a disconnect, without a call from the
  // user.
  EXPECT_FALSE(LastRequest("0").running);
  ACaptureRequest* request = nullptr;
  // The device handle still exists after the disconnect and must still be closed, but new work on
  // it or its session is refused with the disconnected status.
  EXPECT_EQ(ACameraDevice_createCaptureRequest(p.device, TEMPLATE_PREVIEW, &request),
            ACAMERA_ERROR_CAMERA_DISCONNECTED);
  EXPECT_EQ(ACameraCaptureSession_setRepeatingRequest(p.session, nullptr, 1, &p.request, nullptr),
            ACAMERA_ERROR_CAMERA_DISCONNECTED);
  p.Stop();

  // The codes are handed to the callback unchanged, including a negative one. They must count as
  // errors and not as disconnects.
  for (int error : {4, 6, -10012}) {
    Callbacks cb2;
    Pipeline q;
    ASSERT_EQ(q.Start(cb2, "1", 64, 48, 30), ACAMERA_OK);
    ASSERT_TRUE(RaiseDeviceError("1", error));
    // The close waits for the pending callback: it has run when close returns.
    ACameraDevice_close(q.device);
    // Closed above, so Stop must skip the device.
    q.device = nullptr;
    std::unique_lock<std::mutex> lock(cb2.mutex);
    EXPECT_EQ(cb2.errors, 1);
    EXPECT_EQ(cb2.lastError, error);
    EXPECT_EQ(cb2.disconnected, 0);
    // Stop closes the session, and a session callback would need this mutex in Note. Holding it
    // across Stop could block that callback.
    lock.unlock();
    q.Stop();
  }
  // Camera "1" has been closed in every round above, so there is no open device to disconnect.
  EXPECT_FALSE(Disconnect("1"));
}

TEST_F(CameraServiceTest, SessionCallbacksAndWithheldClose) {
  for (bool withhold : {false, true}) {
    WithholdSessionClosed(withhold);
    Callbacks cb;
    Pipeline p;
    ASSERT_EQ(p.Start(cb, "0", 64, 48, 30), ACAMERA_OK);
    // Waiting for active before stopping fixes the order of the callbacks: ready, active, ready
    // again, then closed.
    ASSERT_TRUE(cb.WaitFor(cb.active, 1));
    // The device is taken out of the pipeline so that Stop closes only the session. Closing the
    // device afterwards gives a clear point at which no more callbacks are due and the counts are
    // final.
    ACameraDevice* device = p.device;
    p.device = nullptr;
    p.Stop();
    ACameraDevice_close(device);  // drains every callback of the device
    std::lock_guard<std::mutex> lock(cb.mutex);
    EXPECT_EQ(cb.active, 1);
    EXPECT_EQ(cb.ready, 2);  // created idle, then stopped
    // Withholding affects the closed callback alone; the ready and active counts are the same in
    // both rounds.
    EXPECT_EQ(cb.closed, withhold ? 0 : 1);
  }
}

TEST_F(CameraServiceTest, RepeatingRequestNeedsTargetsOfTheSession) {
  Callbacks cb;
  Pipeline p;
  ASSERT_EQ(p.Start(cb, "0", 64, 48, 30), ACAMERA_OK);
  AImageReader* other = nullptr;
  ASSERT_EQ(AImageReader_new(64, 48, AIMAGE_FORMAT_YUV_420_888, 2, &other), AMEDIA_OK);
  ANativeWindow* otherWindow = nullptr;
  AImageReader_getWindow(other, &otherWindow);
  // A valid target, but on the window of a second reader that was not added to the session's
  // outputs.
  ACameraOutputTarget* stranger = nullptr;
  ASSERT_EQ(ACameraOutputTarget_create(otherWindow, &stranger), ACAMERA_OK);
  ACaptureRequest* request = nullptr;
  ASSERT_EQ(ACameraDevice_createCaptureRequest(p.device, TEMPLATE_PREVIEW, &request), ACAMERA_OK);
  // The request is submitted twice with the same expected status, for two different reasons: first
  // it has no target, then it has only the foreign one.
  EXPECT_EQ(ACameraCaptureSession_setRepeatingRequest(p.session, nullptr, 1, &request, nullptr),
            ACAMERA_ERROR_INVALID_PARAMETER);  // no target
  ACaptureRequest_addTarget(request, stranger);
  EXPECT_EQ(ACameraCaptureSession_setRepeatingRequest(p.session, nullptr, 1, &request, nullptr),
            ACAMERA_ERROR_INVALID_PARAMETER);  // not an output of the session
  // A range whose minimum is above its maximum is refused when the entry is set, before any
  // request is submitted.
  const int32_t bad[2] = {30, 15};
  EXPECT_EQ(ACaptureRequest_setEntry_i32(request, ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, 2, bad),
            ACAMERA_ERROR_INVALID_PARAMETER);
  // Adding the same target twice is harmless; a new request replaces the old.
  ACaptureRequest_addTarget(p.request, p.target);
  const int32_t range[2] = {7, 7};
  ACaptureRequest_setEntry_i32(p.request, ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, 2, range);
  const uint8_t af = 103;
  ACaptureRequest_setEntry_u8(p.request, ACAMERA_CONTROL_AF_MODE, 1, &af);
  // The repeating request from Start is still running; submitting again replaces its settings
  // without stopping it first.
  ASSERT_EQ(ACameraCaptureSession_setRepeatingRequest(p.session, nullptr, 1, &p.request, nullptr), ACAMERA_OK);
  RequestSettings s = LastRequest("0");
  EXPECT_EQ(s.fpsMax, 7);
  EXPECT_EQ(s.afMode, 103);
  // The target was added once in Start and once above, yet it counts once.
  EXPECT_EQ(s.targets, 1);
  // The foreign target is still attached to this request, so the request is freed first, then the
  // target, then the reader that owns the window.
  ACaptureRequest_free(request);
  ACameraOutputTarget_free(stranger);
  AImageReader_delete(other);
  p.Stop();
  EXPECT_EQ(Live().total(), m_before);
}

TEST_F(CameraServiceTest, EveryCallCanBeMadeToFail) {
  struct Row { Op op; int status; };
  const Row rows[] = {
      {Op::kOpenCamera, ACAMERA_ERROR_CAMERA_DEVICE},   {Op::kOutputCreate, ACAMERA_ERROR_UNKNOWN},
      {Op::kContainerCreate, ACAMERA_ERROR_UNKNOWN},   {Op::kContainerAdd, ACAMERA_ERROR_INVALID_PARAMETER},
      {Op::kCreateRequest, ACAMERA_ERROR_UNKNOWN},      {Op::kCreateSession, ACAMERA_ERROR_CAMERA_DEVICE},
      {Op::kSetFpsRange, ACAMERA_ERROR_INVALID_PARAMETER}, {Op::kSetEffectMode, ACAMERA_ERROR_UNKNOWN},
      {Op::kTargetCreate, ACAMERA_ERROR_UNKNOWN},       {Op::kAddTarget, ACAMERA_ERROR_UNKNOWN},
      {Op::kSetRepeating, ACAMERA_ERROR_CAMERA_DEVICE},
  };
  for (const Row& row : rows) {
    // Arms one failure for the given call. The expected result is the same status, so Start must
    // pass it on without translating it.
    FailCall(row.op, row.status);
    Callbacks cb;
    Pipeline p;
    // Effect 0 is passed instead of the default so that the effect entry is really set; with -1
    // the kSetEffectMode row would have no call to fail.
    EXPECT_EQ(p.Start(cb, "0", 64, 48, 30, 0), row.status) << static_cast<int>(row.op);
    // The failing call was reached, and it was not repeated.
    EXPECT_EQ(CallCount(row.op), 1);
    // Releases a chain broken off at a different point in each row; the live count then shows
    // whether each partial build was fully undone.
    p.Stop();
    EXPECT_EQ(Live().total(), m_before) << static_cast<int>(row.op);
    // Once only: the same build now works.
    Pipeline q;
    EXPECT_EQ(q.Start(cb, "0", 64, 48, 30, 0), ACAMERA_OK);
    q.Stop();
    // Also brings the call counts back to zero. The full build above made every call of the table
    // once, so the next row would otherwise count more than 1.
    Reset();
  }
  FailCall(Op::kManagerCreate);
  EXPECT_EQ(ACameraManager_create(), nullptr);
  // A count of -1 keeps the failure armed, so both calls below fail and the list can be read only
  // after ClearFailures.
  FailCall(Op::kGetIdList, ACAMERA_ERROR_CAMERA_DISCONNECTED, -1);
  ACameraManager* manager = ACameraManager_create();
  ACameraIdList* list = nullptr;
  EXPECT_EQ(ACameraManager_getCameraIdList(manager, &list), ACAMERA_ERROR_CAMERA_DISCONNECTED);
  EXPECT_EQ(ACameraManager_getCameraIdList(manager, &list), ACAMERA_ERROR_CAMERA_DISCONNECTED);
  ClearFailures();
  ASSERT_EQ(ACameraManager_getCameraIdList(manager, &list), ACAMERA_OK);
  ACameraManager_deleteCameraIdList(list);
  ACameraManager_delete(manager);
}

TEST_F(CameraServiceTest, OpenDelayFollowsThePlatformClock) {
  QOZVirtualClockEnable(0);
  SetOpenDelay(3500);
  ACameraManager* manager = ACameraManager_create();
  // Starts at 1, which is not a camera status: success is 0 and errors are negative. It therefore
  // marks that the open has not returned.
  std::atomic<int> result{1};
  ACameraDevice* device = nullptr;
  // Drops the entry left by creating the manager, so the first entry to appear is the open call
  // itself.
  ClearCallLog();
  // The open blocks until the virtual clock has moved on, and this thread is the one that moves
  // it, so the call needs a thread of its own.
  std::thread opener([&] { result = ACameraManager_openCamera(manager, "0", nullptr, &device); });
  while (CallLog().empty()) std::this_thread::yield();  // the delay counts from the call
  // One millisecond short of the 3500 delay; the single step after it completes the delay and
  // releases the open.
  QOZVirtualClockAdvance(3499);
  EXPECT_EQ(result.load(), 1);  // still asleep
  QOZVirtualClockAdvance(1);
  opener.join();
  EXPECT_EQ(result.load(), ACAMERA_OK);
  // The join above makes the handle written by the other thread visible here.
  ACameraDevice_close(device);
  ACameraManager_delete(manager);
}

TEST_F(CameraServiceTest, NoCallsAreMadeWithNullArguments) {
  EXPECT_EQ(ACameraManager_getCameraIdList(nullptr, nullptr), ACAMERA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ACameraDevice_close(nullptr), ACAMERA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ACaptureSessionOutput_create(nullptr, nullptr), ACAMERA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ACaptureRequest_setEntry_u8(nullptr, ACAMERA_CONTROL_EFFECT_MODE, 1, nullptr),
            ACAMERA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ACameraCaptureSession_stopRepeating(nullptr), ACAMERA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ACameraCaptureSession_setRepeatingRequest(nullptr, nullptr, 1, nullptr, nullptr),
            ACAMERA_ERROR_INVALID_PARAMETER);
  // These three return nothing, so the check is simply that they come back when given null.
  ACameraCaptureSession_close(nullptr);
  ACaptureRequest_free(nullptr);
  ACameraManager_delete(nullptr);
  ACameraMetadata_const_entry entry{};
  EXPECT_EQ(ACameraMetadata_getConstEntry(nullptr, ACAMERA_LENS_FACING, &entry), ACAMERA_ERROR_INVALID_PARAMETER);
}

}  // namespace

namespace {

// A user that closes everything from inside its disconnect callback.
struct ClosingUser {
  // Written by the test before it raises the disconnect, then read on the callback thread. It
  // needs no lock as long as that order is kept.
  ACameraCaptureSession* session = nullptr;
  std::atomic<bool> done{false};
  static void OnDisconnected(void* c, ACameraDevice* device) {
    auto* self = static_cast<ClosingUser*>(c);
    ACameraCaptureSession_close(self->session);
    // Closing a device waits for its pending callbacks. Called from inside one, it must not wait
    // for that callback itself, or done would stay false and the test would spin.
    ACameraDevice_close(device);
    // Set last, so seeing it true means that both closes have returned.
    self->done = true;
  }
};

TEST_F(CameraServiceTest, ADeviceClosedFromItsOwnCallbackLeavesNothingBehind) {
  ClosingUser user;
  ACameraDevice_StateCallbacks callbacks{&user, &ClosingUser::OnDisconnected, nullptr};
  ACameraManager* manager = ACameraManager_create();
  AImageReader* reader = nullptr;
  ANativeWindow* window = nullptr;
  ASSERT_EQ(AImageReader_new(64, 48, AIMAGE_FORMAT_YUV_420_888, 2, &reader), AMEDIA_OK);
  AImageReader_getWindow(reader, &window);
  ACameraDevice* device = nullptr;
  ASSERT_EQ(ACameraManager_openCamera(manager, "0", &callbacks, &device), ACAMERA_OK);
  ACaptureSessionOutput* output = nullptr;
  ACaptureSessionOutputContainer* container = nullptr;
  ACaptureSessionOutput_create(window, &output);
  ACaptureSessionOutputContainer_create(&container);
  ACaptureSessionOutputContainer_add(container, output);
  // The session handle must be stored in user before the disconnect, because the callback closes
  // whatever is there.
  ASSERT_EQ(ACameraDevice_createCaptureSession(device, container, nullptr, &user.session), ACAMERA_OK);
  ASSERT_TRUE(Disconnect("0"));
  while (!user.done.load()) std::this_thread::yield();
  // The session's handle goes on the callback thread after the callback.
  for (int i = 0; i < 100000 && Live().sessions > 0; ++i) std::this_thread::yield();
  // The wait above is bounded, so a session that stays alive ends up as a failed count here
  // instead of a hang.
  EXPECT_EQ(Live().sessions, 0);
  EXPECT_EQ(Live().devices, 0);
  EXPECT_FALSE(IsOpen("0"));
  // Only the objects outside the device are released here; the callback has already closed the
  // session and the device, and closing them again would use dead handles.
  ACaptureSessionOutputContainer_free(container);
  ACaptureSessionOutput_free(output);
  AImageReader_delete(reader);
  ACameraManager_delete(manager);
  EXPECT_EQ(Live().total(), m_before);
}

}  // namespace
