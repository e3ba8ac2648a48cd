// The preview snapshot (an upright JPEG file and its event) and the raw
// camera dumps, written under a storage root of the test's own.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "CaptureTestSupport.h"
#include "ImageUtils.h"
#include "JpegUtils.h"

using namespace captest;

namespace {

class SnapshotDumpTest : public VideoCaptureTest {
 protected:
  void SetUp() override {
    VideoCaptureTest::SetUp();
    char pattern[] = "/tmp/ve_cam_snapshot_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    setenv("VE_STORAGE_ROOT", m_root.c_str(), 1);
  }
  void TearDown() override {
    if (m_cam) {
      m_cam->stopCapture();
      m_cam->setFpGetData(nullptr);
    }
    VideoCaptureTest::TearDown();
    unsetenv("VE_STORAGE_ROOT");
    const std::string command = "rm -rf '" + m_root + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }
  static long SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }
  std::string m_root;
  FrameCopier sink;
  CVideoCapture* m_cam = nullptr;
};

TEST_F(SnapshotDumpTest, SnapshotIsAnUprightJpegWithItsEvent) {
  CVideoCapture* cam = Open();
  m_cam = cam;
  ASSERT_EQ(cam->camInit(), 0);
  cam->SetEventCallback(&Events::OnEvent, nullptr);
  EXPECT_EQ(cam->captureImage("/sdcard/early.jpg"), 1);  // no preview frame yet
  EXPECT_EQ(Events::lastId.load(), KMR_EVT_PREVIEW_SNAPSHOT_FAIL);
  EXPECT_EQ(Events::lastP1.load(), 2);
  EXPECT_TRUE(Logged("[F#]Failed to Capture Image: Preview"));
  cam->setFpGetData(&sink);
  _stCamParameters p = Params("cam_back", 320, 240, 30);
  ASSERT_EQ(cam->setParam(p), 0);
  ASSERT_EQ(cam->startCapture(), 0);
  ASSERT_TRUE(sink.WaitFrames(2));
  // Device upright (orientation 0): a landscape frame is turned to portrait;
  // orientation 1 keeps it.
  struct Row { int orient1; int w, h; };
  for (const Row& row : {Row{0, 240, 320}, Row{1, 320, 240}, Row{2, 240, 320}}) {
    SCOPED_TRACE(row.orient1);
    cam->setCamOrientation(row.orient1, 0);
    const std::string path = "/sdcard/snap" + std::to_string(row.orient1) + ".jpg";
    Events::Clear();
    ASSERT_EQ(cam->captureImage(path.c_str()), 0);
    EXPECT_EQ(Events::last.load(), KMR_EVT_PREVIEW_SNAPSHOT_DONE);
    int w = 0, h = 0;
    unsigned char* rgb = nullptr;
    ASSERT_EQ(decompressFromJPEG(path.c_str(), &w, &h, &rgb), 1);
    EXPECT_EQ(w, row.w);
    EXPECT_EQ(h, row.h);
    // Turned back to the camera's shape the band reads again: the file
    // holds the camera's picture.
    std::vector<uint8_t> nv12(static_cast<size_t>(w) * h * 3 / 2), upright(nv12.size());
    ConvertRGB24toNV12(rgb, nv12.data(), w, h);
    QOZMemFreeEx(rgb, __FILE__, __LINE__);
    const int back = row.orient1 == 0 ? 1 : row.orient1 == 2 ? 2 : 0;
    Rotate(nv12.data(), upright.data(), w, h, back, static_cast<_eRawDataType>(7), static_cast<_eRawDataType>(7));
    uint32_t counter = 0;
    int camera = -1;
    EXPECT_TRUE(ReadFrameCounter(upright.data(), 320, 240, 320, &counter, &camera));
    EXPECT_EQ(camera, 0);
  }
  EXPECT_TRUE(Logged("Success to Capture Image: Preview"));
  // Free space cannot be asked for a directory that is not there.
  Events::Clear();
  EXPECT_EQ(cam->captureImage("/sdcard/no/such/dir/snap.jpg"), 1);
  EXPECT_EQ(Events::lastId.load(), KMR_EVT_PREVIEW_SNAPSHOT_FAIL);
  EXPECT_EQ(Events::lastP1.load(), 1);
  EXPECT_TRUE(Logged("[F#]Failed to Capture Image due to insufficent memory 0: Preview"));
}

// QCIF on a landscape surface: the 176 x 144 preview frame is written as it
// is, whatever the device orientation.
TEST_F(SnapshotDumpTest, QcifSnapshotIsNotTurned) {
  setOperatorMode(4);
  m_cam = Running(sink, "cam_back", 176, 144, 15);
  ASSERT_NE(m_cam, nullptr);
  ASSERT_TRUE(sink.WaitFrames(1));
  m_cam->setCamOrientation(0, 0);
  ASSERT_EQ(m_cam->captureImage("/sdcard/qcif.jpg"), 0);
  int w = 0, h = 0;
  unsigned char* rgb = nullptr;
  ASSERT_EQ(decompressFromJPEG("/sdcard/qcif.jpg", &w, &h, &rgb), 1);
  QOZMemFreeEx(rgb, __FILE__, __LINE__);
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
  setOperatorMode(0);
}

TEST_F(SnapshotDumpTest, DumpsHoldEveryStageWhileSwitchedOn) {
  properties_testing::Set("nvl.ims.videoengine.dumps", "1");
  m_cam = Running(sink, "cam_front", 240, 320, 30);
  ASSERT_NE(m_cam, nullptr);
  ASSERT_TRUE(sink.WaitFrames(3));
  EXPECT_EQ(m_cam->stopCapture(), 0);
  const std::string dir = m_root + "/ims_videoengine_dump/";  // "/sdcard/" is the storage root
  const std::vector<std::string> names = Files(dir);
  ASSERT_EQ(names.size(), 3u);
  const long frame = 320 * 240 * 3 / 2;
  long sizes[3] = {-1, -1, -1};
  for (const std::string& name : names) {
    const int slot = name.find("_Camera_Output_320x240.yuv") == 6   ? 0
                     : name.find("_Camera_Encoder_240x320.yuv") == 6 ? 1
                     : name.find("_Camera_Render_240x320.yuv") == 6  ? 2
                                                                      : -1;
    ASSERT_GE(slot, 0) << name;
    sizes[slot] = SizeOf(dir + name);
  }
  // One picture per processed frame in each, the same count in all three.
  EXPECT_GE(sizes[0], 3 * frame);
  EXPECT_EQ(sizes[0] % frame, 0);
  EXPECT_EQ(sizes[1], sizes[0]);
  EXPECT_EQ(sizes[2], sizes[0]);
  // Closed by the stop: a new start makes new files only when switched on.
  properties_testing::Set("nvl.ims.videoengine.dumps", "0");
  ASSERT_EQ(m_cam->startCapture(), 0);
  ASSERT_TRUE(sink.WaitFrames(sink.Count() + 2));
  EXPECT_EQ(m_cam->stopCapture(), 0);
  EXPECT_EQ(Files(dir).size(), 3u);
  for (const std::string& name : names) {
    const long before = sizes[name.find("Output") != std::string::npos ? 0 : name.find("Encoder") != std::string::npos ? 1 : 2];
    EXPECT_EQ(SizeOf(dir + name), before) << name;
  }
}

}  // namespace
