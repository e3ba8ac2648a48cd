// The local preview over the real renderer and the in-memory window:
// pictures in, NV12 pictures in the window; the first-frame event, blank
// pictures, dropped pictures while a draw is in progress, and the held last
// picture on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../MediaMgrTestSupport.h"
#include "HangGuard.h"
#include "LocalRender.h"
#include "Utility.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"
#include "window/WindowTesting.h"

// Pushes raw pictures into a local preview and checks what comes out in an in-memory window, in
// the log and through the event callback. A pushed picture is taken over by the preview's thread,
// drawn into the window and, for the first one after a start, reported as an event. Because
// drawing runs on that thread, the tests wait for queue counts and for private flags read through
// this peer class instead of sleeping. The held-picture tests add a virtual clock, which they move
// only while the last-frame task sleeps. The window and the callback have to be set before
// pictures are pushed.
class CLocalRenderTestPeer {
public:
    static bool IsProcessing(CLocalRender& r) { return r.m_bIsProcessing.load(); }
    static bool InLastFrameMode(CLocalRender& r) { return r.m_bLastFrame.load(); }
    static int LiveTasks(CLocalRender& r) {
        std::lock_guard<std::mutex> lock(r.m_taskLock);
        return r.m_nLiveTasks;
    }
    static int BlankColour(CLocalRender& r) { return r.m_nBlankColour; }
};

namespace {

using mediamgrtest::LogCapture;

// Counts just the first-frame event, number 8 with channel and both parameters at -1; anything
// else is ignored. The counter is atomic because the event can come from a preview thread while
// the test reads it.
struct EventLog {
    std::atomic<int> firstFrames{0};
    static int Callback(void* user, int event, int channel, int p1, int p2) {
        if (event == 8 && channel == -1 && p1 == -1 && p2 == -1) {
            static_cast<EventLog*>(user)->firstFrames.fetch_add(1);
        }
        return 0;
    }
};

std::vector<uint8_t> Picture(int w, int h, uint8_t y, uint8_t first, uint8_t second) {
    return mediamgrtest::Uniform(w, h, y, first, second);
}

// A picture of this size takes 32 * 16 * 3 / 2 = 768 bytes: 512 of luma and 256 of chroma pairs.
constexpr int kW = 32;
constexpr int kH = 16;

class LocalRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setOperatorMode(0);
        surface = WindowTestCreateSurface();
        preview.reset(new CLocalRender());
        preview->SetEventCallback(&EventLog::Callback, &events);
    }
    void TearDown() override {
        // Real time comes back before Stop, because a task asleep on the virtual clock would wake
        // only when somebody moves that clock.
        QOZVirtualClockDisable();
        preview->Stop();
        // The preview goes while events and surface still exist. Left to the member destructors,
        // events would be destroyed first, although the preview holds a pointer to it.
        preview.reset();
        setOperatorMode(0);
    }
    void StartWithWindow() {
        // Window and picture size are both set before Start, so the first pushed picture already
        // passes the size check.
        preview->SetWndHandle(surface.get(), 0, false);
        preview->SetRawDataInfo(kW, kH);
        ASSERT_EQ(preview->Start(), 0);
    }
    uint64_t Queued() { return WindowTestGetState(surface.get()).queuedTotal; }
    // A running preview that has drawn one picture (luma 150), then the
    // virtual clock on for the last-frame task.
    void ShowAPictureOnTheVirtualClock() {
        StartWithWindow();
        PushAndWait(Picture(kW, kH, 150, 128, 128), KMR_RAW_NV12);
        // The clock is switched only after the picture has been drawn, so the last-frame task
        // starts from a known tick, 100000, that moves only when the test says so.
        QOZVirtualClockEnable(100000);
    }
    // Pushes a picture and waits until it is in the window and the thread
    // is ready for the next one.
    void PushAndWait(const std::vector<uint8_t>& p, _eRawDataType type) {
        // The total counts pictures ever queued, so it keeps growing even when the consumer gives
        // buffers back.
        const uint64_t before = Queued();
        preview->PushBuffer(p.data(), static_cast<unsigned>(p.size()), 0, type);
        ASSERT_TRUE(WindowTestWaitQueued(surface.get(), before + 1));
        // A picture in the window is not enough: PushBuffer drops what arrives while the
        // processing flag is up, so a push right after this one could be lost.
        ASSERT_TRUE(vetest::Eventually([&] { return !CLocalRenderTestPeer::IsProcessing(*preview); }));
    }

    android::sp<android::Surface> surface;
    std::unique_ptr<CLocalRender> preview;
    EventLog events;
};

