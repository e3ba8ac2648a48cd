// The readers handed to the application: emoji mode (camera pictures drawn
// onto the application's surface, its emoji pictures become the video), the
// filter reader, and the external source that replaces the camera.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "CaptureTestSupport.h"
#include "ImageUtils.h"
#include "qoz/QozTesting.h"
#include "window/WindowTesting.h"

using namespace captest;

namespace {

constexpr _eRawDataType kNv12 = static_cast<_eRawDataType>(7);

// A plain RGBA picture and its NV12 form through the image library.
struct RgbaPicture {
  RgbaPicture(int w, int h, uint8_t r, uint8_t g, uint8_t b) : width(w), height(h), rgba(static_cast<size_t>(w) * h * 4) {
    for (size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = r;
      rgba[i + 1] = g;
      rgba[i + 2] = b;
      rgba[i + 3] = 255;
    }
    // A gradient, so that a turned or mirrored copy differs.
    for (int x = 0; x < w; ++x) rgba[static_cast<size_t>(x) * 4] = static_cast<uint8_t>(x);
    nv12.resize(static_cast<size_t>(w) * h * 3 / 2);
    PIXOP_IMG in, out;
    memset(&in, 0, sizeof in);
    memset(&out, 0, sizeof out);
    in.format = PIXOP_FMT_RGBA;
    in.width[0] = w;
    in.height[0] = in.rows[0] = h;
    in.stride[0] = w * 4;
    in.plane[0] = rgba.data();
    out.format = PIXOP_FMT_NV12;
    out.width[0] = w;
    out.width[1] = w / 2;
    out.height[0] = out.rows[0] = h;
    out.height[1] = out.rows[1] = h / 2;
    out.stride[0] = out.stride[1] = w;
    out.plane[0] = nv12.data();
    out.plane[1] = nv12.data() + static_cast<size_t>(w) * h;
    EXPECT_EQ(pixop_csc(&in, &out), 0);
  }
  media_status_t QueueTo(ANativeWindow* window) const { return QueueRgba(window, width, height, width * 4, rgba.data()); }
  int width, height;
  std::vector<uint8_t> rgba, nv12;
};

bool IsCameraFrame(const FrameCopier::Copy& e, int index) {
  uint32_t counter = 0;
  int camera = -1;
  return ReadFrameCounter(e.data.data(), static_cast<int>(e.width), static_cast<int>(e.height),
                          static_cast<int>(e.width), &counter, &camera) &&
         camera == index;
}

class AppReadersTest : public VideoCaptureTest {
 protected:
  void TearDown() override {
    if (m_cam) {
      m_cam->stopCapture();
      m_cam->ReleaseFilterSurface();
      m_cam->ReleaseImageReader();
      m_cam->setFpGetData(nullptr);
    }
    VideoCaptureTest::TearDown();
  }
  CVideoCapture* Start() {
    m_cam = Running(sink, "cam_back", 160, 120, 30);
    return m_cam;
  }
  FrameCopier sink;
  CVideoCapture* m_cam = nullptr;
};

TEST_F(AppReadersTest, EmojiModeDrawsTheCameraAndSendsTheApplicationsPicture) {
  CVideoCapture* cam = Open();
  ASSERT_EQ(cam->camInit(), 0);
  EXPECT_EQ(cam->startEmojiEffect(nullptr), nullptr);  // idle
  EXPECT_TRUE(Logged("[F#]camera didn't start"));
  closeCameraDriver();
  --m_open;
  ASSERT_NE(Start(), nullptr);
  ASSERT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) { return IsCameraFrame(e, 0); }));
  android::sp<android::Surface> surface = WindowTestCreateSurface();
  ANativeWindow* window = m_cam->startEmojiEffect(surface.get());
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(m_cam->getEmojiStatus(), 3);
  int w = 0, h = 0, format = 0;
  ASSERT_TRUE(WindowInfo(window, &w, &h, &format));
  EXPECT_EQ(w, 160);
  EXPECT_EQ(h, 120);
  EXPECT_EQ(format, AIMAGE_FORMAT_RGBA_8888);
  // Camera pictures are drawn onto the surface and go no further.
  const int delivered = sink.Count();
  ASSERT_TRUE(WindowTestWaitQueued(surface.get(), 5));
  EXPECT_EQ(sink.Count(), delivered);
  EXPECT_EQ(WindowTestGetState(surface.get()).width, 160);
  // The application's emoji picture is the video.
  RgbaPicture emoji(160, 120, 30, 200, 90);
  ASSERT_EQ(emoji.QueueTo(window), AMEDIA_OK);
  ASSERT_TRUE(sink.WaitEncoded([&](const FrameCopier::Copy& e) { return e.data == emoji.nv12; }));
  // A second start rebuilds the mode with a new reader; the first is gone.
  const int made = CallCount(Op::kReaderNew);
  ANativeWindow* second = m_cam->startEmojiEffect(surface.get());
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(Logged("[F#]emoji is running"));
  EXPECT_EQ(CallCount(Op::kReaderNew), made + 1);
  EXPECT_EQ(Live().readers, 2);  // the camera's and the new emoji reader
  RgbaPicture other(160, 120, 1, 2, 3);
  ASSERT_EQ(other.QueueTo(second), AMEDIA_OK);
  ASSERT_TRUE(sink.WaitEncoded([&](const FrameCopier::Copy& e) { return e.data == other.nv12; }));
  m_cam->stopEmojiEffect();
  EXPECT_EQ(m_cam->getEmojiStatus(), 0);
  EXPECT_EQ(m_cam->getEmojiBuffer(), nullptr);
  ASSERT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) { return IsCameraFrame(e, 0); }));
  EXPECT_EQ(WindowTestGetState(surface.get()).producers, 0);  // the renderer let the surface go
}

