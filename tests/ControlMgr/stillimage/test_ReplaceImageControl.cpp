// The still-image source with real JPEG files: fitting, background, mirror,
// noise, pacing on the virtual clock and its life cycle.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ImageUtils.h"
#include "JpegUtils.h"
#include "ReplaceImageControl.h"
#include "Utility.h"
#include "properties/PropertiesTesting.h"
#include "qoz/QozTesting.h"
#include "VeTestSupport.h"

namespace {

// Runs ReplaceImageControl on JPEG files written to a temporary directory and checks the NV12
// frames it delivers. A test gives the source a Recorder, a size and a file, then starts it with
// SetReplaceImage. Recorder copies each frame inside the callback, files it as preview or sent,
// and wakes WaitForSent. Luma and Chroma average whole regions, so JPEG loss stays within the
// tolerances. Timing tests enable the virtual clock before starting the source and advance it only
// once the task sleeps. Clock, properties and operator mode are process-wide, so TearDown resets
// them.
struct Frame {
  std::vector<uint8_t> nv12;
  uint32_t width, height, size;
  int64_t timestamp;
  _eRawDataType type;
  uint8_t orientation;
};

class Recorder : public KMRCaptureListener {
 public:
  void CallBackCapture(_stCaptureFrame* f, int toRender, int toEncode) override {
    // Deep copy, because the picture is read after the callback has returned. The length comes
    // from width and height, 3/2 bytes per pixel for NV12, and not from the reported size.
    Frame c{std::vector<uint8_t>(f->pData, f->pData + f->width * f->height * 3 / 2), f->width, f->height,
            f->size, f->timestamp, f->type, f->orientation};
    std::lock_guard<std::mutex> guard(m_lock);
    (toRender ? m_render : m_send).push_back(std::move(c));
    // A delivery is meant for the preview or for the sender, never for both or neither.
    EXPECT_NE(toRender != 0, toEncode != 0);
    m_changed.notify_all();
  }
  // Counts sent frames only, and the 10 seconds are real time even when the virtual clock is on.
  // Tests that read Render() straight afterwards rely on a frame's preview copy arriving before
  // its sent copy.
  bool WaitForSent(size_t n) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_send.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can index it while the task goes on appending.
  std::vector<Frame> Render() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_render;
  }
  std::vector<Frame> Send() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_send;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Frame> m_render, m_send;
};

bool WaitForSleeper() { return vetest::WaitForClockWaiters(1); }
bool StepClock(uint64_t ms) { return vetest::StepVirtualClock(ms); }

// An RGB picture of w x h in one colour, with a white block of a quarter
// side in its top-left corner when marked.
std::vector<uint8_t> Picture(int w, int h, int rgb, bool marked) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 3];
      // Integer division sets the block's size: 320 x 240 gives 80 x 60. It shows which corner of
      // the picture ended up where after a turn or mirroring.
      const bool mark = marked && x < w / 4 && y < h / 4;
      px[0] = mark ? 255 : (rgb >> 16) & 0xFF;
      px[1] = mark ? 255 : (rgb >> 8) & 0xFF;
      px[2] = mark ? 255 : rgb & 0xFF;
    }
  }
  return p;
}