struct ColourCase {
    int colour;
    int y, u, v;
};

class BlankColourTest : public LocalRenderTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(BlankColourTest, StudioRangeYuv) {
    const ColourCase& c = GetParam();
    // The preview is not started here. RenderBlankFrame draws through the renderer it is given, so
    // the test sets one up on the window itself.
    std::unique_ptr<KMRRenderInterface> render(CreateRender());
    _stRenderInputParam param{};
    param.flags = 0x48;
    param.win = surface.get();
    param.width = kW;
    param.height = kH;
    ASSERT_EQ(render->renderInit(param), 0);
    preview->RenderBlankFrame(render.get(), c.colour, kW, kH);
    render->renderUninit();
    std::vector<QueuedPicture> pictures = WindowTestQueued(surface.get());
    // Exactly one picture: neither setting up nor shutting down the renderer queues one of its
    // own.
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].Y(5, 5), c.y);
    EXPECT_EQ(pictures[0].U(3, 3), c.u);
    EXPECT_EQ(pictures[0].V(3, 3), c.v);
}

// Colours are 0xRRGGBB. Black and white give luma 16 and 235, the ends of the studio range, with
// neutral chroma 128. Pure red raises V to 239 and pure blue raises U to 239, so swapped colour
// bytes would show at once.
INSTANTIATE_TEST_SUITE_P(Colours, BlankColourTest,
                         ::testing::Values(ColourCase{0x000000, 16, 128, 128}, ColourCase{0xFFFFFF, 235, 128, 128},
                                           ColourCase{0x0000FF, 40, 239, 110}, ColourCase{0xFF0000, 81, 90, 239}),
                         [](const ::testing::TestParamInfo<ColourCase>& info) {
                             // Test names may hold only letters, digits and underscores, hence
                             // "rgbFF0000" without a prefix sign. Its 9 characters and the
                             // terminator fit in 16 bytes.
                             char name[16];
                             snprintf(name, sizeof(name), "rgb%06X", static_cast<unsigned>(info.param.colour));
                             return std::string(name);
                         });

TEST_F(LocalRenderTest, Nv21ArrivesAsNv12AndTheFirstFrameIsReportedOnce) {
    StartWithWindow();
    PushAndWait(Picture(kW, kH, 150, 200, 60), KMR_RAW_NV21);  // V 200, U 60
    std::vector<QueuedPicture> pictures = WindowTestQueued(surface.get());
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(pictures.back().Y(7, 7), 150);
    // NV21 stores V before U, so the pair (200, 60) has to be swapped on its way into the NV12
    // window, while the luma 150 passes unchanged.
    EXPECT_EQ(pictures.back().U(2, 2), 60);
    EXPECT_EQ(pictures.back().V(2, 2), 200);
    EXPECT_EQ(events.firstFrames.load(), 1);

    PushAndWait(Picture(kW, kH, 90, 128, 128), KMR_RAW_NV12);
    EXPECT_EQ(WindowTestQueued(surface.get()).back().Y(7, 7), 90);
    EXPECT_EQ(events.firstFrames.load(), 1);

    // A second start while running only asks for the event again.
    ASSERT_EQ(preview->Start(), 0);
    // The count stays at 1, so the second Start added no thread and one Stop will be enough.
    EXPECT_EQ(preview->GetRendThreadRefCount(), 1);
    PushAndWait(Picture(kW, kH, 91, 128, 128), KMR_RAW_NV12);
    EXPECT_EQ(events.firstFrames.load(), 2);
}