TEST_F(AppReadersTest, EmojiWithoutSurfaceAndTheStopOfTheCamera) {
  ASSERT_NE(Start(), nullptr);
  ANativeWindow* window = m_cam->startEmojiEffect(nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(m_cam->getEmojiStatus(), 3);
  // No surface: the camera pictures are not sent; the emoji pictures are.
  RgbaPicture emoji(160, 120, 250, 10, 10);
  ASSERT_EQ(emoji.QueueTo(window), AMEDIA_OK);
  ASSERT_TRUE(sink.WaitEncoded([&](const FrameCopier::Copy& e) { return e.data == emoji.nv12; }));
  const int delivered = sink.Count();
  const int drawn = FramesProduced("0");
  while (FramesProduced("0") < drawn + 4) std::this_thread::yield();
  EXPECT_EQ(sink.Count(), delivered);
  // A camera stop ends emoji mode but leaves filter mode on.
  ASSERT_NE(m_cam->GetFilterSurface(), nullptr);
  EXPECT_EQ(m_cam->stopCapture(), 0);
  EXPECT_EQ(m_cam->getEmojiStatus(), 0);
  EXPECT_EQ(Live().readers, 1);  // the filter reader alone
  camtest::LogCapture::Get().Clear();
  m_cam->ReleaseFilterSurface();
  EXPECT_FALSE(Logged("not initialized"));
  m_cam->ReleaseFilterSurface();
  EXPECT_TRUE(Logged("not initialized"));
}

// A restart at another preview size while emoji mode is on: the emoji buffer
// and surface are forgotten, camera pictures flow to the listener again, and
// event 74 asks the application for a new emoji surface.
TEST_F(AppReadersTest, RestartInEmojiModeRaisesTheSurfaceChange) {
  ASSERT_NE(Start(), nullptr);
  android::sp<android::Surface> surface = WindowTestCreateSurface();
  ASSERT_NE(m_cam->startEmojiEffect(surface.get()), nullptr);
  ASSERT_TRUE(WindowTestWaitQueued(surface.get(), 1));
  EXPECT_EQ(m_cam->changeCamConfiguration(320, 240, 30), 0);
  ASSERT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) { return e.width == 320 && IsCameraFrame(e, 0); }));
  for (int i = 0; i < 20000 && Events::last.load() != KMR_EVT_EMOJI_SURFACE_CHANGED; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Events::last.load(), KMR_EVT_EMOJI_SURFACE_CHANGED);
  EXPECT_EQ(Events::count.load(), 1);
  EXPECT_EQ(m_cam->getEmojiBuffer(), nullptr);
  EXPECT_EQ(m_cam->getEmojiStatus(), 3);
}

TEST_F(AppReadersTest, ReaderFailuresLeaveTheModesOff) {
  ASSERT_NE(Start(), nullptr);
  const long blocks = QOZMemLiveBlocks();
  FailCall(Op::kReaderNew);
  EXPECT_EQ(m_cam->startEmojiEffect(nullptr), nullptr);
  EXPECT_TRUE(Logged("[F#]new reader error: -4000", true));
  EXPECT_EQ(m_cam->getEmojiStatus(), 0);
  EXPECT_EQ(m_cam->getEmojiBuffer(), nullptr);
  EXPECT_EQ(QOZMemLiveBlocks(), blocks);
  FailCall(Op::kReaderGetWindow);
  EXPECT_EQ(m_cam->GetFilterSurface(), nullptr);
  EXPECT_TRUE(Logged("[F#]get window error: -4000", true));
  // Camera pictures flow as before.
  sink.Reset();
  ASSERT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) { return IsCameraFrame(e, 0); }));
  EXPECT_NE(m_cam->GetFilterSurface(), nullptr);  // the reader left behind is used now
  EXPECT_EQ(Live().readers, 2);
}

