// The decoder's display side: CVO rotation of the output, padding mode
// (fitting, turning, letterboxing), the far-end snapshot, up-scaling of
// half-size video, and the real renderer drawing into a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "AIScalerWrapper.h"
#include "CodecHarness.h"
#include "DecoderTestSupport.h"
#include "JpegUtils.h"
#include "KMRVideoRender_NativeWindow.h"
#include "Utility.h"
#include "media/MediaCodecTesting.h"
#include "properties/PropertiesTesting.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"
#include "window/WindowTesting.h"

namespace dectest {
namespace {

namespace mt = android::media_testing;

using DecoderDisplayTest = DecoderFixture;

TEST_F(DecoderDisplayTest, CvoChangesRebindTheRendererWithTheNewRotation) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  decoder->SetWindow(window.get(), 0);
  decoder->SetCVOGranularity(1);
  ASSERT_EQ(Init(320, 240), 0);
  const uint32_t cvo[] = {0, 1, 1, 3, 4};
  for (int i = 0; i < 5; ++i) Feed(*decoder, s, i, i + 1, cvo[i]);
  ASSERT_TRUE(render->WaitDraws(5));
  std::lock_guard<std::mutex> lock(render->m);
  const uint32_t expected[] = {0, 90, 90, 270, 270};  // no CVO keeps the last one
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(render->drawParams[i].rotate, expected[i]) << i;
    EXPECT_EQ(render->drawParams[i].width, 320);
  }
  std::vector<Event> sizes = events.Of(KMR_EVT_FAR_RESOLUTION);
  ASSERT_EQ(sizes.size(), 3u);  // the first format, then each rebinding
  EXPECT_EQ(sizes[1].p1, 240);  // turned: width and height change places
  EXPECT_EQ(sizes[1].p2, 320);
  EXPECT_EQ(sizes[2].p1, 240);
}

// The output thread waits for the codec's pictures instead of polling on a
// timer: a picture is drawn as soon as the codec gives it, while the clock
// stands still, also from a decoder that holds one back until the next unit.
TEST_F(DecoderDisplayTest, APictureIsDrawnAsSoonAsTheCodecGivesIt) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  for (bool lowLatency : {true, false}) {
    SCOPED_TRACE(lowLatency ? "low latency" : "one picture held back");
    decoder.reset(new CMediaCodecDecoder(new RecordingRenderer(render)));
    decoder->SetWindow(window.get(), 0);
    const size_t before = render->Draws();
    QOZVirtualClockEnable(1000);
    ASSERT_EQ(InitFor(s, lowLatency), 0);
    Feed(*decoder, s, 0, lowLatency ? 1 : 2);
    {
      std::unique_lock<std::mutex> lock(render->m);
      EXPECT_TRUE(render->cv.wait_for(lock, std::chrono::seconds(5), [&] { return render->draws.size() > before; }));
    }
    DeInitOnVirtualClock(*decoder);
    QOZVirtualClockDisable();
  }
}

TEST_F(DecoderDisplayTest, WithoutCvoAFrameWithoutRotationIsDrawnUpright) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  decoder->SetWindow(window.get(), 0);
  decoder->SetCVOGranularity(0);
  ASSERT_EQ(Init(320, 240), 0);
  Feed(*decoder, s, 0, 1, 1);
  Feed(*decoder, s, 1, 2, 4);
  ASSERT_TRUE(render->WaitDraws(2));
  std::lock_guard<std::mutex> lock(render->m);
  EXPECT_EQ(render->drawParams[0].rotate, 90u);
  EXPECT_EQ(render->drawParams[1].rotate, 0u);
}