TEST_F(LocalRenderTest, WrongSizesAndStoppedPreviewDropPictures) {
    std::vector<uint8_t> p = Picture(kW, kH, 150, 128, 128);
    // The log is read straight after each push without waiting, so both refusals have to happen
    // inside PushBuffer and not later on the drawing thread.
    LogCapture log;
    preview->PushBuffer(p.data(), static_cast<unsigned>(p.size()), 0, KMR_RAW_NV12);
    EXPECT_TRUE(log.Has("LocalRender is skipped. m_bIsProcessing=0 m_bIsRun=0"));
    StartWithWindow();
    // Two bytes short of 768 gives the 766 in the log line; the size has to match exactly.
    preview->PushBuffer(p.data(), static_cast<unsigned>(p.size() - 2), 0, KMR_RAW_NV12);
    EXPECT_TRUE(log.Has("LocalRender: size mismatch 766 32 16"));
    EXPECT_EQ(Queued(), 0u);
}

TEST_F(LocalRenderTest, PicturesPushedDuringADrawAreDropped) {
    SurfaceTestOptions options;
    // Queued buffers now stay with the consumer until the test releases them, so the window runs
    // out of free ones and a draw has to wait.
    options.manualConsumer = true;
    surface = WindowTestCreateSurface(options);
    StartWithWindow();
    // Fill the window until a draw waits for a buffer the consumer holds.
    std::vector<uint8_t> p = Picture(kW, kH, 100, 128, 128);
    // The number of buffers in the window is not assumed: pictures are pushed until a draw is seen
    // waiting. The limit of 64 ends the loop if that does not happen, and the ASSERT below then
    // fails.
    for (int i = 0; i < 64 && WindowTestGetState(surface.get()).waitingDequeues == 0; ++i) {
        const uint64_t before = Queued();
        preview->PushBuffer(p.data(), static_cast<unsigned>(p.size()), 0, KMR_RAW_NV12);
        auto drawWaits = [&] { return WindowTestGetState(surface.get()).waitingDequeues > 0; };
        // Each push ends in one of two ways, a new picture in the queue or a draw stuck waiting
        // for a buffer, so both waits accept either.
        ASSERT_TRUE(vetest::Eventually([&] { return Queued() > before || drawWaits(); }));
        ASSERT_TRUE(vetest::Eventually([&] { return !CLocalRenderTestPeer::IsProcessing(*preview) || drawWaits(); }));
    }
    ASSERT_GT(WindowTestGetState(surface.get()).waitingDequeues, 0);
    const uint64_t queued = Queued();
    LogCapture log;
    // Luma 222 differs from the 100 of the other pictures, so a dropped picture that was drawn
    // after all would be noticed.
    std::vector<uint8_t> dropped = Picture(kW, kH, 222, 128, 128);
    preview->PushBuffer(dropped.data(), static_cast<unsigned>(dropped.size()), 0, KMR_RAW_NV12);
    EXPECT_TRUE(log.Has("LocalRender is skipped. m_bIsProcessing=1"));
    // One freed buffer lets the waiting draw finish. It brings the total to queued + 1 and still
    // shows luma 100, so the refused picture did not overwrite the one being drawn.
    ASSERT_TRUE(WindowTestReleaseQueued(surface.get()));
    ASSERT_TRUE(WindowTestWaitQueued(surface.get(), queued + 1));
    EXPECT_EQ(WindowTestQueued(surface.get()).back().Y(1, 1), 100);
    // Releases until nothing is held any more, so that no draw waits for a buffer when TearDown
    // stops the preview.
    while (WindowTestReleaseQueued(surface.get())) {
    }
}

