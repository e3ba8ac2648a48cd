// The far window's watch: every queued picture counted, a sample checked
// within the CPU budget, the check remembering how the last picture read;
// the camera's frames counted from the preview.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CallProgress.h"
#include "CallWatch.h"
#include "camera/CameraTesting.h"
#include "window/GraphicBufferMapper.h"
#include "window/WindowTesting.h"

namespace {

// Draws an NV12 picture's luma into the window as a producer would.
void Draw(android::Surface* s, int w, int h, const std::vector<uint8_t>& nv12) {
    ASSERT_EQ(0, native_window_set_buffers_dimensions(s, w, h));
    ANativeWindowBuffer* b = nullptr;
    ASSERT_EQ(0, native_window_dequeue_buffer_and_wait(s, &b));
    android_ycbcr planes;
    ASSERT_EQ(0, android::GraphicBufferMapper::get().lockYCbCr(b->handle, 0x30, android::Rect(0, 0, w, h), &planes));
    for (int y = 0; y < h; ++y) {
        std::memcpy(static_cast<uint8_t*>(planes.y) + static_cast<size_t>(y) * planes.ystride, &nv12[y * w], w);
    }
    ASSERT_EQ(0, android::GraphicBufferMapper::get().unlock(b->handle));
    ASSERT_EQ(0, s->queueBuffer(b, -1));
}

android::sp<android::Surface> KeepOne() {
    SurfaceTestOptions options;
    options.keepQueued = 1;
    return WindowTestCreateSurface(options);
}

TEST(CallCheckBudget, ChecksWhileTheShareAllowsAndAtLeastAtTheFloor) {
    CCallCheckBudget budget(0.05, 500);
    EXPECT_TRUE(budget.Due(0, 0.0));  // the first picture is always checked
    budget.Spent(0, 10.0);
    EXPECT_FALSE(budget.Due(100, 200.0));   // 10 + 10 ms would be 10 % of 200 ms
    EXPECT_TRUE(budget.Due(100, 400.0));    // 20 ms is 5 % of 400 ms
    EXPECT_TRUE(budget.Due(500, 0.0));      // the floor: one check every 500 ms
    budget.Spent(500, 10.0);
    EXPECT_DOUBLE_EQ(20.0, budget.SpentMs());
    EXPECT_FALSE(budget.Due(600, 500.0));
}

TEST(CallWatch, CountsEveryPictureAndChecksOnlyWhatTheBudgetAllows) {
    auto window = KeepOne();
    const int w = 176, h = 144;
    CCallWatch watch(window.get(), 1, w, h, 0.0, 1000);  // no share: the floor alone
    for (uint32_t n = 0; n < 5; ++n) {
        Draw(window.get(), w, h, camera_testing::ReferencePicture(w, h, 100 + n, 1));
        watch.Poll(10 + n);
    }
    EXPECT_EQ(5u, watch.Figures().drawn);
    EXPECT_EQ(1u, watch.Figures().checked);
    Draw(window.get(), w, h, camera_testing::ReferencePicture(w, h, 105, 1));
    watch.Poll(1010);
    EXPECT_EQ(6u, watch.Figures().drawn);
    ASSERT_EQ(2u, watch.Figures().checked);
    ASSERT_EQ(2u, watch.Figures().samples.size());
    EXPECT_EQ(100u, watch.Figures().samples[0].first);
    EXPECT_EQ(105u, watch.Figures().samples[1].first);
    EXPECT_EQ(1010u, watch.Figures().samples[1].second);
    EXPECT_GT(watch.CheckCpuMs(), 0.0);
}

TEST(CallWatch, ScoresEachCheckedPictureAndCountsTheWrongCamera) {
    auto window = KeepOne();
    const int w = 176, h = 144;
    CCallWatch watch(window.get(), 1, w, h, 1.0, 0);  // every picture
    Draw(window.get(), w, h, camera_testing::ReferencePicture(w, h, 7, 1));
    watch.Poll(1);
    Draw(window.get(), w, h, camera_testing::ReferencePicture(w, h, 8, 0));  // our own camera's picture
    watch.Poll(2);
    std::vector<uint8_t> grey(w * h * 3 / 2, 128);
    Draw(window.get(), w, h, grey);
    watch.Poll(3);
    const CallDrawFigures& f = watch.Figures();
    EXPECT_EQ(3u, f.checked);
    EXPECT_EQ(2u, f.readable);
    EXPECT_EQ(1u, f.unreadable);
    EXPECT_EQ(1u, f.wrongCamera);
    EXPECT_DOUBLE_EQ(99.0, f.psnr.Mean());
    EXPECT_EQ(w, f.width);
    EXPECT_EQ(0, f.rotation);
}

TEST(CallPictureChecker, ScoresATurnedPictureTheWayTheLastOneRead) {
    // A picture drawn a quarter turned: the first check finds the turn, the
    // next ones start with it.
    const int w = 144, h = 176;
    auto turned = [&](uint32_t frame) {
        std::vector<uint8_t> upright = camera_testing::ReferencePicture(h, w, frame, 0);
        std::vector<uint8_t> out(upright.size(), 128);
        for (int y = 0; y < w; ++y) {
            for (int x = 0; x < h; ++x) out[static_cast<size_t>(h - 1 - x) * w + y] = upright[y * h + x];
        }
        return out;
    };
    CCallPictureChecker checker(h, w);
    for (uint32_t frame : {40u, 41u}) {
        QueuedPicture p;
        p.width = w;
        p.height = h;
        p.stride = w;
        p.bytes = turned(frame);
        CallPictureCheck check = checker.Check(p);
        ASSERT_TRUE(check.readable) << frame;
        EXPECT_EQ(frame, check.frame);
        EXPECT_EQ(90, check.rotation);
        EXPECT_GT(check.psnrY, 90.0);
    }
}

// The local camera's frames as the client sees them: the newest preview
// picture's number, read at most once a gap unless asked always, never going
// back, through a quarter turn and the mirror of a front camera's preview,
// and only from a band of the own camera.
TEST(CallCameraWatch, TellsTheCameraFramesFromTheNewestPreviewPicture) {
    auto window = KeepOne();
    const int w = 144, h = 176;
    // Camera `index`'s picture of frame `frame`, a quarter turned, mirrored
    // left to right when asked.
    auto preview = [&](uint32_t frame, int index, bool mirrored) {
        std::vector<uint8_t> upright = camera_testing::ReferencePicture(h, w, frame, index);
        std::vector<uint8_t> out(upright.size(), 128);
        for (int y = 0; y < w; ++y) {
            for (int x = 0; x < h; ++x) {
                const int tx = mirrored ? y : w - 1 - y;
                out[static_cast<size_t>(x) * w + tx] = upright[y * h + x];
            }
        }
        return out;
    };
    CCallCameraWatch camera(window.get(), 1, 100);
    EXPECT_FALSE(camera.Poll(0));  // nothing drawn yet
    EXPECT_EQ(0, camera.Frames());
    struct Step {
        uint32_t drawn;  // frame number drawn before the poll; 0: none
        bool mirrored;
        int index;
        uint64_t nowMs;
        bool always;
        bool read;
        int frames;
    };
    const Step steps[] = {
        {41, false, 1, 10, false, true, 42},   // frame 41: the camera has made 42 frames
        {44, false, 1, 50, false, false, 42},  // within the gap: not read
        {0, false, 1, 120, false, true, 45},   // after it, the newest picture (44)
        {46, true, 1, 130, true, true, 47},    // asked always: read within the gap; mirrored
        {0, false, 1, 500, true, false, 47},   // no new picture: nothing to read
        {10, true, 1, 700, false, true, 47},   // an older number never lowers the count
        {90, false, 0, 900, false, false, 47}, // another camera's band
    };
    for (const Step& step : steps) {
        if (step.drawn != 0) Draw(window.get(), w, h, preview(step.drawn, step.index, step.mirrored));
        EXPECT_EQ(step.read, camera.Poll(step.nowMs, step.always)) << step.nowMs;
        EXPECT_EQ(step.frames, camera.Frames()) << step.nowMs;
    }
    Draw(window.get(), w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3 / 2, 128));
    EXPECT_FALSE(camera.Poll(1100));  // a picture without the band
    EXPECT_EQ(47, camera.Frames());
    CCallCameraWatch none(nullptr, 1);
    EXPECT_FALSE(none.Poll(0, true));
}