TEST_F(DecoderDisplayTest, PaddingModeLetterboxesIntoTheDisplayAspect) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  decoder->DisablePeerDimension(true);
  decoder->SetRenderResolution(1080, 1920);  // a portrait display
  decoder->SetWindow(window.get(), 0xFF0000);
  ASSERT_EQ(Init(320, 240), 0);
  Feed(*decoder, s, 0, 1, 0);
  ASSERT_TRUE(render->WaitDraws(1));
  _stRenderInputParam p{};
  std::vector<uint8_t> box = LastDraw(&p);
  ASSERT_EQ(p.width, 240);
  ASSERT_EQ(p.height, 320);
  ASSERT_EQ(box.size(), 240u * 320 * 3 / 2);
  // 320 x 240 fitted into 240 wide: 240 x 180, 70 rows of pad above and below.
  const uint8_t* y = box.data();
  const uint8_t* uv = y + 240 * 320;
  for (int row : {0, 69, 250, 319}) EXPECT_EQ(y[row * 240 + 120], 81) << row;
  EXPECT_EQ(uv[0], 90);
  EXPECT_EQ(uv[1], 239);
  EXPECT_EQ(uv[(159) * 240 + 1], 239);
  std::vector<uint8_t> source = mediatest::MovingPicture(320, 240, 0);
  // Inside: the picture scaled by 3/4; the bright counter block of frame 0
  // is dark, the moving box at the top left is there.
  int inside = 0;
  for (int row = 70; row < 250; ++row) inside += y[row * 240 + 120] != 81;
  EXPECT_GT(inside, 170);
  EXPECT_EQ(events.Of(KMR_EVT_FAR_RESOLUTION).size(), 0u);  // not raised in padding mode
}

TEST_F(DecoderDisplayTest, PaddingModeLetterboxesPlanarPicturesToo) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  SelectBoard(500);  // planar codec output
  decoder->DisablePeerDimension(true);
  decoder->SetRenderResolution(1080, 1920);
  decoder->SetWindow(window.get(), 0xFF0000);
  ASSERT_EQ(Init(320, 240), 0);
  Feed(*decoder, s, 0, 2, 0);  // no low-latency key on this board: one is held back
  ASSERT_TRUE(render->WaitDraws(1));
  _stRenderInputParam p{};
  std::vector<uint8_t> box;
  {
    std::lock_guard<std::mutex> lock(render->m);
    box = render->draws[0];
    p = render->drawParams[0];
  }
  properties_testing::ClearAll();
  EXPECT_EQ(p.flags, 0xa0u);
  ASSERT_EQ(box.size(), 240u * 320 * 3 / 2);
  const uint8_t* y = box.data();
  const uint8_t* u = y + 240 * 320;
  const uint8_t* v = u + 240 * 320 / 4;
  EXPECT_EQ(y[0], 81);
  EXPECT_EQ(y[319 * 240 + 239], 81);
  EXPECT_EQ(u[0], 90);
  EXPECT_EQ(v[0], 239);
  EXPECT_EQ(u[159 * 120 + 119], 90);
  EXPECT_EQ(v[159 * 120 + 119], 239);
  // The fitted picture sits in rows 70 to 249: compare its luma with the
  // source scaled by 3/4 (every fourth row and column dropped).
  std::vector<uint8_t> source = mediatest::MovingPicture(320, 240, 0);
  double se = 0;
  int n = 0;
  for (int row = 0; row < 180; row += 3) {
    for (int col = 0; col < 240; col += 3) {
      const double d = double(y[(70 + row) * 240 + col]) - source[(row * 4 / 3) * 320 + col * 4 / 3];
      se += d * d;
      ++n;
    }
  }
  EXPECT_LT(se / n, 400.0);
}

