// The screen-share source against the synthetic screen: sizes and turning
// per display orientation, pacing on the virtual clock, time-outs, errors,
// restarts and the dump.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "ScreenCapture.h"
#include "display/DisplayTesting.h"
#include "properties/PropertiesTesting.h"
#include "qoz/QozTesting.h"
#include "VeTestSupport.h"

namespace {

// Captures a synthetic screen through ScreenCapture and checks what reaches the listener.
// Delivered keeps a copy of one callback's frame, and RecordingListener collects these records
// under a lock so that a test can wait for a number of frames and then inspect them. The display
// test hooks set the orientation, freeze the screen, make chosen calls fail and count what was
// created or destroyed. Tests of exact timing enable the virtual clock before CaptureInit, then
// wait for the capture thread to sleep before they advance it; the other tests run in real time.
struct Delivered {
  std::vector<uint8_t> nv12;  // empty when the frame had no data
  int64_t timestamp;
  uint32_t width, height;
  uint8_t orientation;
  int toRender, toEncode;
};

class RecordingListener : public KMRCaptureListener {
 public:
  // Copies the picture, so the record does not depend on the frame's buffer after the call
  // returns. The copy is made before the lock is taken, which keeps a test that reads the list
  // from waiting for it. A frame with null pData still counts as a frame and leaves nv12 empty.
  void CallBackCapture(_stCaptureFrame* frame, int toRender, int toEncode) override {
    Delivered d{};
    if (frame->pData) d.nv12.assign(frame->pData, frame->pData + frame->width * frame->height * 3 / 2);
    d.timestamp = frame->timestamp;
    d.width = frame->width;
    d.height = frame->height;
    d.orientation = frame->orientation;
    d.toRender = toRender;
    d.toEncode = toEncode;
    std::lock_guard<std::mutex> guard(m_lock);
    m_frames.push_back(std::move(d));
    m_changed.notify_all();
  }
  // Waits (real time, bounded) for n frames.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_lock);
    // True means at least n frames, perhaps more; a test that needs an exact number checks the
    // size itself. On a time-out the result is the condition's last value, so a missing frame
    // fails the test instead of hanging it.
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_frames.size() >= n; });
  }
  // Gives back a copy, so a test can walk the list while new frames are still being added.
  std::vector<Delivered> Frames() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_frames;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Delivered> m_frames;
};

bool WaitForSleep() { return vetest::WaitForClockWaiters(1); }
bool StepClock(uint64_t ms) { return vetest::StepVirtualClock(ms); }
using VirtualClockOff = vetest::VirtualClockOff;

// The count is a minimum and covers all captured lines, so a caller that waits for one more event
// must pass the running total.
bool WaitForLogCount(const char* text, int count) {
    return vetest::Eventually([&] { return vetest::CountLines(text) >= count; });
}

class ScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_testing::Reset();
    properties_testing::ClearAll();
  }
  void TearDown() override {
    // Covers a test that stopped at a failed assertion with the clock still enabled; the next test
    // would otherwise start on virtual time.
    if (QOZVirtualClockIsEnabled()) QOZVirtualClockDisable();
    display_testing::Reset();
    properties_testing::ClearAll();
  }
  // A fixture member outlives the ScreenCapture objects local to the test bodies, so it is still
  // valid while they are destroyed.
  RecordingListener m_listener;
};

// Mean luma of the block at (bx, by) in quarters of a w x h NV12 picture,
// a margin kept off the block's edges.
int CornerLuma(const std::vector<uint8_t>& nv12, int w, int h, bool right, bool bottom) {
  const int bw = w / 4, bh = h / 4;
  const int x0 = right ? w - bw + 2 : 2, y0 = bottom ? h - bh + 2 : 2;
  long sum = 0, n = 0;
  for (int y = y0; y < y0 + bh - 4; ++y) {
    for (int x = x0; x < x0 + bw - 4; ++x, ++n) sum += nv12[static_cast<size_t>(y) * w + x];
  }
  // n stays 0 when a block is four samples or less in width or height, for example with w below
  // 20; the result is then 0.
  return n ? static_cast<int>(sum / n) : 0;
}

