// The camera frame path end to end on the synthetic camera: the encoder and
// preview frames for every facing, device orientation and requested shape,
// the software effect with its hold, and the solarize rule.
#include <gtest/gtest.h>

#include "CaptureTestSupport.h"
#include "ImageUtils.h"

using namespace captest;

namespace {

constexpr _eRawDataType kNv12 = static_cast<_eRawDataType>(7);

class FramePathTest : public VideoCaptureTest {
 protected:
  void TearDown() override {
    if (QOZVirtualClockIsEnabled()) QOZVirtualClockDisable();
    for (CVideoCapture* cam : m_started) cam->stopCapture();
    VideoCaptureTest::TearDown();
  }
  CVideoCapture* Start(const char* name, int w, int h, int orient1, int orient2) {
    CVideoCapture* cam = Open();
    if (cam->camInit() != 0) return nullptr;
    cam->setFpGetData(&sink);
    cam->setCamOrientation(orient1, orient2);
    _stCamParameters p = Params(name, w, h, 30);
    if (cam->setParam(p) != 0 || cam->startCapture() != 0) return nullptr;
    m_started.push_back(cam);
    return cam;
  }
  FrameCopier sink;
  std::vector<CVideoCapture*> m_started;
};

std::vector<uint8_t> Turned(const std::vector<uint8_t>& src, int w, int h, int code) {
  std::vector<uint8_t> out(src.size());
  Rotate(const_cast<uint8_t*>(src.data()), out.data(), w, h, code, kNv12, kNv12);
  return out;
}

int Inverse(int code) { return code == 1 ? 2 : code == 2 ? 1 : code; }

// Every facing and device orientation, for a landscape request (the camera
// buffer itself) and a portrait request (turned a quarter): the encoder
// frame is the camera picture turned by the facing's code, its orientation
// byte the camera orientation plus the back bit, and the front camera's
// preview is its mirror by the orientation's code.
TEST_F(FramePathTest, EveryFacingAndOrientationRow) {
  struct Row {
    const char* name;
    int cameraIndex;
    int w, h;
    int orient1;
    int encoderCode;
    int mirrorCode;  // -1: the preview is the encoder frame
  };
  const Row rows[] = {
      {"cam_back", 0, 320, 240, 0, 0, -1}, {"cam_back", 0, 320, 240, 1, 0, -1},
      {"cam_back", 0, 240, 320, 2, 2, -1}, {"cam_back", 0, 240, 320, 3, 2, -1},
      {"cam_front", 1, 320, 240, 0, 0, 5}, {"cam_front", 1, 320, 240, 1, 0, 4},
      {"cam_front", 1, 320, 240, 2, 0, 5}, {"cam_front", 1, 320, 240, 3, 0, 4},
      {"cam_front", 1, 240, 320, 0, 1, 4}, {"cam_front", 1, 240, 320, 1, 1, 5},
      {"cam_front", 1, 240, 320, 2, 1, 4}, {"cam_front", 1, 240, 320, 3, 1, 5},
      {"cam_front", 1, 240, 320, 7, 1, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.w) + " orient " + std::to_string(row.orient1));
    sink.Reset();
    CVideoCapture* cam = Start(row.name, row.w, row.h, row.orient1, 1);
    ASSERT_NE(cam, nullptr);
    ASSERT_TRUE(sink.WaitFrames(2));
    auto pair = sink.Pair();
    const std::vector<uint8_t>& preview = pair.first;
    const std::vector<uint8_t>& encoded = pair.second;
    FrameCopier::Copy enc = sink.Encoded();
    EXPECT_EQ(enc.width, static_cast<uint32_t>(row.w));
    EXPECT_EQ(enc.height, static_cast<uint32_t>(row.h));
    EXPECT_EQ(enc.orientation, 1 + (row.cameraIndex == 0 ? KMR_CVO_BACK_CAMERA : 0));
    ASSERT_EQ(encoded.size(), 320u * 240 * 3 / 2);
    // Back to the camera's own shape, the band reads and the whole picture
    // is the camera's.
    const std::vector<uint8_t> upright = Turned(encoded, row.w, row.h, Inverse(row.encoderCode));
    uint32_t counter = 0;
    int camera = -1;
    ASSERT_TRUE(ReadFrameCounter(upright.data(), 320, 240, 320, &counter, &camera));
    EXPECT_EQ(camera, row.cameraIndex);
    EXPECT_EQ(encoded, Turned(ReferencePicture(320, 240, counter, camera), 320, 240, row.encoderCode));
    if (row.mirrorCode < 0) {
      EXPECT_EQ(preview, encoded);
    } else {
      EXPECT_EQ(preview, Turned(encoded, row.w, row.h, row.mirrorCode));
    }
    EXPECT_EQ(cam->stopCapture(), 0);
    m_started.clear();
    EXPECT_EQ(cam->camRelease(), 0);
    closeCameraDriver();
    --m_open;
  }
}

