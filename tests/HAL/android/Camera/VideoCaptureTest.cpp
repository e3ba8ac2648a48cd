// The camera capture object on the synthetic camera: the shared instance,
// initialisation, the control thread's start and stop with their states,
// frames reaching the capture listener, and lost devices.
#include <gtest/gtest.h>

#include <cstring>

#include "CaptureTestSupport.h"
#include "ImageUtils.h"

using namespace captest;

namespace {

// Two opens hand out one object, and each close gives back one of them. The idle state read
// through b after the first close shows that the object survives until its last user is gone, and
// the manager count of 0 shows that destroying it frees the camera manager without a camRelease
// call. From then on a and b dangle. The third open must report KMR_CAM_STATE_NONE, so nothing of
// the earlier initialisation is carried over.
TEST_F(VideoCaptureTest, OneObjectSharedByItsUsers) {
  CVideoCapture* a = openCameraDriver();
  CVideoCapture* b = openCameraDriver();
  EXPECT_EQ(a, b);
  ASSERT_EQ(a->camInit(), 0);
  EXPECT_EQ(a->getCurrentStatus(), KMR_CAM_STATE_IDLE);
  EXPECT_EQ(closeCameraDriver(), 0);
  EXPECT_EQ(b->getCurrentStatus(), KMR_CAM_STATE_IDLE);  // still alive for the second user
  EXPECT_EQ(closeCameraDriver(), 0);                     // destroyed: released on the way
  EXPECT_EQ(Live().managers, 0);
  CVideoCapture* c = openCameraDriver();
  EXPECT_EQ(c->getCurrentStatus(), KMR_CAM_STATE_NONE);
  closeCameraDriver();
  EXPECT_EQ(closeCameraDriver(), 0);  // nothing left: no effect
}

// The refusals come in the order a client can meet them: calls before camInit, camInit with no
// camera present, camInit with the manager failing, and then a good one on the same object. A
// failed camInit must therefore leave the object able to try again.
TEST_F(VideoCaptureTest, InitialisationAndItsRefusals) {
  CVideoCapture* cam = Open();
  EXPECT_EQ(cam->startCapture(), 1);
  EXPECT_TRUE(Logged("[F#]Not Initialized."));
  _stCamParameters p = Params("cam_back", 640, 480, 15);
  EXPECT_EQ(cam->setParam(p), 1);
  EXPECT_TRUE(Logged("[F#]first, Query GetCamaeraCount. No Camera Device Found", true));
  ClearCameras();
  EXPECT_EQ(cam->camInit(), 1);
  EXPECT_TRUE(Logged("[E#] cannot init camera"));
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_NONE);
  EXPECT_EQ(Live().managers, 0);
  // Brings the synthetic cameras back after ClearCameras. Without it the next camInit would be
  // refused for want of a camera and would not show the manager failure.
  Reset();
  FailCall(Op::kManagerCreate);
  EXPECT_EQ(cam->camInit(), 1);
  EXPECT_TRUE(Logged("[F#] cannot create camera", true));
  ASSERT_EQ(cam->camInit(), 0);
  // The log is emptied so that the message checked below can only come from the repeated camInit,
  // which answers 0 and keeps what is there.
  camtest::LogCapture::Get().Clear();
  EXPECT_EQ(cam->camInit(), 0);
  EXPECT_TRUE(Logged("camera is already initialized."));
  EXPECT_EQ(cam->getCameraCount(), 2);
  EXPECT_EQ(cam->setParam(p), 0);
  // Both bad sizes start from values that were just accepted: 641 is odd and 8192 is far too wide.
  // The getParam that follows must still give 640, because a refused setParam leaves the stored
  // parameters alone.
  _stCamParameters bad = Params("cam_back", 641, 480, 15);
  EXPECT_EQ(cam->setParam(bad), 1);
  bad = Params("cam_back", 8192, 480, 15);
  EXPECT_EQ(cam->setParam(bad), 1);
  _stCamParameters got;
  cam->getParam(got);
  EXPECT_STREQ(got.devName, "cam_back");
  EXPECT_EQ(got.width, 640);
  // The starting values differ from the expected 0, 0, 0 and -1, so the check fails if the call
  // leaves its outputs untouched while no camera is open.
  int w = 1, h = 1, f = 1, id = 0;
  cam->getCameraInfo(&w, &h, &f, &id);
  EXPECT_EQ(w + h + f, 0);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(cam->stopCapture(), 0);  // idle: nothing to stop
  EXPECT_EQ(cam->camRelease(), 0);
  EXPECT_EQ(cam->camRelease(), 0);
  EXPECT_EQ(Live().managers, 0);
}