TEST(ScreenCaptureRules, FrameIntervalFollowsTheRateWithItsCaps) {
  const struct {
    int fps;
    int interval;
  } rows[] = {{0, 66}, {24, 41}, {30, 33}, {60, 33}, {-5, 33}, {1, 1000}};
  for (const auto& r : rows) EXPECT_EQ(ScreenCapture::FrameIntervalFor(r.fps), r.interval) << r.fps;
}

// Where the screen's top-left marker lands after the turn.
enum Corner { kTopLeft, kBottomLeft, kTopRight };

// The first line is the requested picture size and the display's orientation. The rest is
// expected: the surface the screen is drawn on, the turn that brings it to the requested size, the
// orientation byte, and the corner where the marker ends up.
struct TurnRow {
  int width, height, displayOrientation;
  int surfaceWidth, surfaceHeight, rotation;
  uint8_t orientation;
  Corner marker;
};

TEST_F(ScreenCaptureTest, EachDisplayOrientationGivesItsSurfaceTurnAndOrientationByte) {
  // Portrait 64 x 96 and landscape 96 x 64. Code 1 turns counter-clockwise
  // (top-left to bottom-left), code 2 clockwise (top-left to top-right).
  const TurnRow rows[] = {
      {64, 96, 0, 64, 96, 0, 0, kTopLeft},     {64, 96, 1, 96, 64, 1, 1, kBottomLeft},
      {64, 96, 2, 64, 96, 0, 2, kTopLeft},     {64, 96, 3, 96, 64, 1, 1, kBottomLeft},
      {96, 64, 0, 64, 96, 2, 3, kTopRight},    {96, 64, 1, 96, 64, 0, 0, kTopLeft},
      {96, 64, 2, 64, 96, 2, 1, kTopRight},    {96, 64, 3, 96, 64, 0, 0, kTopLeft},
  };
  for (const TurnRow& r : rows) {
    SCOPED_TRACE(testing::Message() << r.width << "x" << r.height << " at " << r.displayOrientation);
    // Each row is checked twice: here as a plain calculation, then through a real capture below.
    ScreenCapture::Turn t = ScreenCapture::TurnFor(r.width, r.height, true, r.displayOrientation);
    EXPECT_EQ(t.surfaceWidth, r.surfaceWidth);
    EXPECT_EQ(t.surfaceHeight, r.surfaceHeight);
    EXPECT_EQ(t.rotation, r.rotation);
    EXPECT_EQ(t.orientation, r.orientation);

    // Set before CaptureInit, so the first frame already follows it.
    display_testing::SetOrientation(r.displayOrientation);
    // A listener per row makes Frames()[0] this row's first frame. It is declared before capture
    // and therefore destroyed after it.
    RecordingListener listener;
    ScreenCapture capture(&listener);
    ASSERT_EQ(capture.CaptureInit(r.width, r.height, true, 30), 0);
    ASSERT_TRUE(listener.WaitFor(1));
    // The run must have ended before the counters are read, because virtualDisplays is expected to
    // be back at 0.
    capture.CaptureDeinit();
    display_testing::Counters c = display_testing::GetCounters();
    EXPECT_EQ(c.lastSurfaceWidth, r.surfaceWidth);
    EXPECT_EQ(c.lastSurfaceHeight, r.surfaceHeight);
    EXPECT_EQ(c.virtualDisplays, 0);  // destroyed at the end of the run
    EXPECT_EQ(c.physicalDestroyRefused, 0);
    Delivered f = listener.Frames()[0];
    EXPECT_EQ(f.width, static_cast<uint32_t>(r.width));
    EXPECT_EQ(f.height, static_cast<uint32_t>(r.height));
    EXPECT_EQ(f.orientation, r.orientation);
    EXPECT_EQ(f.toRender, 0);
    EXPECT_EQ(f.toEncode, 1);
    ASSERT_FALSE(f.nv12.empty());
    const bool right = r.marker == kTopRight, bottom = r.marker == kBottomLeft;
    // The marker's corner must be bright and its two neighbours along the edges dark. For
    // kTopRight that means top-right above 200, with top-left and bottom-right below 120, so an
    // unturned picture or one turned the wrong way fails.
    EXPECT_GT(CornerLuma(f.nv12, r.width, r.height, right, bottom), 200);
    EXPECT_LT(CornerLuma(f.nv12, r.width, r.height, !right, bottom), 120);
    EXPECT_LT(CornerLuma(f.nv12, r.width, r.height, right, !bottom), 120);
  }
}

