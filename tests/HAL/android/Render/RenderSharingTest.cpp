// Renderers sharing one window across threads, and windows replaced while
// another thread draws.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "KMRVideoRender_NativeWindow.h"
#include "RenderTestSupport.h"
#include "window/WindowTesting.h"

using namespace render_test;

namespace {

// Renderers are set up on shared or alternating test windows, and the tests check the window
// state, the window count and, in one test, the log lines left behind. OnThreads releases a group
// of threads together so that set-ups or releases overlap. The expected rule is that a window
// shared by several renderers is disconnected once, by the last to leave. The replacement test
// draws from two threads while the main thread moves one renderer between two windows, and checks
// that nothing reaches a window after its release.
class KMRVideoRenderSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCapture(4);
    // 15 matches no case in SelectBoard, so the default hardware property is used.
    SelectBoard(15);
  }
  void TearDown() override {
    StopCapture();
    properties_testing::ClearAll();
  }
};

// Runs fn(i) on n threads at once and waits for all.
template <typename Fn>
void OnThreads(int n, Fn fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      // Each thread counts itself in and spins until all n have done so, which makes the calls to
      // fn overlap instead of running in start order. The lambda copies i because the loop changes
      // it; the other captures refer to locals that stay alive until the joins below.
      ready++;
      while (ready.load() < n) std::this_thread::yield();
      fn(i);
    });
  for (auto& t : threads) t.join();
}

TEST_F(KMRVideoRenderSharing, TwoRenderersOneWindow) {
  SurfaceTestOptions options;
  options.acceptSecondProducer = true;
  auto surface = WindowTestCreateSurface(options);
  auto other = WindowTestCreateSurface();
  std::unique_ptr<KMRRenderInterface> a(CreateRender()), b(CreateRender()), c(CreateRender());
  auto p = Param(0x88, surface.get(), 16, 16);
  auto q = Param(0x48, other.get(), 16, 16);
  ASSERT_EQ(a->renderInit(p), 0);
  ASSERT_EQ(b->renderInit(p), 0);
  ASSERT_EQ(c->renderInit(q), 0);
  EXPECT_EQ(Count(false, "0x88: ref count (2)"), 1);
  EXPECT_EQ(android::KMRVideoRender::windowCount(), 2u);

  a->renderUninit();
  // b still uses the window, so a's release must only lower the count.
  EXPECT_EQ(WindowTestGetState(surface.get()).disconnectCalls, 0);
  EXPECT_EQ(Count(false, "0x88: ref count (1)"), 2);  // first set-up, then this release
  // The size is still 2 here: the shared window keeps its entry for b, and c holds the other one.
  EXPECT_EQ(Count(false, "0x88: map size(2)"), 1);
  // The remaining user still draws.
  const auto picture = MakePicture(16, 16, false);
  EXPECT_EQ(b->drawFrame(picture.data(), static_cast<unsigned>(picture.size())), 0);

  b->renderUninit();
  EXPECT_EQ(WindowTestGetState(surface.get()).disconnectCalls, 1);
  EXPECT_EQ(Count(false, "0x88: map size(1)"), 1);
  c->renderUninit();
  EXPECT_EQ(Count(false, "0x48: map size(0)"), 1);
  EXPECT_EQ(android::KMRVideoRender::windowCount(), 0u);
}