TEST_F(VideoCaptureTest, StartDeliversFramesAndStopFreesEverything) {
  FrameCopier sink;
  CVideoCapture* cam = Running(sink, "cam_back", 320, 240, 30);
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_RUNNING);
  ASSERT_TRUE(sink.WaitFrames(3));
  FrameCopier::Copy enc = sink.Encoded();
  EXPECT_EQ(enc.width, 320u);
  EXPECT_EQ(enc.height, 240u);
  EXPECT_EQ(enc.type, 7);
  EXPECT_EQ(enc.orientation, KMR_CVO_BACK_CAMERA);
  // NV12 holds one luma byte per pixel and half as many chroma bytes: 320 * 240 * 3 / 2 = 115200.
  EXPECT_EQ(enc.data.size(), 320u * 240 * 3 / 2);
  uint32_t counter = 0;
  int camera = -1;
  ASSERT_TRUE(ReadFrameCounter(enc.data.data(), 320, 240, 320, &counter, &camera));
  EXPECT_EQ(camera, 0);
  // Pair takes both pictures of one image together. Separate calls to Encoded and Rendered could
  // straddle a new frame and compare two different pictures.
  auto pair = sink.Pair();
  EXPECT_EQ(pair.first, pair.second);  // back camera: the preview is the encoder frame
  int w = 0, h = 0, f = 0, id = -1;
  cam->getCameraInfo(&w, &h, &f, &id);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(f, 30);
  EXPECT_EQ(id, 0);
  _stCamParameters p = Params("cam_front", 320, 240, 30);
  EXPECT_EQ(cam->setParam(p), 1);  // running
  // The answer 0 alone would not tell a second open from none, so the open count of 1 below
  // settles it.
  EXPECT_EQ(cam->startCapture(), 0);  // already running: not opened again
  EXPECT_EQ(CallCount(Op::kOpenCamera), 1);
  EXPECT_EQ(LastRequest("0").afMode, 4);
  EXPECT_EQ(cam->stopCapture(), 0);
  ExpectCleanIdle(cam);
  // And again.
  ASSERT_EQ(cam->startCapture(), 0);
  EXPECT_EQ(cam->stopCapture(), 0);
}

TEST_F(VideoCaptureTest, PortraitRequestIsTurnedAndFrontPreviewMirrored) {
  FrameCopier sink;
  CVideoCapture* cam = Running(sink, "cam_front", 240, 320, 30);
  ASSERT_NE(cam, nullptr);
  ASSERT_TRUE(sink.WaitFrames(2));
  FrameCopier::Copy enc = sink.Encoded();
  // This copy may belong to a later image than enc, so only its size is compared. The mirror check
  // further down uses Pair instead.
  FrameCopier::Copy pre = sink.Rendered();
  ASSERT_EQ(enc.width, 240u);
  ASSERT_EQ(enc.height, 320u);
  ASSERT_EQ(enc.data.size(), 240u * 320 * 3 / 2);
  EXPECT_EQ(enc.orientation, 0);  // front camera: no back bit
  EXPECT_EQ(LastRequest("1").afMode, 103);
  // Turned back a quarter, the camera picture with its band reads again.
  std::vector<uint8_t> upright(enc.data.size());
  // The width and height passed are those of the turned source, 240 x 320. The result has them
  // swapped, which is why the band is then read with a width and stride of 320.
  Rotate(enc.data.data(), upright.data(), 240, 320, 2, static_cast<_eRawDataType>(7), static_cast<_eRawDataType>(7));
  uint32_t counter = 0;
  int camera = -1;
  EXPECT_TRUE(ReadFrameCounter(upright.data(), 320, 240, 320, &counter, &camera));
  EXPECT_EQ(camera, 1);
  // The preview is the mirror of the encoder frame of the same image.
  ASSERT_EQ(pre.data.size(), enc.data.size());
  auto pair = sink.Pair();
  std::vector<uint8_t> mirrored(pair.first.size());
  Rotate(pair.first.data(), mirrored.data(), 240, 320, 4, static_cast<_eRawDataType>(7),
         static_cast<_eRawDataType>(7));
  EXPECT_EQ(mirrored, pair.second);
  // Guards the check above: a picture that looked the same mirrored and unmirrored would pass it
  // without any mirroring done.
  EXPECT_NE(pair.first, pair.second);
  EXPECT_EQ(cam->stopCapture(), 0);
}

