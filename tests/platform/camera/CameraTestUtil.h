// Helpers shared by the camera stand-in tests: a reader whose listener takes
// every picture, turns it into NV12 and keeps what it saw.
#ifndef TESTS_PLATFORM_CAMERA_CAMERATESTUTIL_H
#define TESTS_PLATFORM_CAMERA_CAMERATESTUTIL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "camera/ACamera.h"
#include "camera/AImageReader.h"
#include "camera/CameraTesting.h"

namespace camtest {

// NV12 copy of a YUV_420_888 image, read through its row and pixel strides.
inline std::vector<uint8_t> ImageToNv12(AImage* image) {
  int32_t w = 0, h = 0;
  AImage_getWidth(image, &w);
  AImage_getHeight(image, &h);
  // Expects even sizes. For 64 x 48 this is 4608 bytes: 3072 of luma, then 1536 of interleaved
  // chroma.
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3 / 2);
  uint8_t* p[3];
  int len[3];
  int32_t rs[3], ps[3];
  for (int i = 0; i < 3; ++i) {
    AImage_getPlaneData(image, i, &p[i], &len[i]);
    AImage_getPlaneRowStride(image, i, &rs[i]);
    AImage_getPlanePixelStride(image, i, &ps[i]);
  }
  for (int y = 0; y < h; ++y) {
    // Luma is read with a pixel stride of 1, so only the row stride matters here.
    for (int x = 0; x < w; ++x) out[static_cast<size_t>(y) * w + x] = p[0][static_cast<size_t>(y) * rs[0] + x];
  }
  uint8_t* uv = out.data() + static_cast<size_t>(w) * h;
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      // Plane 1 goes to the even bytes and plane 2 to the odd ones. With pixel stride 2, x = 5
      // reads offset 10 in both planes and writes bytes 10 and 11; with stride 1 it reads offset
      // 5.
      uv[static_cast<size_t>(y) * w + 2 * x] = p[1][static_cast<size_t>(y) * rs[1] + x * ps[1]];
      uv[static_cast<size_t>(y) * w + 2 * x + 1] = p[2][static_cast<size_t>(y) * rs[2] + x * ps[2]];
    }
  }
  return out;
}

class FrameSink {
 public:
  // The listener points at this sink, so the sink must outlive the attachment to the reader.
  AImageReader_ImageListener Listener() { return {this, &FrameSink::OnImage}; }

  // Waits (bounded, for a stuck test only) until n pictures were taken.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_count >= n; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }
  std::vector<uint32_t> Counters() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
  }
  std::vector<uint8_t> LastPicture() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
  }
  int LastCamera() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastCamera;
  }

 private:
  static void OnImage(void* context, AImageReader* reader) {
    auto* self = static_cast<FrameSink*>(context);
    AImage* image = nullptr;
    // A call that finds no image is not counted. Older queued images are dropped, so the count can
    // be lower than the number of frames produced.
    if (AImageReader_acquireLatestImage(reader, &image) != AMEDIA_OK) return;
    int32_t w = 0, h = 0, format = 0;
    AImage_getWidth(image, &w);
    AImage_getHeight(image, &h);
    AImage_getFormat(image, &format);
    std::vector<uint8_t> nv12;
    // These values remain for images in other formats, where no counter is read.
    uint32_t counter = 0xFFFFFFFF;
    int camera = -1;
    if (format == AIMAGE_FORMAT_YUV_420_888) {
      nv12 = ImageToNv12(image);
      camera_testing::ReadFrameCounter(nv12.data(), w, h, w, &counter, &camera);
    }
    // Returned before the count rises, so a woken waiter finds the reader's slot free again.
    AImage_delete(image);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_counters.push_back(counter);
    self->m_last = std::move(nv12);
    self->m_lastCamera = camera;
    // Changed under the same lock as the data, so whoever sees count n also sees that picture.
    ++self->m_count;
    self->m_cv.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_count = 0;
  std::vector<uint32_t> m_counters;
  std::vector<uint8_t> m_last;
  int m_lastCamera = -1;
};

}  // namespace camtest

#endif  // TESTS_PLATFORM_CAMERA_CAMERATESTUTIL_H