class StillImage : public ::testing::Test {
 protected:
  void SetUp() override {
    properties_testing::ClearAll();
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/stillXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override {
    QOZVirtualClockDisable();
    properties_testing::ClearAll();
    setOperatorMode(0);
    std::string cmd = "rm -rf " + m_dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Writes the picture under the test's directory and returns its path. compressToJPEG reports
  // success as 1, not 0.
  std::string Jpeg(const char* name, int w, int h, int rgb, bool marked = false) {
    std::string path = m_dir + "/" + name;
    std::vector<uint8_t> p = Picture(w, h, rgb, marked);
    EXPECT_EQ(compressToJPEG(p.data(), w, h, path.c_str()), 1);
    return path;
  }
  std::string m_dir;
};

using ClockOff = vetest::VirtualClockOff;

// Colours are 0xRRGGBB and become limited-range YUV, with black at 16 and white at 235. Intervals
// are whole milliseconds, 1000 / 15 = 66; a rate of 0 or below counts as 15, and 60 gets no
// shorter interval than 30 does.
TEST(StillImageRules, BackgroundColoursAndIntervals) {
  const struct {
    int colour;
    uint8_t y, u, v;
  } colours[] = {{0x000000, 16, 128, 128}, {0xFFFFFF, 235, 128, 128}, {0xFF0000, 81, 90, 239}, {0x0000FF, 40, 239, 110}};
  for (const auto& c : colours) {
    uint8_t y, u, v;
    ReplaceImageControl::BackgroundToYuv(c.colour, &y, &u, &v);
    EXPECT_EQ(y, c.y) << std::hex << c.colour;
    EXPECT_EQ(u, c.u) << std::hex << c.colour;
    EXPECT_EQ(v, c.v) << std::hex << c.colour;
  }
  const struct {
    int fps, interval;
  } rates[] = {{15, 66}, {0, 66}, {30, 33}, {60, 33}, {10, 100}, {-5, 66}};
  for (const auto& r : rates) EXPECT_EQ(ReplaceImageControl::CalculateSleepTime(r.fps), r.interval) << r.fps;
}

// SetReplaceFile returns the number of characters stored, or 0 when the path equals the one
// already held. A 300-character path is cut to 255, so passing just those 255 afterwards counts as
// unchanged.
TEST(StillImageRules, TheFilePathIsKeptUpTo255Characters) {
  ReplaceImageControl source;
  EXPECT_EQ(source.SetReplaceFile("/sdcard/a.jpg"), 13);
  EXPECT_EQ(source.SetReplaceFile("/sdcard/a.jpg"), 0);
  std::string longPath(300, 'x');
  EXPECT_EQ(source.SetReplaceFile(longPath.c_str()), 255);
  EXPECT_EQ(source.SetReplaceFile(longPath.substr(0, 255).c_str()), 0);  // the stored form
}

// Mean of the luma rows [r0, r1) and columns [c0, c1).
double Luma(const Frame& f, int r0, int r1, int c0, int c1) {
  // Rows are taken as f.width bytes apart with no padding. The region must not be empty, as its
  // area is the divisor.
  double sum = 0;
  for (int r = r0; r < r1; ++r) {
    for (int c = c0; c < c1; ++c) sum += f.nv12[static_cast<size_t>(r) * f.width + c];
  }
  return sum / ((r1 - r0) * (c1 - c0));
}

// Mean U and V of the chroma rows [r0, r1) and pair columns [c0, c1).
void Chroma(const Frame& f, int r0, int r1, int c0, int c1, double* u, double* v) {
  // The interleaved plane follows the luma and has half as many rows of the same byte width. At
  // 640 x 480 that is 240 rows of 320 U, V pairs, so a chroma index is half the luma index.
  const uint8_t* plane = f.nv12.data() + static_cast<size_t>(f.width) * f.height;
  double su = 0, sv = 0;
  for (int r = r0; r < r1; ++r) {
    for (int c = c0; c < c1; ++c) {
      su += plane[static_cast<size_t>(r) * f.width + 2 * c];
      sv += plane[static_cast<size_t>(r) * f.width + 2 * c + 1];
    }
  }
  *u = su / ((r1 - r0) * (c1 - c0));
  *v = sv / ((r1 - r0) * (c1 - c0));
}

// Sizes are rounded down to multiples of 8, so 750 becomes 744. Fitting gives 640 x 744 / 1000 =
// 476 rows and a border of (480 - 476) / 2 = 2. Turned, 480 x 744 / 1000 = 357 is made even, 356,
// and the side bars are (640 - 356) / 2 = 142 wide.
TEST_F(StillImage, APictureIsFittedOnTheBackgroundBothWays) {
  // 1000 x 750 red becomes 1000 x 744; at 640 x 480 it is scaled to 640 x 476
  // from row 2, and turned, to 356 x 480 from column 142, on blue.
  QOZVirtualClockEnable(1000);
  Recorder out;
  ReplaceImageControl source;
  // Declared after source, so it is destroyed first, before source is torn down with a task that
  // may be asleep on the virtual clock.
  ClockOff off;
  source.setFpGetData(&out);
  source.SetDimensions(640, 480, 15);
  source.SetBackgroundColor(0x0000FF);
  source.SetReplaceFile(Jpeg("red.jpg", 1000, 750, 0xFF0000).c_str());
  source.SetRotation(0);
  ASSERT_EQ(source.SetReplaceImage(), 0);
  ASSERT_TRUE(out.WaitForSent(1));
  ASSERT_TRUE(WaitForSleeper());
  ASSERT_TRUE(StepClock(66));
  // Changed while the task runs; the frame released by the next 66 ms step must already show it.
  source.SetRotation(1);
  ASSERT_TRUE(StepClock(66));
  ASSERT_TRUE(out.WaitForSent(3));
  std::vector<Frame> render = out.Render();
  const Frame& plain = render[0];
  const Frame& turned = render.back();
  EXPECT_EQ(plain.type, KMR_RAW_NV12);
  EXPECT_EQ(plain.size, 640u * 480 * 3 / 2);
  EXPECT_EQ(plain.orientation, 0);
  EXPECT_NEAR(Luma(plain, 0, 2, 0, 640), 40, 2);      // blue rows above
  // Starts and ends two rows inside the picture, which covers rows 2 to 478, to keep blended edges
  // out of the mean.
  EXPECT_NEAR(Luma(plain, 4, 474, 0, 640), 81, 4);    // the red picture
  EXPECT_NEAR(Luma(plain, 478, 480, 0, 640), 40, 2);  // and below
  double u, v;
  Chroma(plain, 0, 1, 0, 320, &u, &v);
  EXPECT_NEAR(u, 239, 3);
  EXPECT_NEAR(v, 110, 3);
  Chroma(plain, 2, 236, 0, 320, &u, &v);
  EXPECT_NEAR(u, 90, 6);
  EXPECT_NEAR(v, 239, 6);
  EXPECT_NEAR(Luma(turned, 0, 480, 0, 142), 40, 2);
  // The turned picture covers columns 142 to 498; two columns at each edge are left out.
  EXPECT_NEAR(Luma(turned, 0, 480, 144, 496), 81, 4);
  EXPECT_NEAR(Luma(turned, 0, 480, 498, 640), 40, 2);
  Chroma(turned, 0, 240, 72, 247, &u, &v);
  EXPECT_NEAR(u, 90, 6);
  EXPECT_NEAR(v, 239, 6);
}

TEST_F(StillImage, ExactAndTransposedSizesAreCopiedOrOnlyTurned) {
  Recorder out;
  ReplaceImageControl source;
  source.setFpGetData(&out);
  source.SetDimensions(320, 240, 15);
  source.SetBackgroundColor(0x000000);
  // 240 x 320 with its marker top-left: only turned (clockwise) for the
  // rotated preview, so the marker lands top-right and fills the frame.
  source.SetReplaceFile(Jpeg("tall.jpg", 240, 320, 0x404040, true).c_str());
  source.SetRotation(3);
  ASSERT_EQ(source.SetReplaceImage(), 0);
  ASSERT_TRUE(out.WaitForSent(1));
  Frame turned = out.Render()[0];
  // The 60 x 80 block becomes 80 x 60 when turned and covers columns 240 to 320. The range 248 to
  // 316 lies inside it.
  EXPECT_GT(Luma(turned, 4, 56, 324 - 80 + 4, 316), 220);
  EXPECT_LT(Luma(turned, 4, 56, 4, 76), 100);
  EXPECT_NEAR(Luma(turned, 100, 140, 100, 220), 76, 8);  // no background shows
  // Stops the task before the listener, rotation and file change, so the second half starts a new
  // one with all three in place.
  source.CloseReplaceImageTask();

  Recorder exact;
  source.setFpGetData(&exact);
  source.SetRotation(0);
  source.SetReplaceFile(Jpeg("wide.jpg", 320, 240, 0x404040, true).c_str());
  ASSERT_EQ(source.SetReplaceImage(), 0);
  ASSERT_TRUE(exact.WaitForSent(1));
  Frame plain = exact.Render()[0];
  EXPECT_GT(Luma(plain, 4, 56, 4, 76), 220);
  EXPECT_NEAR(Luma(plain, 100, 140, 100, 220), 76, 8);
}

TEST_F(StillImage, MirroringFollowsThePathAndTheCameraFacing) {
  // Only the sent picture is mirrored, and only when the file is storage.jpg and the camera is not
  // the back one. The other two rows each change one of those conditions.
  const struct {
    const char* name;
    bool back;
    bool mirrored;
  } rows[] = {{"storage.jpg", false, true}, {"storage.jpg", true, false}, {"plain.jpg", false, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Recorder out;
    ReplaceImageControl source;
    source.setFpGetData(&out);
    source.SetDimensions(160, 120, 15);
    source.SetCameraFacing(r.back);
    source.SetReplaceFile(Jpeg(r.name, 160, 120, 0x202020, true).c_str());
    ASSERT_EQ(source.SetReplaceImage(), 0);
    ASSERT_TRUE(out.WaitForSent(1));
    Frame sent = out.Send()[0], shown = out.Render()[0];
    EXPECT_GT(Luma(shown, 2, 28, 2, 38), 220);  // the preview is never mirrored
    // The block is 40 x 30, so mirroring moves it to columns 120 to 160. Checking both corners
    // also catches a frame that is bright in both or in neither.
    EXPECT_EQ(Luma(sent, 2, 28, 122, 158) > 220, r.mirrored);
    EXPECT_EQ(Luma(sent, 2, 28, 2, 38) > 220, !r.mirrored);
    source.UnsetReplaceImage();
  }
}

TEST_F(StillImage, OddFramesCarryALittleNoiseAndFramesArePaced) {
  QOZVirtualClockEnable(1000);
  Recorder out;
  ReplaceImageControl source;
  ClockOff off;
  source.setFpGetData(&out);
  source.SetDimensions(176, 144, 10);
  source.SetReplaceFile(Jpeg("grey.jpg", 176, 144, 0xE0E0E0, true).c_str());
  ASSERT_EQ(source.SetReplaceImage(), 0);
  ASSERT_TRUE(out.WaitForSent(1));
  // The advance must wait for the sleep to begin; otherwise the sleep would be measured from the
  // later time and 99 + 1 ms would not end it.
  ASSERT_TRUE(WaitForSleeper());
  QOZVirtualClockAdvance(99);
  EXPECT_EQ(out.Send().size(), 1u);  // 100 ms not yet over
  ASSERT_TRUE(StepClock(1));
  ASSERT_TRUE(out.WaitForSent(2));
  ASSERT_TRUE(StepClock(100));
  ASSERT_TRUE(out.WaitForSent(3));
  std::vector<Frame> sent = out.Send();
  // Exact, because timestamps follow the virtual clock, which moved 99 + 1 ms between the two
  // frames.
  EXPECT_EQ(sent[1].timestamp - sent[0].timestamp, 100);
  EXPECT_EQ(sent[2].nv12, sent[0].nv12);  // even frames are the picture itself
  const size_t luma = 176 * 144;
  size_t changed = 0;
  for (size_t i = 0; i < sent[1].nv12.size(); ++i) {
    if (sent[1].nv12[i] == sent[0].nv12[i]) continue;
    ASSERT_LT(i, luma);  // chroma untouched
    // +5 per pick; a byte picked twice gains 10.
    const int gain = sent[1].nv12[i] - sent[0].nv12[i];
    EXPECT_TRUE(gain > 0 && gain % 5 == 0) << gain;
    EXPECT_LE(sent[1].nv12[i], 235);
    ++changed;
  }
  EXPECT_GT(changed, 0u);
  // At most one luma byte in a hundred: 176 x 144 / 100 = 253. Repeated picks of one byte make the
  // count smaller.
  EXPECT_LE(changed, luma / 100);
}

// Turned, the picture is 144 x 176 and shrinks to about 118 x 144, leaving black bars some 29
// columns wide. Columns 0 to 8 therefore tell the two cases apart, and rows 60 to 84 lie below the
// white block. Only operator mode 4 shows the unturned picture.
TEST_F(StillImage, AQuarterTurnAtQcifWithTheLandscapeSurfaceShowsTheUnturnedPreview) {
  for (int mode : {0, 4}) {
    SCOPED_TRACE(mode);
    setOperatorMode(mode);
    Recorder out;
    ReplaceImageControl source;
    source.setFpGetData(&out);
    source.SetDimensions(176, 144, 15);
    source.SetRotation(1);
    source.SetBackgroundColor(0x000000);
    source.SetReplaceFile(Jpeg("q.jpg", 176, 144, 0x808080, true).c_str());
    ASSERT_EQ(source.SetReplaceImage(), 0);
    ASSERT_TRUE(out.WaitForSent(1));
    Frame shown = out.Render()[0];
    // Unturned, the picture fills the frame; turned, black bars show.
    EXPECT_EQ(Luma(shown, 60, 84, 0, 8) > 60, mode == 4);
    source.UnsetReplaceImage();
  }
}

// Goes through the failing starts first, with no size, no file, no JPEG and too small a picture,
// and then start, stop, restart, file change, detach and unset on the same source.
TEST_F(StillImage, LifeCycleAndFailures) {
  Recorder out;
  ReplaceImageControl source;
  source.setFpGetData(&out);
  EXPECT_FALSE(source.IsReplaceImageSet());
  EXPECT_EQ(source.SetReplaceImage(), 1);  // no size yet
  EXPECT_TRUE(source.IsReplaceImageSet());  // the flag stays until unset
  source.SetDimensions(160, 120, 15);
  source.SetReplaceFile((m_dir + "/missing.jpg").c_str());
  EXPECT_EQ(source.SetReplaceImage(), 1);
  std::string bad = m_dir + "/bad.jpg";
  FILE* f = fopen(bad.c_str(), "wb");
  fputs("not a jpeg at all", f);
  fclose(f);
  source.SetReplaceFile(bad.c_str());
  EXPECT_EQ(source.SetReplaceImage(), 1);
  source.SetReplaceFile(Jpeg("tiny.jpg", 7, 40, 0x808080).c_str());
  // A width of 7 rounded down to a multiple of 8 is 0.
  EXPECT_EQ(source.SetReplaceImage(), 1);  // rounds to nothing
  EXPECT_TRUE(out.Send().empty());

  source.SetReplaceFile(Jpeg("ok.jpg", 160, 120, 0x808080).c_str());
  ASSERT_EQ(source.SetReplaceImage(), 0);
  ASSERT_TRUE(out.WaitForSent(1));
  // Ends the task but keeps the flag and the picture, unlike UnsetReplaceImage, which also clears
  // the flag.
  source.CloseReplaceImageTask();
  EXPECT_TRUE(source.IsReplaceImageSet());
  const size_t sent = out.Send().size();
  // Real time, as this test leaves the virtual clock off: 200 ms is about three intervals of 66
  // ms, enough for a running task to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(out.Send().size(), sent);  // stopped
  ASSERT_EQ(source.SetReplaceImage(), 0);  // restarts with the kept picture
  ASSERT_TRUE(out.WaitForSent(sent + 1));
  // A new file while running: the old task stops, a new one starts.
  source.SetReplaceFile(Jpeg("other.jpg", 160, 120, 0x101010).c_str());
  ASSERT_EQ(source.SetReplaceImage(), 0);
  ASSERT_TRUE(out.WaitForSent(sent + 2));
  // Grey 0x10 has a luma of about 16 + 16 x 219 / 255 = 30, which the earlier 0x80 picture could
  // not give.
  EXPECT_NEAR(Luma(out.Send().back(), 0, 120, 0, 160), 30, 6);
  source.setFpGetData(nullptr);  // detached: nothing more is delivered
  const size_t before = out.Send().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(out.Send().size(), before);
  EXPECT_EQ(source.UnsetReplaceImage(), 0);
  EXPECT_FALSE(source.IsReplaceImageSet());
  // Unsetting a source that is already unset succeeds as well.
  EXPECT_EQ(source.UnsetReplaceImage(), 0);
}

TEST_F(StillImage, TheDumpHoldsTheDecodedPicture) {
  setenv("VE_STORAGE_ROOT", m_dir.c_str(), 1);
  ASSERT_EQ(properties_testing::Set("nvl.ims.videoengine.dumps", "4"), 0);
  {
    // The inner scope destroys the source before the directory is searched. It has no listener, so
    // the dump does not depend on frames being delivered.
    ReplaceImageControl source;
    source.SetDimensions(160, 120, 15);
    source.SetReplaceFile(Jpeg("d.jpg", 171, 130, 0x808080).c_str());
    ASSERT_EQ(source.SetReplaceImage(), 0);
  }
  // The variable belongs to the whole process and would otherwise point later tests at a deleted
  // directory.
  unsetenv("VE_STORAGE_ROOT");
  std::string dir = m_dir + "/ims_videoengine_dump", found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // rfind with position 0 matches only at the start of the name, so this is a prefix test.
      if (std::string(e->d_name).rfind("Still_Image_", 0) == 0) found = dir + "/" + e->d_name;
    }
    closedir(d);
  }
  ASSERT_FALSE(found.empty());
  struct stat st {};
  ASSERT_EQ(stat(found.c_str(), &st), 0);
  // 171 x 130 becomes 168 x 128, or 32256 bytes of 4:2:0 data. The dump has the decoded size, not
  // the 160 x 120 given to SetDimensions.
  EXPECT_EQ(st.st_size, 168 * 128 * 3 / 2);  // the size rounded down to multiples of 8
}

}  // namespace
