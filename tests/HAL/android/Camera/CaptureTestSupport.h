// Shared by the capture object tests: a listener that copies the frames it
// is given, an event recorder, parameter records, bounded waits, and a
// fixture that opens the shared object and closes it again.
#ifndef TESTS_HAL_ANDROID_CAMERA_CAPTURETESTSUPPORT_H
#define TESTS_HAL_ANDROID_CAMERA_CAPTURETESTSUPPORT_H

#include <cstring>
#include <functional>

#include "CameraTestSupport.h"
#include "Utility.h"
#include "VideoCapture.h"

namespace captest {

using namespace camera_testing;
using android::CVideoCapture;

// Keeps a copy of the last frame of each kind.
class FrameCopier : public KMRCaptureListener {
 public:
  void CallBackCapture(_stCaptureFrame* frame, int toRender, int toEncode) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    Copy& c = toEncode ? m_encode : m_render;
    (void)toRender;
    c.width = frame->width;
    c.height = frame->height;
    c.orientation = frame->orientation;
    c.type = frame->type;
    c.data.assign(frame->pData, frame->pData + frame->size);
    if (toRender) m_pairEncoded = m_encode.data;  // the encoder frame of this same image
    if (toEncode && m_keep) m_history.push_back(c);
    ++c.count;
    m_cv.notify_all();
  }
  struct Copy {
    uint32_t width = 0, height = 0;
    uint8_t orientation = 0;
    int type = 0;
    std::vector<uint8_t> data;
    int count = 0;
  };
  bool WaitFrames(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_encode.count >= n && m_render.count >= n; });
  }
  Copy Encoded() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_encode;
  }
  Copy Rendered() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_render;
  }
  // Waits until the latest encoder frame passes the test (bounded).
  bool WaitEncoded(const std::function<bool(const Copy&)>& test) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_encode.count > 0 && test(m_encode); });
  }
  // Forgets every frame (the camera is stopped).
  void Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_encode = Copy();
    m_render = Copy();
    m_pairEncoded.clear();
    m_keep = false;
    m_history.clear();
  }
  // Waits until the preview frame of the image whose encoder frame is
  // `encoded` has arrived too (bounded).
  bool WaitPair(const std::vector<uint8_t>& encoded) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_pairEncoded == encoded; });
  }
  // From now on every encoder frame is kept, oldest first.
  void KeepHistory() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_history.clear();
    m_keep = true;
  }
  std::vector<Copy> History() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_history;
  }
  bool WaitHistory(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_history.size() >= n; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_encode.count;
  }
  // The last preview frame and the encoder frame of the same image.
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> Pair() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_render.data, m_pairEncoded};
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  Copy m_encode, m_render;
  std::vector<uint8_t> m_pairEncoded;
  bool m_keep = false;
  std::vector<Copy> m_history;
};

struct Events {
  static inline std::atomic<int> last{0};   // last event raised with (-1, -1, -1)
  static inline std::atomic<int> count{0};
  static inline std::atomic<int> lastId{0};  // last event of any values
  static inline std::atomic<int> lastP1{0};
  static inline std::atomic<int> lastChannel{0};
  static int OnEvent(void*, int event, int channel, int p1, int p2) {
    if (channel == -1 && p1 == -1 && p2 == -1) last = event;
    lastChannel = channel;
    lastP1 = p1;
    lastId = event;
    ++count;
    return 0;
  }
  static void Clear() {
    last = 0;
    count = 0;
    lastId = 0;
    lastP1 = 0;
    lastChannel = 0;
  }
};

inline _stCamParameters Params(const char* name, int w, int h, int fps) {
  _stCamParameters p;
  memset(&p, 0, sizeof p);
  snprintf(p.devName, sizeof p.devName, "%s", name);
  p.width = w;
  p.height = h;
  p.fps = fps;
  return p;
}

// Waits, bounded, for a state the control thread will reach.
inline bool WaitState(CVideoCapture* cam, int state) {
  for (int i = 0; i < 20000 && cam->getCurrentStatus() != state; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cam->getCurrentStatus() == state;
}

// Moves the virtual clock on in small steps until the call in flight has
// given its result (bounded, for a stuck test only).
template <typename Done>
void AdvanceUntil(Done done) {
  for (int i = 0; i < 20000 && !done(); ++i) {
    QOZVirtualClockAdvance(10);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Waits, bounded, for a line that another thread will write.
inline bool WaitForLog(const char* text, bool hooked = false) {
  for (int i = 0; i < 20000 && !camtest::LogCapture::Get().Has(text, hooked); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return camtest::LogCapture::Get().Has(text, hooked);
}

inline void AdvanceUntilSet(const std::atomic<int>& result) {
  AdvanceUntil([&] { return result.load() >= 0; });
}

class VideoCaptureTest : public camtest::CameraFixture {
 protected:
  void SetUp() override {
    CameraFixture::SetUp();
    setOperatorMode(0);
    m_blocks = QOZMemLiveBlocks();
    Events::Clear();
  }
  void TearDown() override {
    if (QOZVirtualClockIsEnabled()) QOZVirtualClockDisable();
    while (m_open-- > 0) closeCameraDriver();
    CameraFixture::TearDown();
  }
  CVideoCapture* Open() {
    ++m_open;
    return openCameraDriver();
  }
  CVideoCapture* Running(FrameCopier& sink, const char* name = "cam_back", int w = 320, int h = 240, int fps = 30) {
    CVideoCapture* cam = Open();
    if (cam->camInit() != 0) return nullptr;
    cam->SetEventCallback(&Events::OnEvent, nullptr);
    cam->setFpGetData(&sink);
    _stCamParameters p = Params(name, w, h, fps);
    if (cam->setParam(p) != 0) return nullptr;
    if (cam->startCapture() != 0) return nullptr;
    return cam;
  }
  // Initialised and started at 160 x 120, 15 fps, with the virtual clock on.
  CVideoCapture* StartedOnVirtualClock() {
    CVideoCapture* cam = Open();
    if (cam->camInit() != 0) return nullptr;
    _stCamParameters p = Params("cam_back", 160, 120, 15);
    if (cam->setParam(p) != 0) return nullptr;
    std::atomic<int> started{-1};
    std::thread starter([&] { started = cam->startCapture(); });
    AdvanceUntilSet(started);
    starter.join();
    return started.load() == 0 ? cam : nullptr;
  }
  // Idle, the camera closed, and nothing of the start left behind.
  void ExpectCleanIdle(CVideoCapture* cam) {
    EXPECT_EQ(cam->getCurrentStatus(), KMR_CAM_STATE_IDLE);
    EXPECT_FALSE(IsOpen("0"));
    EXPECT_EQ(QOZMemLiveBlocks(), m_blocks);
    EXPECT_EQ(Live().readers, 0);
  }
  long m_blocks = 0;
  int m_open = 0;
};


}  // namespace captest

#endif  // TESTS_HAL_ANDROID_CAMERA_CAPTURETESTSUPPORT_H
