// The NDK camera wrapper on the synthetic camera: the camera table, lookups,
// effect modes, the start and stop calling order, and every step failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "CameraTestSupport.h"
#include "NdkCamera.h"

using namespace camera_testing;

namespace {

// Takes the wrapper through its whole life on the synthetic camera: manager, camera table, start
// chain, stop and release. StartAll and StopAll hold the calling order that the tests share, and
// Reader supplies the window that the frames go to. Failures are injected into single platform
// calls, and the synthetic camera's call log and last request show what the wrapper really asked
// for. The count of live platform objects taken in set-up is the baseline that several tests must
// return to, so each manager has to be deleted before the final comparison.
class NdkCameraTest : public camtest::CameraFixture {
 protected:
  void SetUp() override {
    CameraFixture::SetUp();
    m_before = Live().total();
  }
  int m_before = 0;
};

// An image sink that owns its reader. The listener stores the address of this object, so it must
// stay where it was built and outlive the capture that feeds it.
struct Reader {
  AImageReader* reader = nullptr;
  ANativeWindow* window = nullptr;
  std::atomic<int> frames{0};
  AImageReader_ImageListener listener{this, &Reader::OnImage};
  explicit Reader(int w = 320, int h = 240) {
    AImageReader_new(w, h, AIMAGE_FORMAT_YUV_420_888, 3, &reader);
    AImageReader_getWindow(reader, &window);
    AImageReader_setImageListener(reader, &listener);
  }
  ~Reader() { AImageReader_delete(reader); }
  // Deletes the image at once so that the reader's three slots do not fill up. The call is counted
  // even when no image could be acquired.
  static void OnImage(void* c, AImageReader* r) {
    AImage* image = nullptr;
    if (AImageReader_acquireLatestImage(r, &image) == AMEDIA_OK) AImage_delete(image);
    static_cast<Reader*>(c)->frames.fetch_add(1);
  }
};

// The start order the capture object uses.
bool StartAll(NdkCamera& cam, ANativeWindow* window, const char* name, int fps, int effect, unsigned char af) {
  // The chain ends at the first step that fails and undoes nothing; the caller then has to call
  // ReleaseResource and CloseCamera. The same window goes to the output session and to the request
  // target.
  return cam.OpenCamera(cam.GetCamDevID(name)) && cam.CreateOutputSession(window) && cam.CreateOutputContainer() &&
         cam.AddOutputContainer() && cam.CreateCaptureRequest() && cam.CreateCaptureSession() && cam.SetFps(fps) &&
         cam.SetEffect(effect) && cam.SetAFmode(af) && cam.CreateTargetParamter(window) && cam.StartCamera();
}

// Repeating stops first, then the session objects are released, and the device they belong to is
// closed last.
void StopAll(NdkCamera& cam) {
  cam.StopCamera();
  cam.ReleaseResource();
  cam.CloseCamera();
}

TEST_F(NdkCameraTest, CameraTableFromTheIdList) {
  struct Row {
    const char* title;
    std::vector<CameraConfig> cameras;
    bool ok;
    int numInfo;
    const char* backId;   // null: no "cam_back" in use
    const char* frontId;  // null: no "cam_front" in use
    int backOrient, frontOrient;
    bool differ;
  };
  // The table holds at most two records, so the third id is ignored. A record that is in use but
  // was never filled keeps its defaults: with only an external camera, "cam_back" gives an empty
  // id and orientation -22. An orientation of -1 means either no record in use or a camera without
  // that entry.
  const Row rows[] = {
      {"default", {{"0", 1, 90}, {"1", 0, 270}}, true, 2, "0", "1", 90, 270, true},
      {"three ids", {{"5", 1, 90}, {"6", 0, 270}, {"7", 0, 90}}, true, 2, "5", "6", 90, 270, true},
      {"back only", {{"0", 1, 90}}, true, 1, "0", nullptr, 90, -1, true},
      {"front first", {{"f", 0, 270}, {"b", 1, 90}}, true, 2, "b", "f", 90, 270, true},
      {"external only", {{"e", 2, 0}}, true, 1, "", nullptr, -22, -1, true},
      {"same orientation", {{"0", 1, 270}, {"1", 0, 270}}, true, 2, "0", "1", 270, 270, false},
      {"no orientation entry", {{"0", 1, -1}, {"1", 0, 270}}, true, 2, "0", "1", -1, 270, true},
      {"no facing entry", {{"0", -1, 90}, {"1", 0, 270}}, true, 2, "", "1", -22, 270, true},
      {"no camera", {}, false, 0, nullptr, nullptr, -1, -1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    ClearCameras();
    for (const CameraConfig& c : row.cameras) ASSERT_TRUE(AddCamera(c));
    camtest::StatusRecorder context;
    NdkCamera cam(&context);
    // The "front and rear are same" line of one row must not be found by the check of the next.
    camtest::LogCapture::Get().Clear();
    ASSERT_TRUE(cam.CreateManager());
    EXPECT_EQ(cam.InitCameraCapability(), row.ok);
    EXPECT_EQ(cam.GetCameraNumber(), row.numInfo);
    // True also when one of the two cameras is missing; only two equal orientations, such as 270
    // and 270, make it false.
    EXPECT_EQ(cam.IsFrontType(), row.differ);
    if (row.numInfo > 0) {
      const char* back = cam.GetCamDevID("cam_back");
      const char* front = cam.GetCamDevID("cam_front");
      // Both pointers must agree on null before the strings are compared, as an id may be absent
      // (null) or present but empty.
      ASSERT_EQ(back != nullptr, row.backId != nullptr);
      ASSERT_EQ(front != nullptr, row.frontId != nullptr);
      if (back) {
        EXPECT_STREQ(back, row.backId);
      }
      if (front) {
        EXPECT_STREQ(front, row.frontId);
      }
      EXPECT_EQ(cam.GetCamMimeType("cam_back"), row.backId ? 1 : -1);
      EXPECT_EQ(cam.GetCamMimeType("cam_front"), row.frontId ? 0 : -1);
      EXPECT_EQ(cam.GetCamMimeType("cam_side"), -1);
      EXPECT_EQ(cam.GetCamOrientByType(1), row.backOrient);
      EXPECT_EQ(cam.GetCamOrientByType(0), row.frontOrient);
    } else {
      EXPECT_EQ(cam.GetCamDevID("cam_back"), nullptr);
      EXPECT_EQ(cam.GetCamMimeType("cam_back"), -1);
      EXPECT_TRUE(Logged("[F#]numInfo is invalid value", true));
      EXPECT_TRUE(Logged("[F#] number of camera[0]", true));
    }
    EXPECT_EQ(Logged("front and rear are same"), !row.differ);
    cam.DeleteManager();
  }
  EXPECT_EQ(Live().total(), m_before);
}

TEST_F(NdkCameraTest, CameraListFailure) {
  camtest::StatusRecorder context;
  NdkCamera cam(&context);
  EXPECT_FALSE(cam.InitCameraCapability());  // no manager yet
  ASSERT_TRUE(cam.CreateManager());
  // An injected failure is used up by the call it hits, which is why the later
  // InitCameraCapability succeeds without a reset.
  FailCall(Op::kGetIdList);
  EXPECT_FALSE(cam.InitCameraCapability());
  EXPECT_EQ(cam.GetCameraNumber(), 0);
  EXPECT_TRUE(Logged("[F#] cannot get camera list"));
  FailCall(Op::kGetCharacteristics, 0, 1);  // the first camera is skipped
  EXPECT_TRUE(cam.InitCameraCapability());
  // The count follows the id list and not the cameras that could be read: two ids give 2 although
  // only "1" filled its record.
  EXPECT_EQ(cam.GetCameraNumber(), 2);
  EXPECT_STREQ(cam.GetCamDevID("cam_front"), "1");
  EXPECT_STREQ(cam.GetCamDevID("cam_back"), "");  // record 0 keeps its default
  cam.DeleteManager();
  FailCall(Op::kManagerCreate);
  EXPECT_FALSE(cam.CreateManager());
}

TEST_F(NdkCameraTest, EffectCodesToEffectModes) {
  struct Row { int code; int mode; bool unsupported; };
  // Code 3 writes mode 0 like an unknown code but is accepted without the log line. Code 16 maps
  // to 109, while its neighbours 15 and 17 are refused.
  const Row rows[] = {{0, 0, false}, {1, 1, false},  {2, 2, false},   {3, 0, false}, {4, 4, false},
                      {16, 109, false}, {5, 0, true}, {15, 0, true}, {17, 0, true}, {-1, 0, true}};
  camtest::StatusRecorder context;
  NdkCamera cam(&context);
  ASSERT_TRUE(cam.CreateManager());
  ASSERT_TRUE(cam.InitCameraCapability());
  Reader reader;
  ASSERT_TRUE(StartAll(cam, reader.window, "cam_back", 30, 0, 4));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    camtest::LogCapture::Get().Clear();
    EXPECT_TRUE(cam.SetEffect(row.code));  // an unsupported code still writes mode 0
    EXPECT_TRUE(cam.StartCamera());        // re-issued: the change takes effect
    EXPECT_EQ(LastRequest("0").effectMode, row.mode);
    char text[64];
    snprintf(text, sizeof text, "[F#] not support effect[%d]", row.code);
    EXPECT_EQ(Logged(text, true), row.unsupported);
  }
  // The code given here is the one the platform call returns, so the log shows -3002 in place of
  // the -3001 seen when none is given.
  FailCall(Op::kSetEffectMode, ACAMERA_ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(cam.SetEffect(1));
  EXPECT_TRUE(Logged("error: set effect: -3002"));
  StopAll(cam);
  cam.DeleteManager();
}

TEST_F(NdkCameraTest, StartDeliversPacedFramesAndStopReleasesInOrder) {
  // Enabled before the start so that frames come only when the test moves the clock, which makes
  // their number exact.
  QOZVirtualClockEnable(0);
  camtest::StatusRecorder context;
  NdkCamera cam(&context);
  ASSERT_TRUE(cam.CreateManager());
  ASSERT_TRUE(cam.InitCameraCapability());
  for (int round = 0; round < 2; ++round) {  // the same manager and table start again
    SCOPED_TRACE(round);
    Reader reader;
    ASSERT_TRUE(StartAll(cam, reader.window, round == 0 ? "cam_back" : "cam_front", 15, 4, 103));
    const char* id = round == 0 ? "0" : "1";
    // In the second round the recorder still holds the closed status of the first, so this wait
    // cannot be met by an old active one.
    ASSERT_TRUE(context.WaitStatus(KMR_CAM_DEVICE_ACTIVE));
    RequestSettings s = LastRequest(id);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.fpsMin, 15);
    EXPECT_EQ(s.fpsMax, 15);
    EXPECT_EQ(s.effectMode, 4);
    EXPECT_EQ(s.afMode, 103);
    EXPECT_TRUE(Logged("set af mode 103"));
    QOZVirtualClockAdvance(1000);
    // One second at 15 fps gives exactly 15 frames, and the stop below has to keep it at that
    // number.
    EXPECT_EQ(FramesProduced(id), 15);
    // Drops the calls made by the start, as the log is compared whole with the stop order.
    ClearCallLog();
    StopAll(cam);
    // Closing the device waits for its callbacks: the session has reported closed.
    EXPECT_EQ(context.Status(), KMR_CAM_DEVICE_CLOSED);
    EXPECT_FALSE(IsOpen(id));
    std::vector<std::string> log = CallLog();
    // The request lets go of its target before either is freed, the session is closed before its
    // outputs go, and the device comes last.
    const std::vector<std::string> order = {
        "ACameraCaptureSession_stopRepeating", "ACaptureRequest_removeTarget",  "ACaptureRequest_free",
        "ACameraOutputTarget_free",            "ACameraCaptureSession_close",   "ACaptureSessionOutputContainer_remove",
        "ACaptureSessionOutputContainer_free", "ACaptureSessionOutput_free",    "ACameraDevice_close"};
    EXPECT_EQ(log, order);
    QOZVirtualClockAdvance(1000);
    EXPECT_EQ(FramesProduced(id), 15);  // nothing after the stop
  }
  EXPECT_FALSE(context.OnTestThread());
  ClearCallLog();
  // Release has to forget what it freed; a handle kept from the first time would show up in the
  // call log here.
  cam.ReleaseResource();  // a second release finds nothing
  cam.CloseCamera();
  EXPECT_TRUE(CallLog().empty());
  cam.DeleteManager();
  EXPECT_EQ(Live().total(), m_before);
}

TEST_F(NdkCameraTest, EveryStartStepCanFail) {
  struct Row { Op op; const char* message; };
  // Rows follow the order of the start chain, so each failure leaves one more step's objects to
  // clean up than the row before. Where a message ends in a code, it is the default one for
  // injected failures.
  const Row rows[] = {
      {Op::kOpenCamera, "failed to open camera"},
      {Op::kOutputCreate, "failed to create output, -3001"},
      {Op::kContainerCreate, "failed to create container, -3001"},
      {Op::kContainerAdd, "failed to add container, -3001"},
      {Op::kCreateRequest, "create request error: -3001"},
      {Op::kCreateSession, "failed to create session, -3001"},
      {Op::kSetFpsRange, "set fps error: -3001"},
      {Op::kSetEffectMode, "error: set effect: -3001"},
      {Op::kSetAfMode, "error: set af mode: -3001"},
      {Op::kTargetCreate, "create output error: -3001"},
      {Op::kAddTarget, "add target error: -3001"},
      {Op::kSetRepeating, "ACameraCaptureSession_capture error: -3001"},
  };
  camtest::StatusRecorder context;
  NdkCamera cam(&context);
  ASSERT_TRUE(cam.CreateManager());
  ASSERT_TRUE(cam.InitCameraCapability());
  Reader reader;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    camtest::LogCapture::Get().Clear();
    // Only the first attempt meets this failure; the second StartAll of the same row runs with
    // every call working.
    FailCall(row.op);
    EXPECT_FALSE(StartAll(cam, reader.window, "cam_back", 30, 0, 4));
    EXPECT_TRUE(Logged(row.message));
    // StopCamera is left out because a failed chain never got as far as repeating, so these two
    // calls must be enough by themselves.
    cam.ReleaseResource();
    cam.CloseCamera();
    EXPECT_FALSE(IsOpen("0"));
    // Images are taken out of the sum, since the reader may be holding frames from the previous
    // row's restart at this moment.
    EXPECT_EQ(Live().total() - Live().images, m_before + 2);  // the manager and the test's reader
    ASSERT_TRUE(StartAll(cam, reader.window, "cam_back", 30, 0, 4));  // and it starts again
    StopAll(cam);
  }
  // A name missing from the table gives no id, and open refuses it.
  camtest::LogCapture::Get().Clear();
  EXPECT_FALSE(cam.OpenCamera(cam.GetCamDevID("cam_side")));
  EXPECT_TRUE(Logged("failed to open camera"));
  cam.DeleteManager();
}

