// The device orientation given to the engine object reaches everything that
// turns a picture: the camera (its orientation index rides on every frame
// it hands to the encoder), the preview renderer (the window's transform),
// the still image (which preview picture it draws) and the remote users
// (their decoders).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaTestSupport.h"
#include "NorvelVideoEngineLib.h"
#include "camera/CameraTesting.h"
#include "window/NativeWindow.h"
#include "window/WindowTesting.h"

using namespace mediatest;

namespace {

// A back camera and a landscape 640 x 480 input in operator mode 0 without
// rotation lock: row 0 of the orientation tables.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
const int kCameraIndex[4] = {1, 0, 3, 2};
const int kPreviewTransform[4] = {WINDOW_TRANSFORM_ROT_90, 0, WINDOW_TRANSFORM_ROT_270, WINDOW_TRANSFORM_ROT_180};
// The still image's rotation index is the camera's row 0 too; it turns its
// preview picture for the quarter-turn indexes 1 and 3 only.
const bool kStillTurned[4] = {true, false, true, false};
const int kStillTransform[4] = {WINDOW_TRANSFORM_ROT_270, 0, WINDOW_TRANSFORM_ROT_270, 0};

struct EngineDeleter {
    void operator()(NorvelVideoEngineLib* engine) const { DestroyInstance(engine); }
};
using EnginePtr = std::unique_ptr<NorvelVideoEngineLib, EngineDeleter>;

class DeviceOrientation : public ::testing::Test {
protected:
    void SetUp() override {
        camera_testing::Reset();
        m_engine.reset(CreateInstance());
        ASSERT_EQ(m_engine->KMR_Init(), 0);
        m_cm = m_engine->GetControlManager();
        ASSERT_EQ(m_engine->KMR_SetLocalWindowHandle(m_surface.get(), 0), 0);
        char name[] = "cam_back";
        ASSERT_EQ(m_engine->KMR_SetInputSource(KMR_INPUT_SRC_CAMERA, name, 15, kWidth, kHeight), 0);
    }
    void TearDown() override {
        for (int channel : m_sending) m_cm->GetLocalSender().Stop(channel);
        m_engine.reset();
        camera_testing::Reset();
    }
    // A channel whose sender runs a recording encoder with CVO on, so that
    // the frames keep their orientation byte and are not turned.
    RecordingEncoder* StartSending() {
        const int channel = m_engine->KMR_CreateChannel();
        EXPECT_GE(channel, 0);
        _stKMR_CodecInfo codec = Codec(kWidth, kHeight, 15);
        EXPECT_EQ(m_engine->KMR_SetSendCodec(channel, &codec), 0);
        EXPECT_EQ(m_engine->KMR_SetCVOGranularity(channel, 1, 0), 0);
        EXPECT_EQ(m_cm->GetLocalSender().Start(channel), 0);
        m_sending.push_back(channel);
        return EncoderOf(*m_cm, channel);
    }
    int Transform() { return WindowTestGetState(m_surface.get()).transform; }

    MediaTestEnvironment m_env;
    android::sp<android::Surface> m_surface = WindowTestCreateSurface();
    EnginePtr m_engine;
    CControlManager* m_cm = nullptr;
    std::vector<int> m_sending;
};

// Waits (bounded: a hang guard) for a frame that carries the orientation
// byte: the camera reads its orientation for every frame it delivers.
bool WaitForOrientationByte(RecordingEncoder* encoder, uint8_t cvo) {
    for (int i = 0; i < 60; ++i) {
        const size_t seen = encoder->Frames().size();
        if (!encoder->WaitFrames(seen + 1)) return false;
        if (encoder->Frames().back().cvo == cvo) return true;
    }
    return false;
}

TEST_F(DeviceOrientation, ReachesTheCameraAndThePreview) {
    RecordingEncoder* encoder = StartSending();
    ASSERT_NE(encoder, nullptr);
    ASSERT_EQ(m_engine->KMR_StartPreview(KMR_INPUT_SRC_CAMERA), 0);
    ASSERT_TRUE(encoder->WaitFrames(1));
    for (int orientation : {2, 3, 0, 1}) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        ASSERT_EQ(m_engine->KMR_SetDeviceOrientation(static_cast<unsigned char>(orientation), false), 0);
        EXPECT_EQ(Transform(), kPreviewTransform[orientation]);
        EXPECT_TRUE(WaitForOrientationByte(encoder, static_cast<uint8_t>(kCameraIndex[orientation] + KMR_CVO_BACK_CAMERA)));
    }
    EXPECT_EQ(m_engine->KMR_StopPreview(KMR_INPUT_SRC_CAMERA), 0);
}

// Whether the last preview picture is the still image turned: a flat
// picture fitted after a quarter turn leaves a background band at its left.
bool LastPreviewTurned(android::Surface* surface, uint8_t pictureLuma) {
    const std::vector<QueuedPicture> queued = WindowTestQueued(surface);
    if (queued.empty()) return false;
    const QueuedPicture& p = queued.back();
    return p.Y(8, p.height / 2) != pictureLuma && p.Y(p.width / 2, p.height / 2) == pictureLuma;
}

TEST_F(DeviceOrientation, ReachesTheStillImageAndItsPreview) {
    TempDir dir;
    const std::string white = dir.Path("white.jpg");
    ASSERT_TRUE(WriteJpeg(white, kWidth, kHeight, 255, 255, 255));
    ASSERT_EQ(m_engine->KMR_SendStillImage(white.c_str()), 0);
    ASSERT_TRUE(WindowTestWaitQueued(m_surface.get(), 1));
    const uint8_t luma = WindowTestQueued(m_surface.get()).back().Y(kWidth / 2, kHeight / 2);
    ASSERT_GT(luma, 200);
    for (int orientation : {2, 1, 3, 0}) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        ASSERT_EQ(m_engine->KMR_SetDeviceOrientation(static_cast<unsigned char>(orientation), false), 0);
        EXPECT_EQ(Transform(), kStillTransform[orientation]);
        // Pictures drawn from here on follow the new index.
        const uint64_t drawn = WindowTestGetState(m_surface.get()).queuedTotal;
        ASSERT_TRUE(WindowTestWaitQueued(m_surface.get(), drawn + 2));
        EXPECT_EQ(LastPreviewTurned(m_surface.get(), luma), kStillTurned[orientation]);
    }
    EXPECT_EQ(m_engine->KMR_StopSendStillImage(), 0);
}

// Each remote user hands the orientation, through its own table (portrait
// display rows while no display size is set), to its decoder.
TEST_F(DeviceOrientation, ReachesEveryRemoteUser) {
    const int first = m_engine->KMR_CreateChannel();
    const int second = m_engine->KMR_CreateChannel();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_NE(m_cm->GetRemoteUser(first), nullptr);
    ASSERT_NE(m_cm->GetRemoteUser(second), nullptr);
    const int decoderOrient[4] = {0, 3, 2, 1};
    for (int orientation : {1, 2, 3}) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        LogCapture log;
        ASSERT_EQ(m_engine->KMR_SetDeviceOrientation(static_cast<unsigned char>(orientation), false), 0);
        EXPECT_EQ(log.Count("MediaCodecDecoder:: " + std::to_string(decoderOrient[orientation])), 2);
    }
}

}  // namespace