// One camera object goes through the whole list without a new camInit, so anything a failed start
// left behind would also disturb the passes after it. The plain start after the loop must succeed,
// which shows that the last failure did no lasting harm.
TEST_F(VideoCaptureTest, EveryFailingStartStepLeavesACleanIdleCamera) {
  CVideoCapture* cam = Open();
  ASSERT_EQ(cam->camInit(), 0);
  _stCamParameters p = Params("cam_back", 160, 120, 15);
  ASSERT_EQ(cam->setParam(p), 0);
  for (Op op : {Op::kOpenCamera, Op::kOutputCreate, Op::kContainerCreate, Op::kContainerAdd, Op::kCreateRequest,
                Op::kCreateSession, Op::kSetFpsRange, Op::kSetEffectMode, Op::kSetAfMode, Op::kTargetCreate,
                Op::kAddTarget, Op::kSetRepeating, Op::kReaderNew, Op::kReaderGetWindow}) {
    SCOPED_TRACE(static_cast<int>(op));
    // Every pass expects the same message, so the log must be empty first or an earlier pass would
    // satisfy the check.
    camtest::LogCapture::Get().Clear();
    FailCall(op);
    EXPECT_EQ(cam->startCapture(), 1);
    EXPECT_TRUE(Logged("[F#] Camera Open Fail. m_camState is not running", true));
    ExpectCleanIdle(cam);
  }
  ASSERT_EQ(cam->startCapture(), 0);
  EXPECT_EQ(cam->stopCapture(), 0);
  // setParam accepts a name that no camera has. It is looked up only at the start, where it gives
  // index -1 and the start is refused.
  p = Params("cam_side", 160, 120, 15);
  ASSERT_EQ(cam->setParam(p), 0);
  EXPECT_EQ(cam->startCapture(), 1);
  EXPECT_TRUE(Logged("[F#]Camera[-1] is invalid !!!", true));
  EXPECT_EQ(cam->camRelease(), 0);
}

// However the device is lost (disconnected, a plain error, or one of the
// errors that mark it failed), the camera stops and the client hears of it
// once, with event 16.
TEST_F(VideoCaptureTest, LostDeviceStopsCaptureAndRaisesEvent16Once) {
  struct Row { bool disconnect; int error; const char* product; };
  for (const Row& row : {Row{true, 0, ""}, Row{false, 4, "m4t1"}, Row{false, -10012, "m4t1"}}) {
    properties_testing::Set("ro.product.name", row.product);
    FrameCopier sink;
    CVideoCapture* cam = Running(sink);
    ASSERT_NE(cam, nullptr);
    // Cleared after the start and before the loss, so the count of 1 below belongs to the loss
    // alone.
    Events::Clear();
    camtest::LogCapture::Get().Clear();
    if (row.disconnect) {
      ASSERT_TRUE(Disconnect("0"));
    } else {
      ASSERT_TRUE(RaiseDeviceError("0", row.error));
    }
    ASSERT_TRUE(WaitState(cam, KMR_CAM_STATE_IDLE));
    EXPECT_FALSE(IsOpen("0"));
    // The callback only queued the stop: nobody waited out a time-out.
    EXPECT_FALSE(Logged("[F#] Time out", true));
    // The idle state can be seen before the event has been delivered, so the event gets its own
    // wait of up to 20000 steps of at least 1 ms, about 20 s.
    for (int i = 0; i < 20000 && Events::count.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Events::last.load(), KMR_EVT_CAMERA_ERROR);
    EXPECT_EQ(Events::count.load(), 1);
    EXPECT_EQ(cam->camRelease(), 0);
    // Releasing a camera that has already stopped by itself must not report the loss a second
    // time.
    EXPECT_EQ(Events::count.load(), 1);
    closeCameraDriver();
    // The driver was closed directly here, so the fixture's count of opens is lowered to match.
    // The close also comes before sink goes out of scope.
    --m_open;
  }
}