TEST_F(LocalRenderTest, StartStartStopEndsTheOneThread) {
    StartWithWindow();
    ASSERT_EQ(preview->Start(), 0);
    EXPECT_EQ(preview->GetRendThreadRefCount(), 1);
    EXPECT_TRUE(preview->IsRunning());
    // Starts are not counted as nested: a single Stop ends the thread after two calls of Start.
    EXPECT_EQ(preview->Stop(), 0);
    EXPECT_EQ(preview->GetRendThreadRefCount(), 0);
    EXPECT_FALSE(preview->IsRunning());
    EXPECT_FALSE(preview->IsThreadAlive());
    LogCapture log;
    EXPECT_EQ(preview->Stop(), 0);
    EXPECT_TRUE(log.Has("LocalRender is already stopped"));
    // The size is forgotten with the buffer: pictures wait for a new one.
    ASSERT_EQ(preview->Start(), 0);
    std::vector<uint8_t> p = Picture(kW, kH, 150, 128, 128);
    preview->PushBuffer(p.data(), static_cast<unsigned>(p.size()), 0, KMR_RAW_NV12);
    EXPECT_TRUE(log.Has("LocalRender: size mismatch"));
    preview->SetRawDataInfo(kW, kH);
    // Only the size had to be given again. The window set before the stop is still in use, since
    // the picture arrives there without another SetWndHandle.
    PushAndWait(p, KMR_RAW_NV12);
}

TEST_F(LocalRenderTest, TakingTheWindowAwayWhileStoppedPaintsItWithATemporaryRenderer) {
    preview->SetWndHandle(surface.get(), 0, false);
    EXPECT_EQ(Queued(), 0u);
    // A null window makes the preview paint the old window in the given colour before letting it
    // go. No picture size was set in this test, and the blank picture measures 240 x 320.
    preview->SetWndHandle(nullptr, 0xFF0000, false);
    std::vector<QueuedPicture> pictures = WindowTestQueued(surface.get());
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 240);
    EXPECT_EQ(pictures[0].height, 320);
    EXPECT_EQ(pictures[0].Y(100, 100), 81);
    EXPECT_EQ(pictures[0].U(10, 10), 90);
    EXPECT_EQ(pictures[0].V(10, 10), 239);
    // The colour is also kept in the preview, not just used for this one picture.
    EXPECT_EQ(CLocalRenderTestPeer::BlankColour(*preview), 0xFF0000);
}

TEST_F(LocalRenderTest, TakingTheWindowAwayWhileRunningPaintsItWithThePreviewRenderer) {
    StartWithWindow();
    PushAndWait(Picture(kW, kH, 150, 128, 128), KMR_RAW_NV12);
    const uint64_t before = Queued();
    preview->SetWndHandle(nullptr, 0xFFFFFF, false);
    // There is no wait here, so the blank picture has to be in the window by the time SetWndHandle
    // returns. It has the 32 x 16 size of the running preview, unlike in the stopped case.
    ASSERT_EQ(Queued(), before + 1);
    std::vector<QueuedPicture> pictures = WindowTestQueued(surface.get());
    EXPECT_EQ(pictures.back().width, kW);
    EXPECT_EQ(pictures.back().Y(3, 3), 235);
    // The preview has to disconnect from the window as well as paint it; no producer may remain
    // attached.
    EXPECT_EQ(WindowTestGetState(surface.get()).producers, 0);
}

TEST_F(LocalRenderTest, ANewWindowWhileStoppedIsPaintedOnlyInOperatorMode33) {
    preview->SetWndHandle(surface.get(), 0x000000, false);
    EXPECT_EQ(Queued(), 0u);
    auto other = WindowTestCreateSurface();
    // In mode 0 the same call on a stopped preview queued nothing. In mode 33 the new window gets
    // one black picture, luma 16, at once.
    setOperatorMode(33);
    preview->SetWndHandle(other.get(), 0x000000, false);
    std::vector<QueuedPicture> pictures = WindowTestQueued(other.get());
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].Y(0, 0), 16);
}

TEST_F(LocalRenderTest, TheSameRotationWithAnotherFlipChangesNothing) {
    StartWithWindow();
    ASSERT_EQ(preview->SetLocalDisplayRotation(90, 0), 0);
    // Counted after the first turn to 90, so only a reconnect caused by the second call would
    // change the number. That call differs just in the flip and is dismissed as the same rotation.
    const int connects = WindowTestGetState(surface.get()).connectCalls;
    LogCapture log;
    preview->SetLocalDisplayRotation(90, 2);
    EXPECT_TRUE(log.Has("same rotation"));
    EXPECT_EQ(WindowTestGetState(surface.get()).connectCalls, connects);
}

