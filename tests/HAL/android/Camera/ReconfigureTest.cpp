// Changes of a running camera on the synthetic camera: switching facing
// (frames keep coming, from the other camera), camera effects, a new
// requested size, and a restart at a new size and frame rate.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CaptureTestSupport.h"
#include "ImageUtils.h"

using namespace captest;

namespace {

class ReconfigureTest : public VideoCaptureTest {
 protected:
  void TearDown() override {
    if (QOZVirtualClockIsEnabled()) QOZVirtualClockDisable();
    if (m_cam) {
      m_cam->stopCapture();
      m_cam->setFpGetData(nullptr);
    }
    VideoCaptureTest::TearDown();
  }
  CVideoCapture* Start(const char* name = "cam_back", int w = 160, int h = 120, int fps = 30) {
    m_cam = Running(sink, name, w, h, fps);
    return m_cam;
  }
  // The camera index drawn into the latest upright encoder frame.
  static bool CameraOf(const FrameCopier::Copy& enc, int index) {
    uint32_t counter = 0;
    int camera = -1;
    return enc.width > enc.height &&
           ReadFrameCounter(enc.data.data(), static_cast<int>(enc.width), static_cast<int>(enc.height),
                            static_cast<int>(enc.width), &counter, &camera) &&
           camera == index;
  }
  FrameCopier sink;
  CVideoCapture* m_cam = nullptr;
};

TEST_F(ReconfigureTest, SwitchWhileRunningBringsFramesFromTheOtherCamera) {
  CVideoCapture* cam = Start("cam_back");
  ASSERT_NE(cam, nullptr);
  ASSERT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) { return CameraOf(e, 0); }));
  const int readersBefore = CallCount(Op::kReaderNew);
  struct Row { const char* name; int index; uint8_t backBit; int openId; };
  for (const Row& row : {Row{"cam_front", 1, 0, 1}, Row{"cam_back", 0, KMR_CVO_BACK_CAMERA, 0}}) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(cam->switchCamera(), 0);
    EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_RUNNING);
    _stCamParameters p;
    cam->getParam(p);
    EXPECT_STREQ(p.devName, row.name);
    EXPECT_TRUE(IsOpen(std::to_string(row.openId)));
    EXPECT_FALSE(IsOpen(std::to_string(1 - row.openId)));
    ASSERT_TRUE(sink.WaitEncoded([&](const FrameCopier::Copy& e) { return CameraOf(e, row.index); }));
    EXPECT_EQ(sink.Encoded().orientation & KMR_CVO_BACK_CAMERA, row.backBit);
    EXPECT_EQ(LastRequest(std::to_string(row.openId)).fpsMax, 30);  // the same rate on the new camera
  }
  EXPECT_EQ(CallCount(Op::kReaderNew), readersBefore);  // the same reader and window serve both
}

TEST_F(ReconfigureTest, SwitchRefusals) {
  // Idle: the control thread does not switch.
  CVideoCapture* cam = Open();
  EXPECT_EQ(cam->switchCamera(), 1);  // not initialised: nothing queued
  ASSERT_EQ(cam->camInit(), 0);
  _stCamParameters p = Params("cam_back", 160, 120, 30);
  ASSERT_EQ(cam->setParam(p), 0);
  EXPECT_EQ(cam->switchCamera(), 1);
  EXPECT_TRUE(Logged("[F#] Switch Failed", true));
  _stCamParameters got;
  cam->getParam(got);
  EXPECT_STREQ(got.devName, "cam_back");
  // The other camera cannot be opened: the camera is left idle, and the one
  // that ran before is the one a later start opens.
  cam->setFpGetData(&sink);
  ASSERT_EQ(cam->startCapture(), 0);
  m_cam = cam;
  FailCall(Op::kOpenCamera);
  EXPECT_EQ(cam->switchCamera(), 1);
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_IDLE);
  cam->getParam(got);
  EXPECT_STREQ(got.devName, "cam_back");
  EXPECT_FALSE(IsOpen("0"));
  ASSERT_EQ(cam->startCapture(), 0);
  EXPECT_TRUE(IsOpen("0"));
  EXPECT_EQ(cam->stopCapture(), 0);
  EXPECT_EQ(cam->camRelease(), 0);
}

TEST_F(ReconfigureTest, OneCameraCannotSwitch) {
  ASSERT_TRUE(RemoveCamera("1"));
  CVideoCapture* cam = Start("cam_back");
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(cam->switchCamera(), 1);
  EXPECT_TRUE(Logged("[F#]Can't switch camera. check the number of camera.", true));
  EXPECT_TRUE(Logged("[F#] Switch failed. cam_id(1) is not changed.", true));
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_RUNNING);
  EXPECT_TRUE(IsOpen("0"));
}