TEST_F(DecoderDisplayTest, PaddingModeTurnsByCvoInTheRightDirection) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  decoder->DisablePeerDimension(true);
  decoder->SetRenderResolution(1080, 1920);
  decoder->SetWindow(window.get(), 0);
  decoder->SetCVOGranularity(1);
  ASSERT_EQ(Init(320, 240), 0);
  Feed(*decoder, s, 0, 3, 1);  // CVO 1 with the device upright: a quarter turn clockwise
  ASSERT_TRUE(render->WaitDraws(3));
  std::vector<uint8_t> box = LastDraw();
  ASSERT_EQ(box.size(), 240u * 320 * 3 / 2);
  std::vector<uint8_t> source = mediatest::MovingPicture(320, 240, 2);
  std::vector<uint8_t> clockwise = LumaTurnedClockwise(source.data(), 320, 240);
  // The other way round: the clockwise turn of the half-turned picture.
  std::vector<uint8_t> half(source.begin(), source.begin() + 320 * 240);
  std::reverse(half.begin(), half.end());
  std::vector<uint8_t> counter = LumaTurnedClockwise(half.data(), 320, 240);
  EXPECT_GT(LumaPsnr(box.data(), clockwise.data(), 240, 320), 30.0);
  EXPECT_LT(LumaPsnr(box.data(), counter.data(), 240, 320), 20.0);

  // The device turns: the picture is turned back at once, redrawn from the
  // last decoded picture.
  const size_t before = render->Draws();
  decoder->SetDeviceOrient(1);
  decoder->applyRotation(90, false);
  ASSERT_TRUE(render->WaitDraws(before + 1));
  _stRenderInputParam p{};
  std::vector<uint8_t> redrawn = LastDraw(&p);
  EXPECT_EQ(p.rotate, 90u);
  ASSERT_EQ(redrawn.size(), 240u * 320 * 3 / 2);
  // Orientation 1 and CVO 1: no turn, so the 320 x 240 picture is fitted.
  EXPECT_EQ(redrawn[0], 16);
}

TEST_F(DecoderDisplayTest, SwitchingPaddingModeWhileDecodingKeepsThePicturesComing) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  decoder->SetWindow(window.get(), 0);
  ASSERT_EQ(Init(320, 240), 0);
  Feed(*decoder, s, 0, 2, 0);
  ASSERT_TRUE(render->WaitDraws(2));
  decoder->DisablePeerDimension(true);
  Feed(*decoder, s, 2, 4, 0);
  ASSERT_TRUE(render->WaitDraws(4));
  decoder->DisablePeerDimension(false);
  Feed(*decoder, s, 4, 6, 0);
  ASSERT_TRUE(render->WaitDraws(6));
  std::lock_guard<std::mutex> lock(render->m);
  EXPECT_EQ(render->refused, 0);
  EXPECT_GT(mediatest::PsnrNV12(render->draws.back(), mediatest::MovingPicture(320, 240, 5), 320, 240), 30.0);
}

TEST_F(DecoderDisplayTest, SnapshotIsAnUprightJpegOfTheLastPicture) {
  hal_image_test::TempDir dir;
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  const std::string path = dir.File("far.jpg");
  // Never initialised, then initialised without a picture yet: refused.
  decoder->CaptureImage(path.c_str());
  decoder->SetWindow(window.get(), 0);
  decoder->SetCVOGranularity(1);
  ASSERT_EQ(Init(320, 240), 0);
  decoder->CaptureImage(path.c_str());
  std::vector<Event> failed = events.Of(KMR_EVT_REMOTE_SNAPSHOT_FAIL);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].p1, 2);
  EXPECT_EQ(failed[1].p1, 2);
  EXPECT_EQ(failed[1].channel, 3);

  Feed(*decoder, s, 0, 2, 1);
  ASSERT_TRUE(render->WaitDraws(2));
  decoder->CaptureImage(path.c_str());
  ASSERT_EQ(events.Of(KMR_EVT_REMOTE_SNAPSHOT_DONE).size(), 1u);
  int w = 0, h = 0;
  unsigned char* rgb = nullptr;
  ASSERT_EQ(decompressFromJPEG(path.c_str(), &w, &h, &rgb), 1);
  EXPECT_EQ(w, 240);
  EXPECT_EQ(h, 320);
  // Green follows luma closely: compare with the turned source.
  std::vector<uint8_t> source = mediatest::MovingPicture(320, 240, 1);
  std::vector<uint8_t> turned = LumaTurnedClockwise(source.data(), 320, 240);
  std::vector<uint8_t> green(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < green.size(); ++i) green[i] = rgb[3 * i + 1];
  QOZMemFreeEx(rgb, __FILE__, __LINE__);
  double se = 0;
  for (size_t i = 0; i < green.size(); ++i) {
    const double luma = (turned[i] - 16) * 255.0 / 219.0;
    se += (green[i] - luma) * (green[i] - luma);
  }
  EXPECT_LT(se / green.size(), 400.0);  // an upside-down or sideways picture is far off

  // A directory that does not exist has no free space to offer.
  decoder->CaptureImage("no-such-dir/far.jpg");
  failed = events.Of(KMR_EVT_REMOTE_SNAPSHOT_FAIL);
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[2].p1, 1);
}