TEST_F(LocalRenderTest, AUserDataWithoutACallbackIsNeverCalled) {
    // Replaces the callback from SetUp but still passes a valid user pointer, so the preview has
    // to decide by the callback and not by the pointer.
    preview->SetEventCallback(nullptr, &events);
    StartWithWindow();
    PushAndWait(Picture(kW, kH, 150, 128, 128), KMR_RAW_NV12);
    EXPECT_EQ(events.firstFrames.load(), 0);
}

// Moves the virtual clock by ms once the task sleeps, and waits until it
// has begun its next sleep or ended.
void StepLastFrameTask(CLocalRender& preview, uint64_t ms) {
    auto ended = [&] { return CLocalRenderTestPeer::LiveTasks(preview) == 0; };
    // The clock may move only while the task sleeps. Moved earlier, the next sleep would be
    // counted from the later time and the step would be lost.
    ASSERT_TRUE(vetest::Eventually([&] { return QOZVirtualClockWaiters() > 0 || ended(); }));
    // Read before the clock moves, or a sleep begun straight after the move could already be
    // included and the wait below would miss it. The number of waiters would not do, as it cannot
    // tell a new sleep from the old one.
    const uint64_t begun = QOZVirtualClockWaitsBegun();
    QOZVirtualClockAdvance(ms);
    ASSERT_TRUE(vetest::Eventually([&] { return QOZVirtualClockWaitsBegun() > begun || ended(); }));
}

TEST_F(LocalRenderTest, TheLastPictureIsHeldEvery66MsForThreeSeconds) {
    vetest::VirtualClockOff clock;
    ShowAPictureOnTheVirtualClock();
    const uint64_t before = Queued();
    ASSERT_EQ(preview->StartRenderLastFrameThread(), 0);
    // The second call returns 1 and starts nothing, because a held picture is already being shown.
    EXPECT_EQ(preview->StartRenderLastFrameThread(), 1);
    int steps = 0;
    // At most 100 steps of 66 ms, 6600 virtual ms, so a task that fails to end is caught by the
    // check below instead of looping forever.
    while (CLocalRenderTestPeer::LiveTasks(*preview) != 0 && steps < 100) {
        StepLastFrameTask(*preview, 66);
        ++steps;
    }
    ASSERT_EQ(CLocalRenderTestPeer::LiveTasks(*preview), 0);
    // Drawn at 0, 66, ... 2970 ms: 46 times; at 3036 ms the mode is over.
    EXPECT_EQ(Queued() - before, 46u);
    EXPECT_FALSE(CLocalRenderTestPeer::InLastFrameMode(*preview));
    EXPECT_EQ(WindowTestQueued(surface.get()).back().Y(2, 2), 150);
}

TEST_F(LocalRenderTest, ANewPictureEndsTheHeldPicture) {
    vetest::VirtualClockOff clock;
    ShowAPictureOnTheVirtualClock();
    ASSERT_EQ(preview->StartRenderLastFrameThread(), 0);
    StepLastFrameTask(*preview, 66);
    // The step returned once the task had begun its next sleep, so its drawing is finished and
    // this count is stable.
    const uint64_t held = Queued();
    PushAndWait(Picture(kW, kH, 60, 128, 128), KMR_RAW_NV12);
    // The mode ends with the new picture itself, while the task is still asleep. The next step
    // only lets the task wake, see that and leave without drawing, hence held + 1 and luma 60 at
    // the end.
    EXPECT_FALSE(CLocalRenderTestPeer::InLastFrameMode(*preview));
    StepLastFrameTask(*preview, 66);
    EXPECT_EQ(CLocalRenderTestPeer::LiveTasks(*preview), 0);
    EXPECT_EQ(Queued(), held + 1);
    EXPECT_EQ(WindowTestQueued(surface.get()).back().Y(2, 2), 60);
    // A new mode may start once the old one is over.
    EXPECT_EQ(preview->StartRenderLastFrameThread(), 0);
}