TEST_F(VideoCaptureTest, LateStartIsStoppedAndALaterStartIsNotFooledByIt) {
  QOZVirtualClockEnable(0);
  CVideoCapture* cam = Open();
  ASSERT_EQ(cam->camInit(), 0);
  _stCamParameters p = Params("cam_back", 160, 120, 15);
  ASSERT_EQ(cam->setParam(p), 0);
  // The open takes 3500 ms of virtual time, longer than startCapture waits, so the first start
  // gives up while its open is still in progress.
  SetOpenDelay(3500);
  ClearCallLog();
  std::atomic<int> first{-1};
  // startCapture blocks until virtual time moves, and this thread is the one that moves it, so the
  // call needs a thread of its own. The value -1 means no answer yet.
  std::thread a([&] { first = cam->startCapture(); });
  // Tells when the open has really been called. Setting the delay to 0 any earlier would let the
  // first open finish at once, and there would be no time-out to test.
  auto logged = [] {
    for (const std::string& c : CallLog()) {
      if (c == "ACameraManager_openCamera") return true;
    }
    return false;
  };
  while (!logged()) std::this_thread::yield();
  SetOpenDelay(0);  // the open in hand keeps its delay
  AdvanceUntilSet(first);
  a.join();
  EXPECT_EQ(first.load(), 1);
  EXPECT_TRUE(Logged("[F#] Time out, Camera Open Fail", true));
  // The first open is still under way: a second start waits for its own turn.
  std::atomic<int> second{-1};
  std::thread b([&] { second = cam->startCapture(); });
  AdvanceUntilSet(second);
  b.join();
  // Success reported: then the camera really runs, after the first start's
  // error stop has closed it once.
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_RUNNING);
  EXPECT_TRUE(IsOpen("0"));
  // One open is the late one and the other belongs to the second start. A count of 1 would mean
  // that the second start had taken the late open for its own success.
  EXPECT_EQ(CallCount(Op::kOpenCamera), 2);
  // This thread has been moving the clock and is about to block in stopCapture itself, so real
  // time has to run again first.
  QOZVirtualClockDisable();
  cam->stopCapture();
  EXPECT_EQ(cam->camRelease(), 0);
}

}  // namespace

namespace {

TEST_F(VideoCaptureTest, StopWaitsForTheDeviceToCloseAndRefusesMeanwhile) {
  QOZVirtualClockEnable(0);
  CVideoCapture* cam = StartedOnVirtualClock();
  ASSERT_NE(cam, nullptr);
  WithholdSessionClosed(true);  // the device keeps reporting active
  std::atomic<int> stopped{-1};
  std::thread stopper([&] { stopped = cam->stopCapture(); });
  // The refusals below hold only while the stop is in progress, so the test waits until the other
  // thread's stop has reached that state.
  for (int i = 0; i < 20000 && cam->getCurrentStatus() != KMR_CAM_STATE_STOPPING; ++i) std::this_thread::yield();
  ASSERT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_STOPPING);
  EXPECT_EQ(cam->startCapture(), 1);
  EXPECT_TRUE(Logged("[F#]Thread Working... [4]", true));
  EXPECT_EQ(cam->stopCapture(), 1);
  EXPECT_TRUE(Logged("[F#]Working...[4]", true));
  AdvanceUntilSet(stopped);
  stopper.join();
  EXPECT_EQ(stopped.load(), 1);  // the 3000 ms wait ends before the 10 s poll
  EXPECT_TRUE(Logged("[F#] Time out", true));
  // The caller got its 1 after 3000 ms, but the stop goes on behind it. The clock is moved further
  // until the poll for the closed session gives up, and only then is the camera idle and the
  // device closed.
  AdvanceUntil([&] { return cam->getCurrentStatus() == KMR_CAM_STATE_IDLE; });
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_IDLE);
  EXPECT_FALSE(IsOpen("0"));
  QOZVirtualClockDisable();
  EXPECT_EQ(cam->camRelease(), 0);
}