TEST_F(NdkCameraTest, AFreshWrapperReleasesNothing) {
  camtest::LogCapture::Get().Clear();
  {
    // With no context, manager or device, each call below has to cope with empty handles: the
    // releases do nothing and the start steps return false.
    NdkCamera cam(nullptr);
    EXPECT_TRUE(Logged("Create Camera"));
    EXPECT_EQ(cam.GetCameraNumber(), 0);
    EXPECT_TRUE(cam.IsFrontType());
    EXPECT_EQ(cam.GetCamOrientByType(1), -1);  // no record in use
    cam.ReleaseResource();
    cam.CloseCamera();
    cam.StopCamera();
    cam.SetParamters("vtmode=2;");
    EXPECT_TRUE(Logged("This API is deprecated from ZAZ"));
    EXPECT_FALSE(cam.CreateCaptureRequest());
    EXPECT_FALSE(cam.CreateCaptureSession());
    EXPECT_FALSE(cam.SetFps(30));
    EXPECT_FALSE(cam.StartCamera());
  }
  // Checked after the inner scope because the line is written when the wrapper is destroyed.
  EXPECT_TRUE(Logged("Destory Camera"));
  EXPECT_EQ(Live().total(), m_before);
}

TEST_F(NdkCameraTest, SetMimeTypeKeepsNamesBounded) {
  NdkCamera cam(nullptr);
  std::string longId(100, 'x');
  // The arguments are record index, facing, name, id and orientation. The id has 100 characters,
  // of which 63 are kept.
  cam.SetMimeType(0, 0, "cam_front", longId.c_str(), 90);
  cam.SetMimeType(2, 1, "cam_back", "9", 0);  // no third record: ignored
  ASSERT_TRUE(cam.CreateManager());
  ClearCameras();
  ASSERT_TRUE(AddCamera({"e", 2, 0}));  // external: record 0 stays as set above
  // The external camera brings one record into use without writing to it, which makes the values
  // set by hand visible to the lookups.
  EXPECT_TRUE(cam.InitCameraCapability());
  const char* id = cam.GetCamDevID("cam_front");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(strlen(id), 63u);
  EXPECT_EQ(cam.GetCamOrientByType(0), 90);
  cam.DeleteManager();
}

}  // namespace
