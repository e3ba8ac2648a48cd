// Device and session callbacks of the camera wrapper, and the landscape
// query of the first sensor.
#include <gtest/gtest.h>

#include "CameraTestSupport.h"
#include "NdkCamera.h"

using namespace camera_testing;

namespace {

// Drives the callbacks in two ways: called directly with a device pointer that is never followed,
// and raised by a synthetic camera that has been started in full. A StatusRecorder stands in for
// the capture object, so each test reads back the statuses and stop requests that reached it, and
// the fixture's log capture shows the rest. The product name property has to be set before the
// callback runs, because the status of an error depends on it. The last test leaves the wrapper
// class out and changes only the camera list.
class CameraCallbacksTest : public camtest::CameraFixture {};

TEST_F(CameraCallbacksTest, ErrorStatusByCodeAndProduct) {
  struct Row { int error; const char* product; int status; };
  // Status 2 needs both a matching error and a matching product: 6 with "m4t" gives 2, while 4
  // with "m4t" and 6 with "kx7" or "other" give 0. The stop is asked for in every row.
  const Row rows[] = {
      {4, "kx7d_eu", 0},  {4, "m4t", 0},         {6, "kx7d_eu", 2}, {-10012, "m4t1", 2}, {6, "m4t", 2},
      {6, "other", 0},    {-10012, "", 0},       {6, "kx7", 0},     {-10012, "m4", 0},   {5, "kx7dx", 0},
  };
  ACameraDevice* someDevice = reinterpret_cast<ACameraDevice*>(0x1000);  // only passed through
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.error) + " " + row.product);
    properties_testing::Set("ro.product.name", row.product);
    camtest::LogCapture::Get().Clear();
    camtest::StatusRecorder context;
    onError(&context, someDevice, row.error);
    EXPECT_EQ(context.Statuses(), std::vector<int>{row.status});
    EXPECT_EQ(context.Stops(), 1);
    char text[96];
    snprintf(text, sizeof text, "[F#] Capture::onError, %p, %d", static_cast<void*>(&context), row.error);
    EXPECT_TRUE(Logged(text, true));
    EXPECT_TRUE(Logged("stopCapture"));
  }
}

TEST_F(CameraCallbacksTest, ACallbackWithoutContextOrDeviceOnlyLogs) {
  camtest::StatusRecorder context;
  ACameraDevice* someDevice = reinterpret_cast<ACameraDevice*>(0x1000);
  onClosed(nullptr, nullptr);
  onActive(nullptr, nullptr);
  onReady(&context, nullptr);
  onDisconnected(nullptr, someDevice);
  onDisconnected(&context, nullptr);
  onError(nullptr, someDevice, 6);
  onError(&context, nullptr, 6);
  EXPECT_TRUE(context.Statuses().empty());
  EXPECT_EQ(context.Stops(), 0);
  EXPECT_TRUE(Logged("Capture::onReady"));
  EXPECT_TRUE(Logged("[F#] Capture::onDisconnected"));
  // A null device is no obstacle here: the context alone is enough for these two to report, 0 for
  // closed and then 1 for active.
  onClosed(&context, nullptr);
  onActive(&context, nullptr);
  EXPECT_EQ(context.Statuses(), (std::vector<int>{0, 1}));
}

TEST_F(CameraCallbacksTest, LostDeviceStopsCaptureFromTheCallbackThread) {
  struct Row { bool disconnect; int error; const char* product; int status; };
  const Row rows[] = {{true, 0, "", 0}, {false, 4, "kx7d", 0}, {false, -10012, "m4t2", 2}};
  for (const Row& row : rows) {
    properties_testing::Set("ro.product.name", row.product);
    // Declared before the camera so that it is destroyed after it; the camera's callbacks hold its
    // address.
    camtest::StatusRecorder context;
    NdkCamera cam(&context);
    ASSERT_TRUE(cam.CreateManager());
    ASSERT_TRUE(cam.InitCameraCapability());
    AImageReader* reader = nullptr;
    ANativeWindow* window = nullptr;
    ASSERT_EQ(AImageReader_new(64, 48, AIMAGE_FORMAT_YUV_420_888, 3, &reader), AMEDIA_OK);
    AImageReader_getWindow(reader, &window);
    ASSERT_TRUE(cam.OpenCamera(cam.GetCamDevID("cam_back")) && cam.CreateOutputSession(window) &&
                cam.CreateOutputContainer() && cam.AddOutputContainer() && cam.CreateCaptureRequest() &&
                cam.CreateCaptureSession() && cam.SetFps(30) && cam.CreateTargetParamter(window) &&
                cam.StartCamera());
    ASSERT_TRUE(context.WaitStatus(KMR_CAM_DEVICE_ACTIVE));
    if (row.disconnect) {
      ASSERT_TRUE(Disconnect("0"));
    } else {
      ASSERT_TRUE(RaiseDeviceError("0", row.error));
    }
    // The last status is read as soon as the stop is seen, so the callback has to report its
    // status before it asks for the stop.
    ASSERT_TRUE(context.WaitStops(1));
    EXPECT_EQ(context.Statuses().back(), row.status);
    EXPECT_FALSE(context.OnTestThread());
    cam.StopCamera();
    cam.ReleaseResource();
    cam.CloseCamera();
    // No callback of the device runs once it is closed.
    const size_t reported = context.Statuses().size();
    EXPECT_FALSE(Disconnect("0"));
    EXPECT_EQ(context.Statuses().size(), reported);
    EXPECT_EQ(context.Stops(), 1);
    cam.DeleteManager();
    AImageReader_delete(reader);
  }
}

TEST_F(CameraCallbacksTest, LandscapeSensorOfTheFirstCamera) {
  struct Row { std::vector<CameraConfig> cameras; bool failList; bool landscape; };
  // Only the first camera counts, whatever its facing: 0 and 180 are landscape, 90, 270 and a
  // missing orientation (-1) are not. The last row has orientation 0, so only the failing list
  // call makes it false.
  const Row rows[] = {
      {{}, false, false},
      {{{"0", 1, 270}, {"1", 0, 0}}, false, false},
      {{{"0", 1, 180}}, false, true},
      {{{"0", 0, 0}, {"1", 1, 90}}, false, true},
      {{{"0", 1, -1}}, false, false},
      {{{"0", 1, 90, true}}, false, false},
      {{{"0", 1, 0}}, true, false},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    SCOPED_TRACE(i);
    ClearCameras();
    for (const CameraConfig& c : rows[i].cameras) ASSERT_TRUE(AddCamera(c));
    if (rows[i].failList) FailCall(Op::kGetIdList);
    const int before = Live().total();
    EXPECT_EQ(isLandscapeCamOrient(), rows[i].landscape);
    // The query has to give back whatever it acquired, on the failing paths too.
    EXPECT_EQ(Live().total(), before);
  }
}

}  // namespace