TEST_F(KMRVideoRenderSharing, WindowDisconnectedOnlyByItsLastUserAcrossThreads) {
  constexpr int kUsers = 8;
  StartCapture(0);  // quiet: many threads
  for (int round = 0; round < 20; ++round) {
    SurfaceTestOptions options;
    options.acceptSecondProducer = true;
    auto surface = WindowTestCreateSurface(options);
    std::vector<std::unique_ptr<KMRRenderInterface>> users;
    // All renderers exist before the threads start, so the vector does not grow while threads
    // index it and each thread uses only its own element.
    for (int i = 0; i < kUsers; ++i) users.emplace_back(CreateRender());
    OnThreads(kUsers, [&](int i) {
      auto p = Param(0x88, surface.get(), 16, 16);
      EXPECT_EQ(users[i]->renderInit(p), 0);
    });
    EXPECT_EQ(android::KMRVideoRender::windowCount(), 1u);
    // All but the last user leave at once, each after one picture.
    OnThreads(kUsers - 1, [&](int i) {
      const auto picture = MakePicture(16, 16, false);
      EXPECT_EQ(users[i]->drawFrame(picture.data(), static_cast<unsigned>(picture.size())), 0);
      users[i]->renderUninit();
    });
    EXPECT_EQ(WindowTestGetState(surface.get()).disconnectCalls, 0);
    EXPECT_EQ(android::KMRVideoRender::windowCount(), 1u);
    users.back()->renderUninit();
    EXPECT_EQ(WindowTestGetState(surface.get()).disconnectCalls, 1);
    EXPECT_EQ(android::KMRVideoRender::windowCount(), 0u);
  }
}

TEST_F(KMRVideoRenderSharing, WindowReplacedWhileOtherThreadsDraw) {
  StartCapture(0);
  auto first = WindowTestCreateSurface();
  auto second = WindowTestCreateSurface();
  android::Surface* windows[] = {first.get(), second.get()};
  std::unique_ptr<KMRRenderInterface> r(CreateRender());
  auto p = Param(0x88, windows[0], 32, 16);
  ASSERT_EQ(r->renderInit(p), 0);

  std::atomic<bool> stop{false};
  // Counts successful draws only. A draw that falls between a release and the next set-up may
  // fail, and the loop simply tries again.
  std::atomic<int> drawn{0};
  // Two drawers, as the preview thread and its last-frame task are.
  auto drawLoop = [&] {
    const auto picture = MakePicture(32, 16, false);
    while (!stop) {
      if (r->drawFrame(picture.data(), static_cast<unsigned>(picture.size())) == 0) drawn++;
    }
  };
  std::thread drawers[] = {std::thread(drawLoop), std::thread(drawLoop)};
  // Odd rounds go from the first window to the second, even rounds back. Rounds 3, 6, 9 and so on
  // first set the new window up 16 wide, which does not fit the drawers' 32-wide picture.
  for (int i = 1; i <= 40; ++i) {
    android::Surface* old = windows[(i - 1) % 2];
    android::Surface* next = windows[i % 2];
    // Let the drawer reach the current window before it changes.
    const uint64_t before = WindowTestGetState(old).queuedTotal;
    while (WindowTestGetState(old).queuedTotal == before) std::this_thread::yield();
    r->renderUninit();
    // Once released, no draw may reach the old window.
    const uint64_t atRelease = WindowTestGetState(old).queuedTotal;
    p = Param(0x88, next, i % 3 == 0 ? 16 : 32, 16);
    ASSERT_EQ(r->renderInit(p), 0);
    EXPECT_EQ(WindowTestGetState(old).queuedTotal, atRelease);
    EXPECT_EQ(WindowTestGetState(old).producers, 0);
    if (i % 3 == 0) {  // back to the drawer's size on the next round
      // p still names the new window, so the same window is released and set up again, now 32
      // wide.
      r->renderUninit();
      p.width = 32;
      ASSERT_EQ(r->renderInit(p), 0);
    }
  }
  stop = true;
  // The drawers are joined before the last release, so the totals read below no longer change.
  for (auto& t : drawers) t.join();
  r->renderUninit();
  EXPECT_GT(drawn.load(), 40);
  for (android::Surface* w : windows) {
    const WindowTestState s = WindowTestGetState(w);
    EXPECT_EQ(s.producers, 0);
    EXPECT_EQ(s.connectCalls, s.disconnectCalls);
    EXPECT_EQ(s.dequeued, 0);
    EXPECT_EQ(s.refusedDisconnected, 0);  // no draw after a release
    // Some set-ups were 16 wide, yet no picture of that width may have been queued.
    for (const QueuedPicture& q : WindowTestQueued(w)) EXPECT_EQ(q.width, 32);
  }
}

}  // namespace