// QCIF on a landscape surface: the 320 x 240 picture is turned by the QCIF
// table, cropped to 220 x 180 and scaled to 176 x 144; the orientation byte
// carries only the back bit.
TEST_F(FramePathTest, QcifOnALandscapeSurface) {
  struct Row { const char* name; int cameraIndex; int orient1; int code; };
  const Row rows[] = {{"cam_back", 0, 0, 2}, {"cam_back", 0, 1, 0}, {"cam_back", 0, 2, 1}, {"cam_back", 0, 3, 3},
                      {"cam_front", 1, 0, 1}, {"cam_front", 1, 1, 0}, {"cam_front", 1, 2, 2}, {"cam_front", 1, 3, 3}};
  setOperatorMode(4);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " orient " + std::to_string(row.orient1));
    sink.Reset();
    CVideoCapture* cam = Start(row.name, 176, 144, row.orient1, 3);
    ASSERT_NE(cam, nullptr);
    ASSERT_TRUE(sink.WaitFrames(2));
    auto pair = sink.Pair();
    const std::vector<uint8_t>& encoded = pair.second;
    ASSERT_EQ(encoded.size(), 38016u);
    EXPECT_EQ(sink.Encoded().orientation, row.cameraIndex == 0 ? KMR_CVO_BACK_CAMERA : 0);
    // The expected frame, made from the camera picture whose counter the
    // frame delivered just before or after carries: try the latest ones.
    const int cw = (row.code == 1 || row.code == 2) ? 240 : 320, ch = (row.code == 1 || row.code == 2) ? 320 : 240;
    PIXOP_IMG src, dst;
    memset(&src, 0, sizeof src);
    memset(&dst, 0, sizeof dst);
    src.format = dst.format = PIXOP_FMT_NV12;
    src.width[0] = 220; src.width[1] = 110; src.height[0] = src.rows[0] = 180; src.height[1] = src.rows[1] = 90;
    src.stride[0] = src.stride[1] = 220;
    dst.width[0] = 176; dst.width[1] = 88; dst.height[0] = dst.rows[0] = 144; dst.height[1] = dst.rows[1] = 72;
    dst.stride[0] = dst.stride[1] = 176;
    std::vector<uint8_t> crop(220 * 180 * 3 / 2), expect(38016);
    src.plane[0] = crop.data();
    src.plane[1] = crop.data() + 220 * 180;
    dst.plane[0] = expect.data();
    dst.plane[1] = expect.data() + 176 * 144;
    unsigned char param[PIXOP_RSZ_PARAM_SIZE];
    void* h1 = nullptr;
    void* h2 = nullptr;
    ASSERT_EQ(pixop_rsz_new_init(&src, param, &h1, &h2, 0), 0);
    const int drawn = FramesProduced(row.cameraIndex == 0 ? "0" : "1");
    bool found = false;
    for (int n = drawn + 2; n >= 0 && n >= drawn - 40 && !found; --n) {
      std::vector<uint8_t> turned = Turned(ReferencePicture(320, 240, static_cast<uint32_t>(n), row.cameraIndex), 320,
                                           240, row.code);
      CropImage(crop.data(), 220, 180, turned.data(), cw, ch);
      pixop_rsz_new(&src, &dst, param, h1, h2);
      found = expect == encoded;
    }
    pixop_rsz_new_deinit(&src, param, h1, h2);
    EXPECT_TRUE(found);
    if (row.cameraIndex == 0) {
      EXPECT_EQ(pair.first, encoded);
    }
    EXPECT_EQ(cam->stopCapture(), 0);
    m_started.clear();
    EXPECT_EQ(cam->camRelease(), 0);
    closeCameraDriver();
    --m_open;
  }
  setOperatorMode(0);
}

