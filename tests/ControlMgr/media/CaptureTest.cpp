// Other sources in the camera's place: a still image from real JPEG files
// through the real still-image source, the screen through the real screen
// capture over the synthetic display; and the engine methods in front.
#include <gtest/gtest.h>

#include <cstdlib>

#include "MediaTestSupport.h"
#include "NorvelVideoEngineLib.h"
#include "camera/CameraTesting.h"
#include "window/WindowTesting.h"

using namespace mediatest;

namespace {

// JPEG is lossy and the colour conversion rounds, so samples may differ by up to 4 either way: an
// expected 81 accepts 77 to 85.
bool Near(int a, int b) { return a - b <= 4 && b - a <= 4; }

// Follows one picture from the file to the encoder and to the preview surface, with no camera
// started.
TEST(CaptureTest, StillImageFeedsSenderAndPreview) {
    MediaTestEnvironment env;
    TempDir dir;
    const std::string red = dir.Path("red.jpg");
    ASSERT_TRUE(WriteJpeg(red, 176, 144, 255, 0, 0));
    auto surface = WindowTestCreateSurface();
    CControlManager cm;
    const int channel = StartSendingChannel(cm, 176, 144, 15);
    ASSERT_GE(channel, 0);
    cm.SetLocalWinHandle(surface.get(), 0);
    ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_CAMERA, "", 0, 176, 144), 0);  // the send size

    ASSERT_EQ(cm.SendStillImage(red.c_str()), 0);
    EXPECT_TRUE(CControlManagerTestPeer::StillImage(cm).IsReplaceImageSet());
    RecordingEncoder* encoder = EncoderOf(cm, channel);
    // Waiting for a second frame shows that the still image is sent repeatedly and not just once.
    ASSERT_TRUE(encoder->WaitFrames(2));
    const Frame frame = encoder->Frames()[0];
    // A 4:2:0 frame takes 176 x 144 = 25344 luma bytes and half as many chroma bytes, 12672, which
    // makes 38016.
    ASSERT_EQ(frame.bytes.size(), 38016u);
    // Row 72, column 88 is the middle of the picture, at offset 12760.
    EXPECT_TRUE(Near(frame.bytes[176 * 72 + 88], 81)) << int(frame.bytes[176 * 72 + 88]);  // red luma
    // The chroma starts straight after the 25344 luma bytes. U and V are read from neighbouring
    // bytes, so the two are interleaved with U first.
    EXPECT_TRUE(Near(frame.bytes[176 * 144], 90));       // U
    EXPECT_TRUE(Near(frame.bytes[176 * 144 + 1], 239));  // V
    EXPECT_TRUE(WindowTestWaitQueued(surface.get(), 1));

    EXPECT_EQ(cm.StopSendStillImage(), 0);
    EXPECT_FALSE(CControlManagerTestPeer::StillImage(cm).IsReplaceImageSet());
    StopSendingChannel(cm, channel);
}

TEST(CaptureTest, UnreadableStillImageLeavesNothingSet) {
    MediaTestEnvironment env;
    TempDir dir;
    const std::string bad = dir.Path("bad.jpg");
    FILE* f = std::fopen(bad.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // This file exists and opens but cannot be decoded, a different failure from the missing file
    // tried below.
    std::fputs("not a picture", f);
    std::fclose(f);
    CControlManager cm;
    // The size is set first, so the failures come from the pictures and not from an unset input.
    ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_CAMERA, "", 0, 176, 144), 0);
    LogCapture log;
    EXPECT_EQ(cm.SendStillImage(bad.c_str()), 1);
    EXPECT_EQ(cm.SendStillImage(dir.Path("missing.jpg").c_str()), 1);
    EXPECT_EQ(cm.SendStillImage(nullptr), 1);
    EXPECT_TRUE(log.Has("Failed"));
    // A later camera start is not taken over by the broken still image.
    EXPECT_FALSE(CControlManagerTestPeer::StillImage(cm).IsReplaceImageSet());
}