TEST(CallProgress, TellsTheLastSecondsFramesRatesLossAndRoundTrip) {
    CCallProgress progress("A", 1000);
    EXPECT_FALSE(progress.Due(1999));
    EXPECT_TRUE(progress.Due(2000));
    CallTapCounts wire;
    wire.sentFrames = 30;
    wire.sentBytes = 125000;  // 1000 kbit in one second
    wire.recvFrames = 29;
    wire.recvBytes = 62500;
    wire.recvExpected = 200;
    wire.recvLost = 10;
    EXPECT_EQ("[A]   1 s: sent 30 frames (1000 kbit/s), received 29 (500 kbit/s), drew 28, loss 5.0 %, round trip -",
              progress.Line(2000, wire, 28));
    wire.sentFrames = 60;
    wire.sentBytes = 187500;
    wire.recvExpected = 300;
    wire.roundTripMs = 12.4;
    EXPECT_EQ("[A]   2 s: sent 30 frames (500 kbit/s), received 0 (0 kbit/s), drew 2, loss 0.0 %, round trip 12 ms",
              progress.Line(3000, wire, 30));
    CCallProgress sendOnly("B", 0, true, false);
    EXPECT_EQ("[B]   1 s: sent 60 frames (1500 kbit/s), round trip 12 ms", sendOnly.Line(1000, wire, 0));
}

}  // namespace