// Luma of a picture doubled by repeating every sample: close to any fair
// 2x up-scaling of it.
std::vector<uint8_t> LumaDoubled(const std::vector<uint8_t>& p, int width, int height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < 2 * height; ++y)
    for (int x = 0; x < 2 * width; ++x) out[static_cast<size_t>(y) * 2 * width + x] = p[(y / 2) * width + x / 2];
  return out;
}

// A 640 x 480 call whose far end sends 320 x 240, with up-scaling allowed:
// the third picture as drawn.
std::vector<uint8_t> DrawHalfSizeCall(CMediaCodecDecoder& decoder, RenderLog& render, android::Surface* window) {
  const Stream& half = Encoded(KMR_CODEC_H264, 320, 240, 12);
  decoder.SetWindow(window, 0);
  decoder.SetLowLatencyRequired(true);
  _stKMR_CodecInfo info = CodecInfo(KMR_CODEC_H264, 640, 480);
  if (decoder.Init(&info, nullptr, 10) != 0) return {};
  decoder.SetAllowVireoUp(true);
  Feed(decoder, half, 0, 3);
  if (!render.WaitDraws(3)) return {};
  std::lock_guard<std::mutex> lock(render.m);
  return render.draws[2];
}

TEST_F(DecoderDisplayTest, HalfSizeVideoIsDoubledWhileUpScalingIsAllowed) {
  LogCapture log;
  std::vector<uint8_t> doubled = DrawHalfSizeCall(*decoder, *render, window.get());
  ASSERT_EQ(doubled.size(), 640u * 480 * 3 / 2);
  std::vector<Event> sizes = events.Of(KMR_EVT_FAR_RESOLUTION);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes[0].p1, 640);
  EXPECT_EQ(sizes[0].p2, 480);
  // Without the AI library the picture is resized.
  EXPECT_TRUE(log.Has("doing algorithmic scale up : 1"));
  std::vector<uint8_t> expected = LumaDoubled(mediatest::MovingPicture(320, 240, 2), 320, 240);
  EXPECT_GT(LumaPsnr(doubled.data(), expected.data(), 640, 480), 25.0);

  decoder->SetAllowVireoUp(false);  // the codec's own size at once
  Feed(*decoder, Encoded(KMR_CODEC_H264, 320, 240, 12), 3, 5);
  ASSERT_TRUE(render->WaitDraws(5));
  EXPECT_EQ(LastDraw().size(), 320u * 240 * 3 / 2);
}

struct QvgaCase {
  int operatorMode;
  int width, height;  // drawn
};

class DecoderQvgaTest : public DecoderDisplayTest, public ::testing::WithParamInterface<QvgaCase> {};

TEST_P(DecoderQvgaTest, PortraitQvgaIsDoubledOnlyInTheModesThatAskForIt) {
  const Stream& s = Encoded(KMR_CODEC_H264, 240, 320, 4);
  setOperatorMode(GetParam().operatorMode);
  decoder->SetWindow(window.get(), 0);
  ASSERT_EQ(Init(240, 320), 0);
  decoder->SetAllowVireoUp(true);
  Feed(*decoder, s, 0, 2);
  ASSERT_TRUE(render->WaitDraws(2));
  _stRenderInputParam p{};
  LastDraw(&p);
  EXPECT_EQ(p.width, GetParam().width);
  EXPECT_EQ(p.height, GetParam().height);
}