TEST_F(ScreenCaptureTest, WithoutRotationFollowTheSurfaceAndByteStayAndRotationIsReapplied) {
  display_testing::SetOrientation(1);
  ScreenCapture capture(&m_listener);
  ASSERT_EQ(capture.CaptureInit(64, 96, false, 30), 0);
  ASSERT_TRUE(m_listener.WaitFor(1));
  capture.SetRotationUpdated();
  // The update is taken up by the capture thread at some later moment, so poll for up to about two
  // seconds. If it never comes, the counter check below reports it.
  for (int i = 0; i < 1000 && display_testing::GetCounters().rotationUpdates == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  capture.CaptureDeinit();
  display_testing::Counters c = display_testing::GetCounters();
  EXPECT_EQ(c.rotationUpdates, 1);
  EXPECT_EQ(c.virtualCreated, 1);  // one run only
  EXPECT_EQ(c.lastSurfaceWidth, 64);
  EXPECT_EQ(c.lastSurfaceHeight, 96);
  // The display is at orientation 1, but without follow the byte stays 0.
  for (const Delivered& f : m_listener.Frames()) EXPECT_EQ(f.orientation, 0);
}

TEST_F(ScreenCaptureTest, RotationUpdateWithFollowStartsANewRunAtTheNewOrientation) {
  ScreenCapture capture(&m_listener);
  ASSERT_EQ(capture.CaptureInit(72, 128, true, 30), 0);
  ASSERT_TRUE(m_listener.WaitFor(1));
  display_testing::SetOrientation(1);
  capture.SetRotationUpdated();
  bool turned = false;
  // Frames of the old run may still arrive after the update, so look at one frame after another,
  // starting with the second, until one carries the new orientation. The limit of 199 frames makes
  // a missed update fail.
  for (size_t n = 2; n < 200 && !turned; ++n) {
    ASSERT_TRUE(m_listener.WaitFor(n));
    turned = m_listener.Frames()[n - 1].orientation == 1;
  }
  capture.CaptureDeinit();
  EXPECT_TRUE(turned);
  display_testing::Counters c = display_testing::GetCounters();
  // One virtual display per run: the first at 72 x 128, the second on the swapped 128 x 72
  // surface.
  EXPECT_EQ(c.virtualCreated, 2);
  EXPECT_EQ(c.lastSurfaceWidth, 128);
  EXPECT_EQ(c.lastSurfaceHeight, 72);
  EXPECT_EQ(c.virtualDisplays, 0);
  // The requested size holds across the restart; only the surface and the orientation byte change.
  for (const Delivered& f : m_listener.Frames()) {
    EXPECT_EQ(f.width, 72u);
    EXPECT_EQ(f.height, 128u);
  }
}

TEST_F(ScreenCaptureTest, PicturesArePacedByTheIntervalOnTheVirtualClock) {
  QOZVirtualClockEnable(5000);
  ScreenCapture capture(&m_listener);
  // Locals are destroyed in reverse order, so this one goes before capture. TearDown would be too
  // late for that, since it runs after the test body's locals are gone.
  VirtualClockOff off;
  ASSERT_EQ(capture.CaptureInit(64, 64, false, 24), 0);
  ASSERT_TRUE(m_listener.WaitFor(1));
  // Advancing before the thread sleeps would move the start of its sleep, and the 41 ms would then
  // end later than the test expects.
  ASSERT_TRUE(WaitForSleep());
  QOZVirtualClockAdvance(40);
  EXPECT_EQ(m_listener.Frames().size(), 1u);  // 41 ms not yet over
  QOZVirtualClockAdvance(1);
  ASSERT_TRUE(m_listener.WaitFor(2));
  std::vector<Delivered> f = m_listener.Frames();
  EXPECT_EQ(f[1].timestamp - f[0].timestamp, 41);
}

TEST_F(ScreenCaptureTest, AStaticScreenRepeatsTheLastPictureAfterEachTimeout) {
  QOZVirtualClockEnable(5000);
  ScreenCapture capture(&m_listener);
  VirtualClockOff off;
  ASSERT_EQ(capture.CaptureInit(64, 64, false, 30), 0);
  ASSERT_TRUE(m_listener.WaitFor(1));
  ASSERT_TRUE(WaitForSleep());  // the interval's sleep after picture 1
  // Set while the thread sleeps, so the next copy already meets a screen that does not change.
  display_testing::SetFrozen(true);
  // The interval's sleep, then one copy time-out per repeat and no sleep
  // in between.
  ASSERT_TRUE(StepClock(33));
  // This step only ends the sleep. The copy that follows has just begun to wait, so there is no
  // new picture yet.
  EXPECT_EQ(m_listener.Frames().size(), 1u);
  for (size_t n = 2; n <= 4; ++n) {
    ASSERT_TRUE(StepClock(33));
    ASSERT_TRUE(m_listener.WaitFor(n));
    EXPECT_EQ(m_listener.Frames().size(), n);
  }
  std::vector<Delivered> f = m_listener.Frames();
  EXPECT_EQ(f[1].nv12, f[0].nv12);
  EXPECT_EQ(f[3].nv12, f[0].nv12);
  // A repeat has the old bytes but a timestamp of its own, one 33 ms time-out after the one
  // before.
  EXPECT_EQ(f[2].timestamp - f[1].timestamp, 33);
  EXPECT_EQ(f[3].timestamp - f[2].timestamp, 33);
  EXPECT_EQ(display_testing::GetCounters().timeouts, 4);
}

TEST_F(ScreenCaptureTest, ATimeoutBeforeTheFirstPictureDeliversAFrameWithoutData) {
  display_testing::SetFrozen(true);
  ScreenCapture capture(&m_listener);
  ASSERT_EQ(capture.CaptureInit(64, 64, false, 30), 0);
  ASSERT_TRUE(m_listener.WaitFor(1));
  capture.CaptureDeinit();
  // There is no earlier picture to repeat, so the callback gets a frame with null pData, which the
  // listener stores as an empty nv12.
  EXPECT_TRUE(m_listener.Frames()[0].nv12.empty());
}

TEST_F(ScreenCaptureTest, InitFailuresStartNoThread) {
  ScreenCapture capture(&m_listener);
  EXPECT_EQ(capture.CaptureInit(0, 64, true, 30), 1);
  EXPECT_EQ(capture.CaptureInit(64, 0, true, 30), 1);
  // The size in the next call is valid, so the missing display is the only reason left for it to
  // fail.
  display_testing::SetInternalDisplayPresent(false);
  EXPECT_EQ(capture.CaptureInit(64, 64, true, 30), 1);
  // Stopping a capture that never started counts as success.
  EXPECT_EQ(capture.CaptureDeinit(), 0);
  EXPECT_EQ(display_testing::GetCounters().virtualCreated, 0);
  EXPECT_TRUE(m_listener.Frames().empty());
}

TEST_F(ScreenCaptureTest, ASecondInitKeepsTheRunningCaptureAndItsSize) {
  ScreenCapture capture(&m_listener);
  ASSERT_EQ(capture.CaptureInit(64, 96, false, 30), 0);
  // Size, follow and rate all differ from the running capture, yet the call reports success and
  // changes none of the values checked below.
  EXPECT_EQ(capture.CaptureInit(128, 128, true, 15), 0);
  ASSERT_TRUE(m_listener.WaitFor(3));
  capture.CaptureDeinit();
  for (const Delivered& f : m_listener.Frames()) {
    EXPECT_EQ(f.width, 64u);
    EXPECT_EQ(f.height, 96u);
  }
  EXPECT_EQ(display_testing::GetCounters().virtualCreated, 1);
}

// Each row ends the thread by itself; afterwards a new Init starts a fresh
// capture instead of reporting the dead one as running.
TEST_F(ScreenCaptureTest, AThreadThatEndsByItselfCanBeStartedAgain) {
  const struct {
    display_testing::Call call;
    int code;
  } rows[] = {{display_testing::Call::kCopyFrame, -5},
              {display_testing::Call::kDisplayToken, 1},
              {display_testing::Call::kDisplayState, -19},
              {display_testing::Call::kCreateInputSurface, -12},
              {display_testing::Call::kPrepareVirtualDisplay, -1}};
  vetest::TakeLines();
  QOZSetEngineCallBack(vetest::Sink);
  // Running total over all rows, because the captured lines are not cleared between them. Each row
  // closes two threads, the failed one and the restarted one: the first row waits for 1, the
  // second for 3, the fifth for 9.
  int closed = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.call));
    display_testing::Reset();
    // A new listener per row, so frames from an earlier row cannot satisfy the wait below.
    RecordingListener listener;
    ScreenCapture capture(&listener);
    // The failure strikes on the capture thread, which is why the CaptureInit that follows still
    // returns 0.
    display_testing::FailNext(r.call, r.code);
    ASSERT_EQ(capture.CaptureInit(64, 64, false, 30), 0);
    // The restart has to wait for this line. While the thread is still ending, a second
    // CaptureInit could find the capture running and keep it.
    ASSERT_TRUE(WaitForLogCount("Process Capture Thread Closed", ++closed));
    EXPECT_EQ(display_testing::GetCounters().virtualDisplays, 0);
    ASSERT_EQ(capture.CaptureInit(64, 64, false, 30), 0);
    ASSERT_TRUE(listener.WaitFor(1));
    EXPECT_EQ(display_testing::GetCounters().virtualDisplays, 1);  // the new run is live
    EXPECT_EQ(capture.CaptureDeinit(), 0);
    ++closed;
    EXPECT_EQ(display_testing::GetCounters().virtualDisplays, 0);
  }
  QOZSetEngineCallBack(nullptr);
}