TEST_F(ReconfigureTest, EffectsByState) {
  CVideoCapture* cam = Open();
  ASSERT_EQ(cam->camInit(), 0);
  EXPECT_EQ(cam->setCameraEffect(1), 0);  // idle: stored for the start
  cam->setFpGetData(&sink);
  _stCamParameters p = Params("cam_back", 160, 120, 30);
  ASSERT_EQ(cam->setParam(p), 0);
  ASSERT_EQ(cam->startCapture(), 0);
  m_cam = cam;
  EXPECT_EQ(LastRequest("0").effectMode, 1);
  // The camera's own effects, and an unknown code: stored, camera mode off.
  struct Row { int code; int mode; };
  for (const Row& row : {Row{2, 2}, Row{4, 4}, Row{16, 109}, Row{7, 0}, Row{0, 0}}) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(cam->setCameraEffect(row.code), 0);
    EXPECT_EQ(LastRequest("0").effectMode, row.mode);
    EXPECT_TRUE(LastRequest("0").running);
  }
  EXPECT_TRUE(Logged("[F#] not support effect[7]", true));
  // Mono really reaches the pictures: chroma 128.
  ASSERT_EQ(cam->setCameraEffect(1), 0);
  ASSERT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) {
    for (size_t i = 160 * 120; i < e.data.size(); ++i) {
      if (e.data[i] != 128) return false;
    }
    return true;
  }));
  // The camera refuses the effect: the previous one stays.
  FailCall(Op::kSetEffectMode);
  EXPECT_EQ(cam->setCameraEffect(2), 1);
  EXPECT_TRUE(Logged("[F#]setCameraEffect Failed"));
  EXPECT_EQ(cam->setCameraEffect(1), 0);  // the current code again
}

TEST_F(ReconfigureTest, ResolutionChangeTurnsTheEncoderFrame) {
  CVideoCapture* cam = Start("cam_back", 320, 240);
  ASSERT_NE(cam, nullptr);
  ASSERT_TRUE(sink.WaitFrames(1));
  EXPECT_EQ(cam->changeResolution(240, 320), 0);
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_RUNNING);
  ASSERT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) { return e.width == 240 && e.height == 320; }));
  FrameCopier::Copy enc = sink.Encoded();
  std::vector<uint8_t> upright(enc.data.size());
  Rotate(enc.data.data(), upright.data(), 240, 320, 1, static_cast<_eRawDataType>(7), static_cast<_eRawDataType>(7));
  uint32_t counter = 0;
  EXPECT_TRUE(ReadFrameCounter(upright.data(), 320, 240, 320, &counter));
  _stCamParameters p;
  cam->getParam(p);
  EXPECT_EQ(p.width, 240);
  EXPECT_EQ(p.height, 320);
  int w = 0, h = 0, f = 0, id = 0;
  cam->getCameraInfo(&w, &h, &f, &id);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(f, 30);
  // Idle: sizes change, the state does not.
  EXPECT_EQ(cam->stopCapture(), 0);
  EXPECT_EQ(cam->changeResolution(320, 240), 0);
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_IDLE);
  cam->getParam(p);
  EXPECT_EQ(p.width, 320);
}

// On a landscape surface 144 x 176 comes from a 176 x 144 picture but QCIF
// from a 320 x 240 one: the turn to QCIF restarts the camera, and frames
// keep coming.
TEST_F(ReconfigureTest, TurnToQcifOnALandscapeSurfaceRestarts) {
  setOperatorMode(4);
  CVideoCapture* cam = Start("cam_back", 144, 176, 15);
  ASSERT_NE(cam, nullptr);
  ASSERT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) { return e.width == 144 && e.height == 176; }));
  EXPECT_EQ(cam->changeResolution(176, 144), 0);
  ASSERT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) {
    return e.width == 176 && e.height == 144 && e.data.size() == 38016u;
  }));
  int w = 0, h = 0, f = 0, id = 0;
  cam->getCameraInfo(&w, &h, &f, &id);
  EXPECT_EQ(w * 10000 + h, 320 * 10000 + 240);
  EXPECT_EQ(f, 15);
  setOperatorMode(0);
}