INSTANTIATE_TEST_SUITE_P(OperatorModes, DecoderQvgaTest,
                         ::testing::Values(QvgaCase{2, 480, 640}, QvgaCase{0, 240, 320}));

struct LoadListener : KMRScalerListener {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  void ScalerEventHandler(int, _SCALER_EVENT_TYPE) override {
    std::lock_guard<std::mutex> lock(m);
    ended = true;
    cv.notify_all();
  }
};

#ifdef DEC_AISCALER_DIR
// The stand-in AI library loaded for one test, unloaded after it.
class AiLibrary {
 public:
  AiLibrary() {
    setenv("VE_AISCALER_DIR", DEC_AISCALER_DIR, 1);
    CAIScaler* scaler = CAIScaler::GetInstance();
    scaler->SetEventHandler(&m_listener);
    scaler->LoadAIScalerLib(0);
    std::unique_lock<std::mutex> lock(m_listener.m);
    m_listener.cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_listener.ended; });
    m_loaded = scalerLib.getLibStatus();
  }
  ~AiLibrary() {
    CAIScaler::GetInstance()->UnloadAIScalerLib();
    CAIScaler::GetInstance()->SetEventHandler(nullptr);
    unsetenv("VE_AISCALER_DIR");
  }
  bool loaded() const { return m_loaded; }

 private:
  LoadListener m_listener;
  bool m_loaded = false;
};
#endif

TEST_F(DecoderDisplayTest, TheAiUpScalerDoublesWhenItsLibraryIsLoaded) {
#ifndef DEC_AISCALER_DIR
  GTEST_SKIP() << "no AI scaling library in this build";
#else
  std::vector<uint8_t> doubled;
  LogCapture log;
  {
    AiLibrary library;
    if (!library.loaded()) GTEST_SKIP() << "the AI scaling library did not load";
    doubled = DrawHalfSizeCall(*decoder, *render, window.get());
    decoder->DeInit();
  }
  ASSERT_EQ(doubled.size(), 640u * 480 * 3 / 2);
  EXPECT_FALSE(log.Has("doing algorithmic scale up"));
  std::vector<uint8_t> expected = LumaDoubled(mediatest::MovingPicture(320, 240, 2), 320, 240);
  EXPECT_GT(LumaPsnr(doubled.data(), expected.data(), 640, 480), 25.0);
#endif
}

// The far end turns its 320 x 240 picture into portrait QVGA mid-call: the
// up-scaler follows the new size, and the pictures drawn are the new ones,
// doubled, without a failure line.
TEST_F(DecoderDisplayTest, TheAiUpScalerFollowsAFarEndSizeChange) {
#ifndef DEC_AISCALER_DIR
  GTEST_SKIP() << "no AI scaling library in this build";
#else
  AiLibrary library;
  if (!library.loaded()) GTEST_SKIP() << "the AI scaling library did not load";
  setOperatorMode(2);  // portrait QVGA is doubled too
  ASSERT_FALSE(DrawHalfSizeCall(*decoder, *render, window.get()).empty());
  LogCapture log;
  Feed(*decoder, Encoded(KMR_CODEC_H264, 240, 320, 12), 0, 3);
  ASSERT_TRUE(render->WaitDraws(6));
  _stRenderInputParam p{};
  std::vector<uint8_t> last = LastDraw(&p);
  decoder->DeInit();
  EXPECT_EQ(p.width, 480);
  EXPECT_EQ(p.height, 640);
  ASSERT_EQ(last.size(), 480u * 640 * 3 / 2);
  std::vector<uint8_t> expected = LumaDoubled(mediatest::MovingPicture(240, 320, 2), 240, 320);
  EXPECT_GT(LumaPsnr(last.data(), expected.data(), 480, 640), 25.0);
  EXPECT_FALSE(log.Has("[F#]"));
  EXPECT_FALSE(log.Has("doing algorithmic scale up"));
#endif
}