TEST_F(VideoCaptureTest, ResolutionRules) {
  struct Row { int operatorMode; int w, h, fps; int pw, ph; };
  // The last two columns are the size getCameraInfo must report, which is the camera's own
  // picture. The encoder frame keeps the requested size: in the first row a 320 x 240 picture
  // still gives a 176 x 144 frame of 38016 bytes, and in the last a 640 x 480 picture is delivered
  // as 480 x 640.
  const Row rows[] = {
      {4, 176, 144, 15, 320, 240},  // landscape surface: QCIF comes from a 320 x 240 preview
      {0, 176, 144, 15, 176, 144},
      {0, 480, 640, 30, 640, 480},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.w * 1000 + row.h);
    setOperatorMode(row.operatorMode);
    FrameCopier sink;
    CVideoCapture* cam = Running(sink, "cam_back", row.w, row.h, row.fps);
    ASSERT_NE(cam, nullptr);
    int w = 0, h = 0, f = -1, id = -1;
    cam->getCameraInfo(&w, &h, &f, &id);
    EXPECT_EQ(w, row.pw);
    EXPECT_EQ(h, row.ph);
    EXPECT_EQ(f, row.fps);
    ASSERT_TRUE(sink.WaitFrames(1));
    FrameCopier::Copy enc = sink.Encoded();
    EXPECT_EQ(enc.width, static_cast<uint32_t>(row.w));
    EXPECT_EQ(enc.height, static_cast<uint32_t>(row.h));
    EXPECT_EQ(enc.data.size(), static_cast<size_t>(row.w) * row.h * 3 / 2);
    EXPECT_EQ(cam->stopCapture(), 0);
    EXPECT_EQ(cam->camRelease(), 0);
    closeCameraDriver();
    --m_open;
  }
  // The mode is set apart from the camera object and outlives it, so it goes back to 0 for the
  // tests that follow.
  setOperatorMode(0);
}

}  // namespace

namespace {

// Notes any frame that arrives once the test has said none may.
class StrictSink : public KMRCaptureListener {
 public:
  // Frames arrive while the test thread is spinning on these counters, hence the atomics. The
  // picture is never looked at, only whether it came after closed was set.
  void CallBackCapture(_stCaptureFrame*, int, int) override {
    if (closed.load()) late.fetch_add(1);
    frames.fetch_add(1);
  }
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
  std::atomic<int> frames{0};
};

TEST_F(VideoCaptureTest, NoFrameReachesADetachedListenerOrAfterTheStop) {
  StrictSink first;
  FrameCopier unused;
  CVideoCapture* cam = Running(unused, "cam_back", 160, 120, 30);
  ASSERT_NE(cam, nullptr);
  cam->setFpGetData(&first);
  while (first.frames.load() < 3) std::this_thread::yield();
  cam->setFpGetData(nullptr);
  // Set only once the detach has returned. A frame delivered before that is allowed, while a call
  // that still reaches the listener afterwards counts as late.
  first.closed = true;
  // The camera goes on: wait for more frames drawn, none delivered.
  const int drawn = FramesProduced("0");
  while (FramesProduced("0") < drawn + 3) std::this_thread::yield();
  EXPECT_EQ(first.late.load(), 0);

  StrictSink second;
  cam->setFpGetData(&second);
  while (second.frames.load() < 3) std::this_thread::yield();
  EXPECT_EQ(cam->stopCapture(), 0);
  second.closed = true;
  const int after = FramesProduced("0");
  // Gives a stray frame some chance to appear. After a stop the camera must draw nothing more,
  // unlike after the detach above, where it goes on drawing.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(FramesProduced("0"), after);
  EXPECT_EQ(second.late.load(), 0);
}

}  // namespace

namespace {

TEST_F(VideoCaptureTest, EveryPlaneLayoutBecomesTheSameNv12Frame) {
  struct Row { YuvLayout layout; int padding; };
  const Row rows[] = {{YuvLayout::kNv21, 0},         {YuvLayout::kNv21, 32},       {YuvLayout::kNv12, 0},
                      {YuvLayout::kNv12, 8},         {YuvLayout::kNv21Separate, 0}, {YuvLayout::kNv12Separate, 16},
                      {YuvLayout::kI420, 0},         {YuvLayout::kI420, 24}};
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.layout) * 100 + row.padding);
    // Set before the start so that the first frame already has this layout.
    SetYuvLayout(row.layout, row.padding);
    FrameCopier sink;
    CVideoCapture* cam = Running(sink, "cam_back", 160, 120, 30);
    ASSERT_NE(cam, nullptr);
    ASSERT_TRUE(sink.WaitFrames(1));
    FrameCopier::Copy enc = sink.Encoded();
    uint32_t counter = 0;
    int camera = -1;
    ASSERT_TRUE(ReadFrameCounter(enc.data.data(), 160, 120, 160, &counter, &camera));
    // The counter and camera read from the frame choose the reference picture, so the comparison
    // is byte for byte whichever frame happened to arrive. One reference for all the rows means
    // that neither the chroma order nor the padding may show in the result.
    EXPECT_EQ(enc.data, ReferencePicture(160, 120, counter, camera));
    EXPECT_EQ(cam->stopCapture(), 0);
    EXPECT_EQ(cam->camRelease(), 0);
    closeCameraDriver();
    --m_open;
  }
}

}  // namespace