std::vector<uint8_t> Solarized(std::vector<uint8_t> picture, int w, int h) {
  android::cameraEffectSolarize(picture.data(), picture.data(), w, h);
  return picture;
}

// The camera frame whose picture data is, plain or solarized; -1 for none.
int CounterOf(const std::vector<uint8_t>& data, int w, int h, bool solarized) {
  const int produced = FramesProduced("0");
  for (int n = produced; n >= 0; --n) {
    std::vector<uint8_t> ref = ReferencePicture(w, h, static_cast<uint32_t>(n), 0);
    if ((solarized ? Solarized(ref, w, h) : ref) == data) return n;
  }
  return -1;
}

void Step(int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    QOZVirtualClockAdvance(10);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

// From 0 to the software effect: 7 more plain frames, then solarized ones
// (luma only, chroma as the camera gave it); back to 0: 7 more solarized
// frames, then plain ones. The camera follows the virtual clock, so no
// frame is drawn while the effect changes.
TEST_F(FramePathTest, SoftwareEffectHoldsThePreviousLookForSevenFrames) {
  QOZVirtualClockEnable(0);
  CVideoCapture* cam = Start("cam_back", 160, 120, 0, 0);
  ASSERT_NE(cam, nullptr);
  bool solarizedNow = false;
  for (int to : {3, 0}) {
    SCOPED_TRACE(to);
    // Every frame drawn so far has been through the frame path.
    bool settled = false;
    for (int i = 0; i < 200 && !settled; ++i) {
      Step(50);
      settled = sink.Count() > 0 && CounterOf(sink.Encoded().data, 160, 120, solarizedNow) == FramesProduced("0") - 1;
    }
    ASSERT_TRUE(settled);
    ASSERT_EQ(cam->setCameraEffect(to), 0);
    sink.KeepHistory();
    for (int i = 0; i < 200 && sink.History().size() < 10; ++i) Step(50);
    const std::vector<FrameCopier::Copy> frames = sink.History();
    ASSERT_GE(frames.size(), 10u);
    for (size_t i = 0; i < frames.size(); ++i) {
      const bool expectSolarized = (to == 3) == (i >= 7);
      EXPECT_GE(CounterOf(frames[i].data, 160, 120, expectSolarized), 0) << "frame " << i;
    }
    solarizedNow = to == 3;
  }
  EXPECT_EQ(LastRequest("0").effectMode, 0);  // the software effect asks nothing of the camera
  QOZVirtualClockDisable();
}

TEST(CameraEffectSolarize, ByteRule) {
  uint8_t src[6] = {0, 127, 128, 129, 200, 255};
  uint8_t dst[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(android::cameraEffectSolarize(src, dst, 3, 2), src);
  const uint8_t expect[6] = {0, 127, 128, 126, 55, 0};
  EXPECT_EQ(0, memcmp(dst, expect, 6));
  uint8_t untouched[2] = {200, 200};
  android::cameraEffectSolarize(src, untouched, 0, 5);
  EXPECT_EQ(untouched[0], 200);
}

}  // namespace