TEST(CaptureTest, StillImageDuringACameraCallAndBack) {
    MediaTestEnvironment env;
    // The simulated camera's state is shared by the tests, so what an earlier one left is cleared
    // first.
    camera_testing::Reset();
    TempDir dir;
    const std::string blue = dir.Path("blue.jpg");
    ASSERT_TRUE(WriteJpeg(blue, 320, 240, 0, 0, 255));
    CControlManager cm;
    EventRecorder events;
    cm.SetEventCallback(&EventRecorder::Callback, &events);
    const int channel = StartSendingChannel(cm, 176, 144, 15);
    ASSERT_GE(channel, 0);
    ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_CAMERA, "cam_back", 15, 176, 144), 0);
    ASSERT_EQ(cm.StartInputSource(KMR_INPUT_SRC_CAMERA), 0);

    // Sending the picture stops the camera but keeps the preview started, so the picture can take
    // the camera's place there.
    ASSERT_EQ(cm.SendStillImage(blue.c_str()), 0);
    EXPECT_FALSE(CControlManagerTestPeer::CameraCapturing(cm));
    EXPECT_TRUE(CControlManagerTestPeer::PreviewStarted(cm));

    // While the still image stands in, a camera start only re-arms it.
    EXPECT_EQ(cm.StartInputSource(KMR_INPUT_SRC_CAMERA), 0);
    // The result is 1 because the camera is not restarted now, yet the new size is taken over: the
    // input width goes from 176 to 320. The cast is needed because the parameter is not const.
    EXPECT_EQ(cm.RestartCamera(15, 320, 240, const_cast<char*>("cam_back")), 1);
    EXPECT_EQ(CControlManagerTestPeer::InputWidth(cm), 320);

    RecordingEncoder* encoder = EncoderOf(cm, channel);
    // Earlier calls are dropped so that a restart found below belongs to the return to the camera.
    encoder->ClearCalls();
    EXPECT_EQ(cm.StopSendStillImage(), 0);
    EXPECT_TRUE(CControlManagerTestPeer::CameraCapturing(cm));
    bool restarted = false;
    for (const Call& call : encoder->Calls()) restarted |= call.what == "restart";
    EXPECT_TRUE(restarted);
    EXPECT_FALSE(CControlManagerTestPeer::StillImage(cm).IsReplaceImageSet());
    EXPECT_EQ(cm.StopInputSource(KMR_INPUT_SRC_CAMERA), 0);
    StopSendingChannel(cm, channel);
    cm.Terminate();
}

// Runs the screen capture from a refused stop through start, frames and stop to another refused
// stop.
TEST(CaptureTest, ScreenShareFeedsTheSender) {
    MediaTestEnvironment env;
    CControlManager cm;
    const int channel = StartSendingChannel(cm, 176, 144, 15);
    ASSERT_GE(channel, 0);
    // This call supplies the size that the screen share needs. The file source is never started,
    // so its name does not matter.
    ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_YUV_FILE, "unused", 15, 176, 144), 0);

    EXPECT_EQ(cm.StopScreenShare(), 1);
    ASSERT_EQ(cm.StartScreenShare(), 0);
    EXPECT_TRUE(CControlManagerTestPeer::HasScreenCapture(cm));
    EXPECT_EQ(cm.StartScreenShare(), 0);  // the one capture again
    RecordingEncoder* encoder = EncoderOf(cm, channel);
    ASSERT_TRUE(encoder->WaitFrames(2));
    EXPECT_EQ(encoder->Frames()[0].bytes.size(), 38016u);
    // Two starts were made but one stop ends the capture: starts are not counted, and the next
    // stop finds nothing and returns 1.
    EXPECT_EQ(cm.StopScreenShare(), 0);
    EXPECT_FALSE(CControlManagerTestPeer::HasScreenCapture(cm));
    EXPECT_EQ(cm.StopScreenShare(), 1);
    StopSendingChannel(cm, channel);
}

TEST(CaptureTest, ScreenShareWithoutSizeFails) {
    MediaTestEnvironment env;
    CControlManager cm;
    // No input source has been set, so there is no size to capture at, and the failed start must
    // not leave a capture object behind.
    EXPECT_EQ(cm.StartScreenShare(), 1);
    EXPECT_FALSE(CControlManagerTestPeer::HasScreenCapture(cm));
}