TEST(DecoderRealRenderer, PicturesArriveInTheWindowTurnedByTheTransform) {
  mt::Reset();
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  android::sp<android::Surface> surface = WindowTestCreateSurface();
  EventLog events;
  {
    std::unique_ptr<CDecoder> decoder(CDecoder::createDecoderInstance());
    decoder->SetEventCallback(&EventLog::Callback, &events, 1);
    decoder->SetWindow(surface.get(), 0);
    decoder->SetCVOGranularity(1);
    decoder->SetLowLatencyRequired(true);
    _stKMR_CodecInfo info = CodecInfo(KMR_CODEC_H264, 320, 240);
    ASSERT_EQ(decoder->Init(&info, nullptr, 10), 0);
    Feed(*decoder, s, 0, 3, 0);
    Feed(*decoder, s, 3, 4, 1);
    ASSERT_TRUE(WindowTestWaitQueued(surface.get(), 4));
    decoder->DeInit();
  }
  std::vector<QueuedPicture> queued = WindowTestQueued(surface.get());
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0].transform, 0);
  EXPECT_EQ(queued[3].transform, 4);  // 90 degrees, done by the window
  std::vector<uint8_t> source = mediatest::MovingPicture(320, 240, 2);
  std::vector<uint8_t> luma(320 * 240);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) luma[y * 320 + x] = queued[2].Y(x, y);
  EXPECT_GT(LumaPsnr(luma.data(), source.data(), 320, 240), 30.0);
  EXPECT_EQ(events.Of(KMR_EVT_FIRST_FAR_FRAME).size(), 1u);
  WindowTestState state = WindowTestGetState(surface.get());
  EXPECT_EQ(state.producers, 0);  // disconnected by DeInit
  EXPECT_EQ(mt::LiveCodecs(), 0);
}

}  // namespace
}  // namespace dectest

namespace dectest {
namespace {

TEST(DecoderRealRenderer, TheDecoderKeepsItsSurfaceAliveWhileItHoldsIt) {
  mt::Reset();
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  std::unique_ptr<CDecoder> decoder(CDecoder::createDecoderInstance());
  android::sp<android::Surface> surface = WindowTestCreateSurface();
  android::Surface* raw = surface.get();
  decoder->SetWindow(raw, 0);
  surface.clear();  // the client lets go; the decoder still draws into it
  decoder->SetLowLatencyRequired(true);
  _stKMR_CodecInfo info = CodecInfo(KMR_CODEC_H264, 320, 240);
  ASSERT_EQ(decoder->Init(&info, nullptr, 10), 0);
  Feed(*decoder, s, 0, 3);
  EXPECT_TRUE(WindowTestWaitQueued(raw, 3));
  decoder->DeInit();
  decoder->SetWindow(nullptr, 0);  // the last reference goes here
  EXPECT_EQ(mt::LiveCodecs(), 0);
}

}  // namespace
}  // namespace dectest

namespace dectest {
namespace {

// The remote user hands the decoder the far-end window before its first
// Init, on every call start: the window waits for the picture size, and
// the client's log hook hears of no failure.
TEST(DecoderRealRenderer, AWindowGivenBeforeTheFirstInitIsNoFailure) {
  mt::Reset();
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  android::sp<android::Surface> surface = WindowTestCreateSurface();
  LogCapture hook(LogCapture::kClientHook);
  std::unique_ptr<CDecoder> decoder(CDecoder::createDecoderInstance());
  decoder->SetWindow(surface.get(), 0);
  EXPECT_FALSE(hook.Has("[F#]"));
  decoder->SetLowLatencyRequired(true);
  _stKMR_CodecInfo info = CodecInfo(KMR_CODEC_H264, 320, 240);
  ASSERT_EQ(decoder->Init(&info, nullptr, 10), 0);
  Feed(*decoder, s, 0, 3);
  EXPECT_TRUE(WindowTestWaitQueued(surface.get(), 3));
  decoder->DeInit();
  EXPECT_FALSE(hook.Has("[F#]"));
}

}  // namespace
}  // namespace dectest