TEST_F(ScreenCaptureTest, TheDumpHoldsEveryDeliveredFrame) {
  char tmpl[] = "/tmp/screenXXXXXX";
  // mkdtemp writes the final name into its argument, so tmpl has to be a writable array and is
  // copied to root only afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // The storage root and the dump property are both set before the capture is created.
  setenv("VE_STORAGE_ROOT", root.c_str(), 1);
  ASSERT_EQ(properties_testing::Set("nvl.ims.videoengine.dumps", "1"), 0);
  {
    ScreenCapture capture(&m_listener);
    ASSERT_EQ(capture.CaptureInit(64, 64, false, 30), 0);
    ASSERT_TRUE(m_listener.WaitFor(3));
    capture.CaptureDeinit();
  }
  std::string dir = root + "/ims_videoengine_dump";
  std::string found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // rfind from position 0 can match only at the start of the name, so this is a prefix test.
      if (name.rfind("Screen_Output_", 0) == 0) found = dir + "/" + name;
    }
    closedir(d);
  }
  ASSERT_FALSE(found.empty());
  struct stat st {};
  ASSERT_EQ(stat(found.c_str(), &st), 0);
  // Each 64 x 64 frame takes 6144 bytes, so three frames make 18432. The expected size uses the
  // frames actually received, as more than three may arrive before the stop.
  EXPECT_EQ(static_cast<size_t>(st.st_size), m_listener.Frames().size() * 64 * 64 * 3 / 2);
  // The mask keeps the permission bits only: the owner may read and write, and nobody else has
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unsetenv("VE_STORAGE_ROOT");
  std::string cmd = "rm -rf " + root;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