TEST_F(LocalRenderTest, ARotationChangeEndsTheHeldPictureWithABlankOne) {
    vetest::VirtualClockOff clock;
    ShowAPictureOnTheVirtualClock();
    ASSERT_EQ(preview->StartRenderLastFrameThread(), 0);
    StepLastFrameTask(*preview, 66);
    // A real change of rotation, unlike a repeated one, ends the mode and leaves a black picture,
    // luma 16, in place of the held one.
    ASSERT_EQ(preview->SetLocalDisplayRotation(90, 0), 0);
    EXPECT_FALSE(CLocalRenderTestPeer::InLastFrameMode(*preview));
    const uint64_t after = Queued();
    EXPECT_EQ(WindowTestQueued(surface.get()).back().Y(2, 2), 16);
    StepLastFrameTask(*preview, 66);
    EXPECT_EQ(CLocalRenderTestPeer::LiveTasks(*preview), 0);
    // The task that wakes after the turn must not draw the old picture over the blank one.
    EXPECT_EQ(Queued(), after);
}

TEST_F(LocalRenderTest, WithoutAPictureThereIsNoLastFrameMode) {
    StartWithWindow();
    // The same result 1 as for a mode already running: there is no picture to hold, so nothing is
    // started.
    EXPECT_EQ(preview->StartRenderLastFrameThread(), 1);
}

}  // namespace

// A client may turn the preview from inside its first-frame handler: the
// event comes with no preview lock held, for a live picture and for the
// held last picture alike.
struct TurningClient {
    CLocalRender* preview = nullptr;
    // Raised only after the turn has returned, so a handler stuck inside SetLocalDisplayRotation
    // leaves it unchanged and the waiting test notices.
    std::atomic<int> returned{0};
    static int Callback(void* user, int event, int, int, int) {
        auto* self = static_cast<TurningClient*>(user);
        if (event != 8) return 0;
        // Alternates between 90 and 0, because a repeated rotation returns early and would not
        // exercise a real turn.
        self->preview->SetLocalDisplayRotation(self->returned.load() % 2 == 0 ? 90 : 0, 0);
        ++self->returned;
        return 0;
    }
};

TEST_F(LocalRenderTest, AFirstFrameHandlerMayTurnThePreview) {
    TurningClient client;
    client.preview = preview.get();
    preview->SetEventCallback(&TurningClient::Callback, &client);
    StartWithWindow();
    const std::vector<uint8_t> picture = Picture(kW, kH, 150, 128, 128);
    // Pushed directly instead of through PushAndWait, so that a stuck handler is reported by the
    // named wait below and not by a general timeout.
    preview->PushBuffer(picture.data(), static_cast<unsigned>(picture.size()), 0, KMR_RAW_NV12);
    vetest::MustHappen("the first-frame handler's turn", [&] { return client.returned.load() == 1; });
    // The client lives on this test's stack and is gone before TearDown, so the thread that calls
    // it is stopped here.
    vetest::MustReturn("the preview's stop", [&] { preview->Stop(); });
}

TEST_F(LocalRenderTest, AFirstFrameHandlerMayTurnTheHeldPicture) {
    vetest::VirtualClockOff clock;
    ShowAPictureOnTheVirtualClock();
    TurningClient client;
    client.preview = preview.get();
    // Set after the first picture was shown, so the event already reported for that one went to
    // the fixture's counter and not to this client.
    preview->SetEventCallback(&TurningClient::Callback, &client);
    ASSERT_EQ(preview->Start(), 0);  // asks for the event again
    ASSERT_EQ(preview->StartRenderLastFrameThread(), 0);
    // The clock has not moved yet: the task draws once at its start, before its first sleep, and
    // that draw has to bring the event.
    vetest::MustHappen("the held picture's first-frame handler", [&] { return client.returned.load() == 1; });
    EXPECT_FALSE(CLocalRenderTestPeer::InLastFrameMode(*preview)) << "the turn ended the held picture";
    // The task ends at its next wake-up, long before the 3 s of the mode.
    for (int steps = 0; CLocalRenderTestPeer::LiveTasks(*preview) != 0 && steps < 10; ++steps)
        StepLastFrameTask(*preview, 66);
    EXPECT_EQ(CLocalRenderTestPeer::LiveTasks(*preview), 0);
}