TEST(CaptureTest, PassthroughsWithoutCamera) {
    MediaTestEnvironment env;
    CControlManager cm;
    // The values start at 1 so that a method that wrote nothing would be noticed.
    int w = 1, h = 1, fps = 1, id = 1;
    cm.GetCameraInfo(&w, &h, &fps, &id);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(fps, 0);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(cm.PreviewCapture(nullptr), 1);
    EXPECT_EQ(cm.PreviewCapture("/sdcard/p.jpg"), 1);
    // An effect is accepted even without a camera, unlike the captures above, which have no
    // picture to save.
    EXPECT_EQ(cm.SetCameraEffect(2), 0);
    EXPECT_EQ(cm.StartEmojiEffect(nullptr), nullptr);
    EXPECT_EQ(cm.GetFilterSurface(), nullptr);
    EXPECT_EQ(cm.RemoteCapture(7, "/sdcard/f.jpg"), 1);
    EXPECT_EQ(cm.RemoteCapture(0, nullptr), 1);
}

TEST(EngineMediaTest, ChecksAndStillImagePrefix) {
    TempDir dir;
    const std::string green = dir.Path("green.jpg");
    ASSERT_TRUE(WriteJpeg(green, 176, 144, 0, 255, 0));
    NorvelVideoEngineLib* engine = CreateInstance();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->KMR_RemoteCaptureImage(7, "/sdcard/f.jpg"), KMR_ERR_INVALID_CHANNEL);
    EXPECT_EQ(engine->KMR_RemoteCaptureImage(-1, "/sdcard/f.jpg"), KMR_ERR_INVALID_CHANNEL);
    EXPECT_EQ(engine->KMR_SetRemoteWindowHandle(9, nullptr, 0), KMR_ERR_INVALID_CHANNEL);
    // The channel is judged before the output pointers, so the bad channel decides the result
    // although both pointers are null.
    EXPECT_EQ(engine->KMR_GetLastFrameTime(7, nullptr, nullptr), KMR_ERR_INVALID_CHANNEL);
    // No remote user on channel 0, yet the switch reports success.
    EXPECT_EQ(engine->KMR_DisablePeerDimension(0, true), 0);
    int w = 1, h = 1, fps = 1, id = 1;
    engine->KMR_GetCameraInfo(&w, &h, &fps, &id);
    EXPECT_EQ(id, -1);

    // A writable array gives the method a char pointer, which a string literal would not.
    char name[] = "";
    ASSERT_EQ(engine->KMR_SetInputSource(KMR_INPUT_SRC_CAMERA, name, 0, 176, 144), 0);
    EXPECT_EQ(engine->KMR_SendStillImage(nullptr), 1);
    // The same picture is sent once with the prefix and once as a plain path; both must open the
    // same file.
    const std::string uri = "file://" + green;
    EXPECT_EQ(engine->KMR_SendStillImage(uri.c_str()), 0);
    EXPECT_EQ(engine->KMR_StopSendStillImage(), 0);
    EXPECT_EQ(engine->KMR_SendStillImage(green.c_str()), 0);
    EXPECT_EQ(engine->KMR_StopSendStillImage(), 0);
    // The prefix counts only at the very start. In the middle it stays part of the path, and no
    // such file exists.
    const std::string inside = "/tmp/file://" + green;
    EXPECT_EQ(engine->KMR_SendStillImage(inside.c_str()), 1);
    DestroyInstance(engine);
}

}  // namespace

namespace {

TEST(CaptureTest, ImageReaderMode) {
    MediaTestEnvironment env;
    camera_testing::Reset();
    CControlManager cm;
    EventRecorder events;
    cm.SetEventCallback(&EventRecorder::Callback, &events);
    void* reader = cm.GetImageReader(176, 144, 15, 0);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(CControlManagerTestPeer::InputWidth(cm), 176);
    // In this mode effects do not reach the camera.
    EXPECT_EQ(cm.SetCameraEffect(1), 0);
    // Asking again with a larger size must work without a release in between, and the input width
    // follows from 176 to 352.
    void* bigger = cm.GetImageReader(352, 288, 15, 0);
    EXPECT_NE(bigger, nullptr);
    EXPECT_EQ(CControlManagerTestPeer::InputWidth(cm), 352);
    cm.ReleaseImageReader();
    cm.Terminate();
}

}  // namespace

