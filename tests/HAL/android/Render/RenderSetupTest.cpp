// Set-up, release and failures of the native-window renderer: connecting
// with retries, preparing the window, the result of every window call.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "KMRVideoRender_NativeWindow.h"
#include "RenderTestSupport.h"
#include "qoz/QozTesting.h"
#include "window/WindowTesting.h"

using namespace render_test;

namespace {

class KMRVideoRenderSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCapture(3);
    SelectBoard(15);
  }
  void TearDown() override {
    StopCapture();
    properties_testing::ClearAll();
  }
  // Passes a semi-planar picture even when the renderer was set up with 0xa0. That is enough here,
  // because these tests look at results and counters, not at pixels.
  static int Draw(KMRRenderInterface* r, int w, int h) {
    const auto picture = MakePicture(w, h, false);
    return r->drawFrame(picture.data(), static_cast<unsigned>(picture.size()));
  }
};

TEST_F(KMRVideoRenderSetup, PreparesTheWindowAndConnectsByFlags) {
  struct Row {
    uint32_t flags;
    int api;  // 0: neither connected nor disconnected
  };
  // Bit 0x40 selects the camera connection and wins over 0x80: 0xc8 has both and still connects as
  // camera. With 0x80 alone it is media, and with neither bit the window is prepared but not
  // connected.
  const Row rows[] = {{0x48, WINDOW_API_CAMERA}, {0xc8, WINDOW_API_CAMERA}, {0x88, WINDOW_API_MEDIA},
                      {0xa0, WINDOW_API_MEDIA},  {0x08, 0},                 {0x20, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    SurfaceTestOptions options;
    options.minUndequeued = 4;
    auto surface = WindowTestCreateSurface(options);
    std::unique_ptr<KMRRenderInterface> r(CreateRender());
    auto p = Param(row.flags, surface.get(), 32, 16, 90);
    ASSERT_EQ(r->renderInit(p), 0);
    WindowTestState s = WindowTestGetState(surface.get());
    EXPECT_EQ(s.connectedApi, row.api);
    EXPECT_EQ(s.connectCalls, row.api ? 1 : 0);
    EXPECT_EQ(s.usage, 0x130u);
    EXPECT_EQ(s.scalingMode, 1);
    // The count follows the window's own minimum: the 4 undequeued buffers set above plus 3 more
    // give 7.
    EXPECT_EQ(s.bufferCount, 4 + 3);
    EXPECT_EQ(s.width, 32);
    EXPECT_EQ(s.height, 16);
    EXPECT_EQ(s.transform, 4);
    EXPECT_EQ(Draw(r.get(), 32, 16), 0);
    EXPECT_EQ(r->renderUninit(), 0);
    s = WindowTestGetState(surface.get());
    // Holds for the rows without a connection too, while the disconnect count must mirror the
    // connect count: one for one, or none at all.
    EXPECT_EQ(s.producers, 0);
    EXPECT_EQ(s.disconnectCalls, row.api ? 1 : 0);
  }
}

TEST_F(KMRVideoRenderSetup, ConnectRetriesOnlyWhileTheWindowIsBusy) {
  struct Row {
    int error;
    int times;
    int result;
    int calls;
    int retryLines;
  };
  // Three attempts at most. Three busy answers use them up and end in 84 with two retry lines; a
  // single one is followed by a second connect that succeeds.
  const Row rows[] = {
      {-EINVAL, 3, 84, 3, 2},  // another producer holds the window
      {-EINVAL, 1, 0, 2, 1},   // it let go in time
      {-ENODEV, 1, 84, 1, 0},  // any other error ends the attempts at once
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    // Starts the capture afresh for this row. The first and last rows both expect exactly one
    // "cannot connect surface" line, so lines carried over would break the count.
    StartCapture(3);
    auto surface = WindowTestCreateSurface();
    WindowTestFail(surface.get(), WindowCall::kConnect, row.error, row.times);
    std::unique_ptr<KMRRenderInterface> r(CreateRender());
    auto p = Param(0x88, surface.get(), 16, 16);
    EXPECT_EQ(r->renderInit(p), row.result);
    EXPECT_EQ(WindowTestGetState(surface.get()).connectCalls, row.calls);
    // The last number in the line is the attempts left: 2 after the first failure, 1 after the
    // second. The third failure writes no such line.
    EXPECT_EQ(Count(false, "0x88: try again(-22, Invalid argument, 2)"), row.retryLines >= 1 ? 1 : 0);
    EXPECT_EQ(Count(false, "0x88: try again(-22, Invalid argument, 1)"), row.retryLines >= 2 ? 1 : 0);
    if (row.result != 0) {
      EXPECT_EQ(Count(true, "0x88: [F#]cannot connect surface"), 1);
      EXPECT_EQ(Count(true, "0x88: [F#]updateWinHandle() Failed(84)"), 1);
      EXPECT_EQ(Draw(r.get(), 16, 16), 1);
      EXPECT_EQ(Count(false, "0x88: Surface::no init"), 1);
    }
    r->renderUninit();
  }
}

TEST_F(KMRVideoRenderSetup, ConnectRetriesWaitTenMillisecondsOnThePlatformClock) {
  QOZVirtualClockEnable(1000);
  auto surface = WindowTestCreateSurface();
  WindowTestFail(surface.get(), WindowCall::kConnect, -EINVAL, 3);
  std::unique_ptr<KMRRenderInterface> r(CreateRender());
  // The value -1 means that renderInit is still running. The stepping loop ends only when another
  // value arrives.
  std::atomic<int> result{-1};
  // renderInit sleeps on the virtual clock, which moves only when this test advances it. Called on
  // the test's own thread it would never wake.
  std::thread t([&] {
    auto p = Param(0x48, surface.get(), 16, 16);
    result = r->renderInit(p);
  });
  // Step the clock while the renderer sleeps between its attempts.
  while (result.load() == -1) {
    QOZVirtualClockAdvance(1);
    std::this_thread::yield();
  }
  t.join();
  QOZVirtualClockDisable();
  EXPECT_EQ(result.load(), 84);
  const auto ticks = WindowTestGetState(surface.get()).connectTicks;
  ASSERT_EQ(ticks.size(), 3u);
  // Only a lower bound can be checked: the clock keeps stepping while the woken thread waits to be
  // scheduled, so a gap may come out longer than 10.
  EXPECT_GE(ticks[1] - ticks[0], 10u);
  EXPECT_GE(ticks[2] - ticks[1], 10u);
}

TEST_F(KMRVideoRenderSetup, NoWindowAndBadParameters) {
  std::unique_ptr<KMRRenderInterface> r(CreateRender());
  auto none = Param(0x48, nullptr, 16, 16);
  EXPECT_EQ(r->renderInit(none), KMR_RENDER_NO_WINDOW);
  EXPECT_EQ(Count(false, "0x48: pWindow is not yet assigned or Null"), 1);
  EXPECT_EQ(Draw(r.get(), 16, 16), 1);
  EXPECT_EQ(Count(false, "0x48: Surface::no init"), 1);
  // Releasing a renderer that never got a window is not an error: it returns 0 and only leaves a
  // line in the log.
  EXPECT_EQ(r->renderUninit(), 0);
  EXPECT_EQ(Count(false, "0x48: Renderer is not Initialized"), 1);

  auto surface = WindowTestCreateSurface();
  // Zero width, zero height and a negative width, one failure line for each, hence the 3 below.
  // The connect count of 0 shows that the size is refused before the window is touched.
  for (auto size : {std::pair<int, int>{0, 16}, {16, 0}, {-16, 16}}) {
    auto p = Param(0x48, surface.get(), size.first, size.second);
    EXPECT_EQ(r->renderInit(p), 1);
  }
  EXPECT_EQ(Count(true, "0x48: [F#]setSurface: Invaild Parameters"), 3);
  EXPECT_EQ(Count(true, "0x48: [F#]updateWinHandle() Failed(1)"), 3);
  EXPECT_EQ(WindowTestGetState(surface.get()).connectCalls, 0);
}

TEST_F(KMRVideoRenderSetup, FailedPreparationLeavesTheWindowFreeForTheNextSetUp) {
  for (WindowCall call : {WindowCall::kSetDimensions, WindowCall::kSetFormat}) {
    StartCapture(3);
    auto surface = WindowTestCreateSurface();
    // Fails once only, so the second renderInit with the same parameters gets through the same
    // call.
    WindowTestFail(surface.get(), call, -ENOMEM, 1);
    std::unique_ptr<KMRRenderInterface> r(CreateRender());
    auto p = Param(0x48, surface.get(), 16, 16);
    EXPECT_EQ(r->renderInit(p), 1);
    // The preparation lines print the error as a positive number, 12 for the injected -ENOMEM,
    // unlike the connect retry line, which keeps the sign (-22).
    const char* line = call == WindowCall::kSetDimensions
                           ? "0x48: [F#]native_window_set_buffers_dimensions failed: Cannot allocate memory (12)"
                           : "0x48: [F#]native_window_set_buffers_format failed: Cannot allocate memory (12)";
    EXPECT_EQ(Count(true, line), 1);
    EXPECT_EQ(Count(true, "0x48: [F#]updateWinHandle() Failed(1)"), 1);
    // No renderUninit has run yet, so renderInit itself must have let go of the window on its way
    // out.
    EXPECT_EQ(WindowTestGetState(surface.get()).producers, 0);
    // A window left connected would refuse this second connect.
    EXPECT_EQ(r->renderInit(p), 0);
    EXPECT_EQ(Draw(r.get(), 16, 16), 0);
    r->renderUninit();
  }
}

TEST_F(KMRVideoRenderSetup, ResultOfEachDrawingCall) {
  struct Row {
    WindowCall call;
    int result;
    const char* line;
    // Picks the capture to search: in this table the lines marked [F#] are counted with true, the
    // plain ones with false.
    bool hooked;
  };
  const Row rows[] = {
      {WindowCall::kDequeue, 1, "0x48: Surface::dequeueBuffer returned (-19)", false},
      {WindowCall::kLock, 1, "0x48: [F#]Surface::mapper.lock returned error", true},
      {WindowCall::kUnlock, 1, "0x48: [F#]Surface::mapper.unlock returned error", true},
      {WindowCall::kQueue, 1, "0x48: queueBuffer returned (-19)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    StartCapture(3);
    auto surface = WindowTestCreateSurface();
    std::unique_ptr<KMRRenderInterface> r(CreateRender());
    auto p = Param(0x48, surface.get(), 16, 16);
    ASSERT_EQ(r->renderInit(p), 0);
    // Armed after renderInit so that set-up passes, and for one call only, so that the second draw
    // below shows the renderer still works.
    WindowTestFail(surface.get(), row.call, -ENODEV, 1);
    EXPECT_EQ(Draw(r.get(), 16, 16), row.result);
    EXPECT_EQ(Count(row.hooked, row.line), 1);
    WindowTestState s = WindowTestGetState(surface.get());
    EXPECT_EQ(s.queuedTotal, 0u);
    EXPECT_EQ(s.dequeued, 0);  // nothing kept from the window
    EXPECT_EQ(Draw(r.get(), 16, 16), 0);
    EXPECT_EQ(WindowTestGetState(surface.get()).queuedTotal, 1u);
    r->renderUninit();
  }
}

TEST_F(KMRVideoRenderSetup, LockFailuresDoNotUseUpTheBuffers) {
  SurfaceTestOptions options;
  options.minUndequeued = 1;  // 4 buffers
  auto surface = WindowTestCreateSurface(options);
  std::unique_ptr<KMRRenderInterface> r(CreateRender());
  auto p = Param(0x48, surface.get(), 16, 16);
  ASSERT_EQ(r->renderInit(p), 0);
  // Six failures against 4 buffers: if a failed lock kept its buffer, the fifth draw would already
  // find none left.
  WindowTestFail(surface.get(), WindowCall::kLock, -EIO, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Draw(r.get(), 16, 16), 1);
  EXPECT_EQ(WindowTestGetState(surface.get()).cancelled, 6);
  // Would wait for ever if the failed draws had kept their buffers.
  EXPECT_EQ(Draw(r.get(), 16, 16), 0);
  r->renderUninit();
}

TEST_F(KMRVideoRenderSetup, SizeMismatchAndTheEmptyDraw) {
  auto surface = WindowTestCreateSurface();
  std::unique_ptr<KMRRenderInterface> r(CreateRender());
  auto p = Param(0x48, surface.get(), 16, 16);
  ASSERT_EQ(r->renderInit(p), 0);
  std::vector<uint8_t> picture(16 * 16 * 3 / 2);
  // The length must match exactly: 16 x 16 needs 384 bytes, and 383 is refused. A null picture
  // with the right length ends in the same log line, which makes two.
  EXPECT_EQ(r->drawFrame(picture.data(), static_cast<unsigned>(picture.size() - 1)), 1);
  EXPECT_EQ(r->drawFrame(nullptr, static_cast<unsigned>(picture.size())), 1);
  EXPECT_EQ(Count(false, "0x48: size mismatch"), 2);
  // This overload reports success but draws nothing, as the queue count of 0 below confirms.
  EXPECT_EQ(r->drawFrame(_stDisplayParam{}), 0);
  EXPECT_EQ(Count(false, "Draw frame stParam"), 1);
  const WindowTestState s = WindowTestGetState(surface.get());
  EXPECT_EQ(s.queuedTotal, 0u);
  EXPECT_EQ(s.cancelled, 0);  // nothing was dequeued
  r->renderUninit();
}

TEST_F(KMRVideoRenderSetup, SetUpAgainPreparesTheNewSizeAndCountsOnce) {
  auto surface = WindowTestCreateSurface();
  std::unique_ptr<KMRRenderInterface> r(CreateRender());
  auto small = Param(0x48, surface.get(), 16, 16);
  auto large = Param(0x48, surface.get(), 32, 24, 180);
  ASSERT_EQ(r->renderInit(small), 0);
  // No renderUninit in between: the second set-up replaces the first, so the single release at the
  // end must bring both the window's producers and the renderer's window count back to 0.
  ASSERT_EQ(r->renderInit(large), 0);
  WindowTestState s = WindowTestGetState(surface.get());
  EXPECT_EQ(s.width, 32);
  EXPECT_EQ(s.height, 24);
  EXPECT_EQ(s.transform, 3);
  EXPECT_EQ(Draw(r.get(), 32, 24), 0);
  EXPECT_EQ(WindowTestQueued(surface.get()).at(0).width, 32);
  r->renderUninit();
  s = WindowTestGetState(surface.get());
  EXPECT_EQ(s.producers, 0);
  EXPECT_EQ(android::KMRVideoRender::windowCount(), 0u);
}

TEST_F(KMRVideoRenderSetup, BuffersSmallerThanThePictureAreRefused) {
  // Two users of one window at two sizes: the window's buffers follow the
  // last set-up, and the other user's larger pictures must not go into them.
  SurfaceTestOptions options;
  // Lets the second renderer connect while the first still holds the window; otherwise that
  // connect would be refused.
  options.acceptSecondProducer = true;
  auto surface = WindowTestCreateSurface(options);
  std::unique_ptr<KMRRenderInterface> big(CreateRender());
  std::unique_ptr<KMRRenderInterface> small(CreateRender());
  auto pb = Param(0x48, surface.get(), 32, 32);
  auto ps = Param(0x48, surface.get(), 16, 16);
  ASSERT_EQ(big->renderInit(pb), 0);
  // The order matters: the small set-up comes last and leaves 16 x 16 buffers, too small for the
  // 32 x 32 picture drawn next.
  ASSERT_EQ(small->renderInit(ps), 0);
  EXPECT_EQ(Draw(big.get(), 32, 32), 1);
  EXPECT_EQ(Draw(small.get(), 16, 16), 0);
  const WindowTestState s = WindowTestGetState(surface.get());
  EXPECT_EQ(s.queuedTotal, 1u);
  // The refused draw must not hold on to a buffer either.
  EXPECT_EQ(s.dequeued, 0);
  small->renderUninit();
  big->renderUninit();
}

TEST_F(KMRVideoRenderSetup, DrawWaitsForAFreeBuffer) {
  SurfaceTestOptions options;
  options.minUndequeued = 1;  // 4 buffers
  // Queued buffers stay taken until WindowTestReleaseQueued frees one, so four draws use up all 4
  // and the fifth has to wait.
  options.manualConsumer = true;
  auto surface = WindowTestCreateSurface(options);
  std::unique_ptr<KMRRenderInterface> r(CreateRender());
  auto p = Param(0x88, surface.get(), 16, 16);
  ASSERT_EQ(r->renderInit(p), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Draw(r.get(), 16, 16), 0);
  std::atomic<int> result{-1};
  std::thread t([&] { result = Draw(r.get(), 16, 16); });
  while (WindowTestGetState(surface.get()).waitingDequeues == 0) std::this_thread::yield();
  EXPECT_EQ(result.load(), -1);
  EXPECT_TRUE(WindowTestReleaseQueued(surface.get()));
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(WindowTestGetState(surface.get()).queuedTotal, 5u);
  r->renderUninit();
}

TEST_F(KMRVideoRenderSetup, RendererHoldsTheWindowWhileInitialised) {
  auto surface = WindowTestCreateSurface();
  android::Surface* raw = surface.get();
  // Compared with a starting count, since only the one reference added by renderInit matters.
  const int before = raw->getStrongCount();
  std::unique_ptr<KMRRenderInterface> r(CreateRender());
  auto p = Param(0x48, raw, 16, 16);
  ASSERT_EQ(r->renderInit(p), 0);
  EXPECT_EQ(raw->getStrongCount(), before + 1);
  // From here raw is valid only through the renderer's reference, and it must not be used after
  // renderUninit.
  surface.clear();  // the client lets go; the renderer's reference keeps it
  EXPECT_EQ(Draw(r.get(), 16, 16), 0);
  r->renderUninit();  // the last reference goes here
}

}  // namespace