// Whatever step of an emoji start fails (buffer, surface connect, renderer,
// reader, reader window), nothing of the half-made mode diverts the camera:
// its pictures go on reaching the listener, and a later start works.
TEST_F(AppReadersTest, AFailedEmojiStartKeepsTheCameraPicturesFlowing) {
  ASSERT_NE(Start(), nullptr);
  struct Row {
    const char* what;
    std::function<void(android::Surface*)> fault;
    const char* line;
  };
  const Row rows[] = {
      {"buffer", [](android::Surface*) { QOZTestFailAllocations("startEmojiEffect", 1); },
       "[F#]unable to alloc emoji buffer W:160, H:120"},
      {"connect", [](android::Surface* s) { WindowTestFail(s, WindowCall::kConnect, -EPIPE, 1); },
       "Render surface is not yet assigned"},
      {"renderer", [](android::Surface* s) { WindowTestFail(s, WindowCall::kSetDimensions, -EINVAL, 1); },
       "[F#]Render init fail"},
      {"reader", [](android::Surface*) { FailCall(Op::kReaderNew); }, "[F#]new reader error: -4000"},
      {"window", [](android::Surface*) { FailCall(Op::kReaderGetWindow); }, "[F#]get window error: -4000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    android::sp<android::Surface> surface = WindowTestCreateSurface();
    row.fault(surface.get());
    camtest::LogCapture::Get().Clear();
    EXPECT_EQ(m_cam->startEmojiEffect(surface.get()), nullptr);
    EXPECT_TRUE(Logged(row.line));
    EXPECT_EQ(m_cam->getEmojiStatus(), 0);
    EXPECT_EQ(m_cam->getEmojiBuffer(), nullptr);
    const int delivered = sink.Count();
    EXPECT_TRUE(sink.WaitFrames(delivered + 5));
    EXPECT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) { return IsCameraFrame(e, 0); }));
    EXPECT_EQ(WindowTestGetState(surface.get()).producers, 0);  // no renderer holds the surface
    m_cam->stopEmojiEffect();
  }
  android::sp<android::Surface> surface = WindowTestCreateSurface();
  ASSERT_NE(m_cam->startEmojiEffect(surface.get()), nullptr);
  EXPECT_TRUE(WindowTestWaitQueued(surface.get(), 1));
  m_cam->stopEmojiEffect();
}

// While the filter runs, its pictures are the video: the camera's own go
// neither to the encoder nor to the preview, so the far end never sees the
// two alternate. Releasing the filter brings the camera's pictures back.
TEST_F(AppReadersTest, WhileTheFilterRunsOnlyItsPicturesAreSent) {
  ASSERT_NE(Start(), nullptr);
  ANativeWindow* filter = m_cam->GetFilterSurface();
  ASSERT_NE(filter, nullptr);
  RgbaPicture picture(160, 120, 100, 100, 200);
  ASSERT_EQ(picture.QueueTo(filter), AMEDIA_OK);
  ASSERT_TRUE(sink.WaitEncoded([&](const FrameCopier::Copy& e) { return e.data == picture.nv12; }));
  sink.KeepHistory();
  const int delivered = sink.Count();
  const int drawn = FramesProduced("0");
  while (FramesProduced("0") < drawn + 5) std::this_thread::yield();
  ASSERT_EQ(picture.QueueTo(filter), AMEDIA_OK);
  ASSERT_TRUE(sink.WaitHistory(1));
  int cameraFrames = 0;
  for (const FrameCopier::Copy& e : sink.History()) cameraFrames += e.data != picture.nv12;
  EXPECT_EQ(cameraFrames, 0);
  EXPECT_EQ(sink.Count(), delivered + 1);
  EXPECT_EQ(sink.Rendered().data.size(), picture.nv12.size());
  // A second request rebuilds the filter reader.
  const int made = CallCount(Op::kReaderNew);
  ANativeWindow* second = m_cam->GetFilterSurface();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(Logged("[F#]filter is running"));
  EXPECT_EQ(CallCount(Op::kReaderNew), made + 1);
  EXPECT_EQ(Live().readers, 2);
  EXPECT_EQ(m_cam->getEmojiStatus(), 0);
  m_cam->ReleaseFilterSurface();
  EXPECT_EQ(Live().readers, 1);
  ASSERT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) { return IsCameraFrame(e, 0); }));
}