TEST_F(ReconfigureTest, RestartAtANewSizeAndRate) {
  CVideoCapture* cam = Start("cam_back", 160, 120, 30);
  ASSERT_NE(cam, nullptr);
  ASSERT_TRUE(sink.WaitFrames(1));
  EXPECT_EQ(cam->changeCamConfiguration(320, 240, 15), 0);
  ASSERT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) { return e.width == 320 && e.height == 240; }));
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_RUNNING);
  EXPECT_EQ(LastRequest("0").fpsMax, 15);
  EXPECT_EQ(Live().readers, 1);  // the old reader is gone
  uint32_t counter = 0;
  FrameCopier::Copy enc = sink.Encoded();
  EXPECT_TRUE(ReadFrameCounter(enc.data.data(), 320, 240, 320, &counter));
  EXPECT_EQ(Events::count.load(), 0);  // no emoji mode: no event
  // Not running: the restart is dropped and the call still answers 0.
  EXPECT_EQ(cam->stopCapture(), 0);
  camtest::LogCapture::Get().Clear();
  EXPECT_EQ(cam->changeCamConfiguration(640, 480, 30), 0);
  EXPECT_TRUE(WaitForLog("Restart"));  // taken by the control thread, and dropped
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_IDLE);
  _stCamParameters p;
  cam->getParam(p);
  EXPECT_EQ(p.width, 320);
}

// The restart runs on the camera's thread after the caller has had its 0:
// a failure there is told with event 7 (the camera did not start again).
TEST_F(ReconfigureTest, FailedRestartLeavesAnIdleCameraAndRaisesEvent7) {
  CVideoCapture* cam = Start("cam_back", 160, 120, 30);
  ASSERT_NE(cam, nullptr);
  Events::Clear();
  FailCall(Op::kCreateSession);
  EXPECT_EQ(cam->changeCamConfiguration(320, 240, 15), 0);
  ASSERT_TRUE(WaitState(cam, KMR_CAM_STATE_IDLE));
  EXPECT_TRUE(WaitForLog("Start End.. FAIL"));
  EXPECT_TRUE(Logged("[F#]Release after restart FAIL", true));
  for (int i = 0; i < 20000 && Events::count.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Events::last.load(), KMR_EVT_CAMERA_START_FAIL);
  EXPECT_EQ(Events::count.load(), 1);
  EXPECT_FALSE(IsOpen("0"));
  EXPECT_EQ(Live().readers, 0);
  ASSERT_EQ(cam->startCapture(), 0);  // and it can be started again
}

TEST_F(ReconfigureTest, RestartWhoseDeviceNeverClosesIsReportedIdle) {
  QOZVirtualClockEnable(0);
  CVideoCapture* cam = StartedOnVirtualClock();
  ASSERT_NE(cam, nullptr);
  cam->SetEventCallback(&Events::OnEvent, nullptr);
  Events::Clear();
  WithholdSessionClosed(true);
  EXPECT_EQ(cam->changeCamConfiguration(320, 240, 15), 0);
  AdvanceUntil([&] { return Logged("[F#] Cannot stop camera", true); });
  EXPECT_TRUE(Logged("[F#] Cannot stop camera", true));
  EXPECT_TRUE(WaitState(cam, KMR_CAM_STATE_IDLE));
  for (int i = 0; i < 20000 && Events::count.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Events::last.load(), KMR_EVT_CAMERA_START_FAIL);
  QOZVirtualClockDisable();
  EXPECT_EQ(cam->camRelease(), 0);
}

// Client threads ask for the camera's info and switch it while the control
// thread restarts and starts the camera: every answer is one whole
// configuration, never the width of one and the height or rate of another.
TEST_F(ReconfigureTest, InfoAndSwitchesOnOtherThreadsDuringRestarts) {
  CVideoCapture* cam = Start("cam_back", 160, 120, 30);
  ASSERT_NE(cam, nullptr);
  ASSERT_TRUE(sink.WaitFrames(1));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done.load()) {
      int w = 0, h = 0, f = 0, id = 0;
      cam->getCameraInfo(&w, &h, &f, &id);
      const bool whole = (w == 0 && h == 0 && f == 0 && id == -1) || (w == 160 && h == 120 && f == 30) ||
                         (w == 320 && h == 240 && f == 15);
      if (!whole || id < -1 || id > 1) ++mixed;
      // Asked often, but not so often that the frame path never gets the lock.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(cam->changeCamConfiguration(320, 240, 15), 0);
    EXPECT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) { return e.width == 320 && e.height == 240; }));
    EXPECT_EQ(cam->changeCamConfiguration(160, 120, 30), 0);
    EXPECT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) { return e.width == 160 && e.height == 120; }));
  }
  // Switches asked while starts open the camera of the stored name; a start
  // refused while a switch is under way is asked again.
  std::thread switcher([&] {
    while (!done.load()) cam->switchCamera();
  });
  for (int round = 0; round < 3; ++round) {
    cam->stopCapture();
    bool started = false;
    for (int i = 0; i < 1000 && !started; ++i) {
      started = cam->startCapture() == 0;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(started);
  }
  done = true;
  switcher.join();
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