namespace {

TEST(CaptureTest, CameraThatCannotComeBackLeavesTheStillImage) {
    MediaTestEnvironment env;
    camera_testing::Reset();
    TempDir dir;
    const std::string blue = dir.Path("blue.jpg");
    ASSERT_TRUE(WriteJpeg(blue, 176, 144, 0, 0, 255));
    CControlManager cm;
    EventRecorder events;
    cm.SetEventCallback(&EventRecorder::Callback, &events);
    ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_CAMERA, "cam_front", 15, 176, 144), 0);
    ASSERT_EQ(cm.StartInputSource(KMR_INPUT_SRC_CAMERA), 0);
    ASSERT_EQ(cm.SendStillImage(blue.c_str()), 0);

    // The failure is set only after the camera has started once and the picture has replaced it,
    // so it hits the attempt to reopen.
    camera_testing::FailCall(camera_testing::Op::kOpenCamera, 0, -1);
    EXPECT_NE(cm.StopSendStillImage(), 0);
    EXPECT_EQ(events.Count(KMR_EVT_CAMERA_START_FAIL), 1);
    // When the camera cannot be opened the picture stays in place, so the sender keeps a source
    // and the stop can be tried again.
    EXPECT_TRUE(CControlManagerTestPeer::StillImage(cm).IsReplaceImageSet());
    EXPECT_FALSE(CControlManagerTestPeer::CameraCapturing(cm));
    camera_testing::ClearFailures();

    // The same call succeeds once the camera opens again, which shows that the failed attempt lost
    // nothing needed for the return.
    EXPECT_EQ(cm.StopSendStillImage(), 0);
    EXPECT_TRUE(CControlManagerTestPeer::CameraCapturing(cm));
    EXPECT_EQ(cm.StopInputSource(KMR_INPUT_SRC_CAMERA), 0);
    cm.Terminate();
}

}  // namespace

namespace {

TEST(CaptureTest, PreviewColourIsTheStillImageBackground) {
    MediaTestEnvironment env;
    TempDir dir;
    const std::string red = dir.Path("small.jpg");
    // 96 x 96 enlarged to a height of 144 is also 144 wide. That leaves 176 - 144 = 32 columns, 16
    // on each side, for the background.
    ASSERT_TRUE(WriteJpeg(red, 96, 96, 255, 0, 0));
    CControlManager cm;
    const int channel = StartSendingChannel(cm, 176, 144, 15);
    ASSERT_GE(channel, 0);
    // The colour is given without a surface: it must be remembered even when there is no preview
    // window.
    cm.SetLocalWinHandle(nullptr, 0x0000FF);
    ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_CAMERA, "", 0, 176, 144), 0);
    ASSERT_EQ(cm.SendStillImage(red.c_str()), 0);
    RecordingEncoder* encoder = EncoderOf(cm, channel);
    ASSERT_TRUE(encoder->WaitFrames(1));
    const Frame frame = encoder->Frames()[0];
    ASSERT_EQ(frame.bytes.size(), 38016u);
    // The square picture is fitted by its height and centred on blue.
    auto near = [](int a, int b) { return a - b <= 6 && b - a <= 6; };
    // Column 2 lies in the left bar and column 173 in the right one, both with the luma of blue,
    // about 40. Column 88 is inside the picture and has the luma of red, about 81.
    EXPECT_TRUE(near(frame.bytes[176 * 72 + 2], 40)) << int(frame.bytes[176 * 72 + 2]);
    EXPECT_TRUE(near(frame.bytes[176 * 72 + 173], 40));
    EXPECT_TRUE(near(frame.bytes[176 * 72 + 88], 81));
    EXPECT_EQ(cm.StopSendStillImage(), 0);
    StopSendingChannel(cm, channel);
}

}  // namespace