TEST_F(AppReadersTest, ExternalSourceReplacesTheCamera) {
  CVideoCapture* cam = Open();
  m_cam = cam;
  ASSERT_EQ(cam->camInit(), 0);
  cam->setFpGetData(&sink);
  ANativeWindow* window = cam->GetImageReader(320, 240, 30, 0);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_RUNNING);
  EXPECT_EQ(CallCount(Op::kOpenCamera), 0);
  int w = 0, h = 0, format = 0;
  ASSERT_TRUE(WindowInfo(window, &w, &h, &format));
  EXPECT_EQ(w * 10000 + h, 320 * 10000 + 240);
  EXPECT_EQ(format, AIMAGE_FORMAT_YUV_420_888);
  const std::vector<uint8_t> first = ReferencePicture(320, 240, 5, 2);
  ASSERT_EQ(QueueNv12(window, 320, 240, first.data()), AMEDIA_OK);
  ASSERT_TRUE(sink.WaitEncoded([&](const FrameCopier::Copy& e) { return e.data == first; }));
  EXPECT_EQ(sink.Encoded().orientation, KMR_CVO_BACK_CAMERA);
  // The same picture size the other way round: the same reader, the front
  // camera's turn and mirror.
  EXPECT_EQ(cam->GetImageReader(240, 320, 15, 1), window);
  const std::vector<uint8_t> second = ReferencePicture(320, 240, 6, 2);
  ASSERT_EQ(QueueNv12(window, 320, 240, second.data()), AMEDIA_OK);
  std::vector<uint8_t> turned(second.size()), mirrored(second.size());
  Rotate(const_cast<uint8_t*>(second.data()), turned.data(), 320, 240, 1, kNv12, kNv12);
  Rotate(turned.data(), mirrored.data(), 240, 320, 4, kNv12, kNv12);
  ASSERT_TRUE(sink.WaitEncoded([&](const FrameCopier::Copy& e) { return e.data == turned; }));
  EXPECT_EQ(sink.Encoded().orientation, 0);
  ASSERT_TRUE(sink.WaitPair(turned));
  EXPECT_EQ(sink.Pair().first, mirrored);
  _stCamParameters p;
  cam->getParam(p);
  EXPECT_EQ(p.width * 10000 + p.height, 240 * 10000 + 320);
  EXPECT_EQ(p.fps, 15);
  // Another size: a new reader.
  ANativeWindow* bigger = cam->GetImageReader(640, 480, 30, 0);
  ASSERT_NE(bigger, nullptr);
  ASSERT_TRUE(WindowInfo(bigger, &w, &h, &format));
  EXPECT_EQ(w * 10000 + h, 640 * 10000 + 480);
  EXPECT_EQ(Live().readers, 1);
  cam->ReleaseImageReader();
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_IDLE);
  camtest::LogCapture::Get().Clear();
  cam->ReleaseImageReader();
  EXPECT_TRUE(Logged("NULL"));
  EXPECT_EQ(Live().readers, 0);
}

TEST_F(AppReadersTest, ExternalSourceOnAnObjectNeverInitialised) {
  setOperatorMode(4);
  CVideoCapture* cam = Open();
  m_cam = cam;
  cam->setFpGetData(&sink);
  ANativeWindow* window = cam->GetImageReader(176, 144, 15, 0);
  ASSERT_NE(window, nullptr);
  int w = 0, h = 0, format = 0;
  ASSERT_TRUE(WindowInfo(window, &w, &h, &format));
  EXPECT_EQ(w * 10000 + h, 320 * 10000 + 240);
  _stCamParameters p;
  cam->getParam(p);
  EXPECT_EQ(p.width * 10000 + p.height, 176 * 10000 + 144);
  cam->ReleaseImageReader();
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_IDLE);
  // Such an object still reaches a working camera.
  ASSERT_EQ(cam->camInit(), 0);
  p = Params("cam_back", 160, 120, 30);
  ASSERT_EQ(cam->setParam(p), 0);
  ASSERT_EQ(cam->startCapture(), 0);
  ASSERT_TRUE(sink.WaitEncoded([](const FrameCopier::Copy& e) { return IsCameraFrame(e, 0); }));
  // While the camera runs its reader is not handed out nor replaced.
  EXPECT_EQ(cam->GetImageReader(160, 120, 30, 0), nullptr);
  cam->ReleaseImageReader();
  EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_RUNNING);
  EXPECT_EQ(cam->stopCapture(), 0);
  setOperatorMode(0);
}

}  // namespace
