// Image readers: plane layouts, the application's side of a window, image
// limits, and no listener call once a detach or delete has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CameraTestUtil.h"
#include "qoz/qoz.h"

using namespace camera_testing;

namespace {

class ImageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QOZInitialize(1024);
    Reset();
  }
  void TearDown() override {
    Reset();
    QOZFinalize();
  }
};

struct Holder {
  AImageReader* reader = nullptr;
  ANativeWindow* window = nullptr;
  // Deletes the reader when a failed ASSERT leaves the test early. The window belongs to the
  // reader and is not released separately. A test that deletes the reader itself has to null the
  // field first.
  ~Holder() { AImageReader_delete(reader); }
  bool Make(int w, int h, int format, int maxImages) {
    if (AImageReader_new(w, h, format, maxImages, &reader) != AMEDIA_OK) return false;
    return AImageReader_getWindow(reader, &window) == AMEDIA_OK;
  }
};

TEST_F(ImageReaderTest, YuvPlaneLayouts) {
  const int w = 64, h = 48;
  // Counter 1234 and camera 3 are drawn into the picture and read back below through the plane's
  // own stride.
  std::vector<uint8_t> picture = ReferencePicture(w, h, 1234, 3);
  struct Row {
    YuvLayout layout;
    int padding;
    int pixelStride;
    // True when the first chroma byte comes directly after the last luma byte, as opposed to a
    // separate block of memory.
    bool chromaBehindLuma;
    bool vFirst;
  };
  const Row rows[] = {
      {YuvLayout::kNv21, 0, 2, true, true},          {YuvLayout::kNv21, 16, 2, true, true},
      {YuvLayout::kNv12, 0, 2, true, false},         {YuvLayout::kNv12, 8, 2, true, false},
      {YuvLayout::kNv21Separate, 0, 2, false, true}, {YuvLayout::kNv12Separate, 4, 2, false, false},
      {YuvLayout::kI420, 0, 1, false, false},        {YuvLayout::kI420, 12, 1, false, false},
  };
  for (const Row& row : rows) {
    // Paddings stay below 100, so this number identifies the row: layout times 100 plus padding.
    SCOPED_TRACE(static_cast<int>(row.layout) * 100 + row.padding);
    SetYuvLayout(row.layout, row.padding);
    Holder r;
    ASSERT_TRUE(r.Make(w, h, AIMAGE_FORMAT_YUV_420_888, 2));
    ASSERT_EQ(QueueNv12(r.window, w, h, picture.data()), AMEDIA_OK);
    AImage* image = nullptr;
    ASSERT_EQ(AImageReader_acquireLatestImage(r.reader, &image), AMEDIA_OK);
    int32_t planes = 0, format = 0;
    AImage_getNumberOfPlanes(image, &planes);
    AImage_getFormat(image, &format);
    EXPECT_EQ(planes, 3);
    EXPECT_EQ(format, AIMAGE_FORMAT_YUV_420_888);
    uint8_t* p[3];
    int len[3];
    int32_t rs[3], ps[3];
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(AImage_getPlaneData(image, i, &p[i], &len[i]), AMEDIA_OK);
      AImage_getPlaneRowStride(image, i, &rs[i]);
      AImage_getPlanePixelStride(image, i, &ps[i]);
    }
    // Padding is added to every row: 64 pixels with 16 bytes of padding give a stride of 80.
    const int lumaStride = w + row.padding;
    EXPECT_EQ(rs[0], lumaStride);
    EXPECT_EQ(ps[0], 1);
    EXPECT_EQ(ps[1], row.pixelStride);
    EXPECT_EQ(ps[2], row.pixelStride);
    // An interleaved chroma row holds w / 2 pairs, as many bytes as a luma row, so it shares the
    // luma stride. A planar row holds one byte per sample: 32 + 12 = 44.
    EXPECT_EQ(rs[1], row.pixelStride == 2 ? lumaStride : w / 2 + row.padding);
    // The last byte a reader may touch lies inside each plane's length.
    EXPECT_GE(len[1], rs[1] * (h / 2 - 1) + (w / 2 - 1) * ps[1] + 1);
    EXPECT_GE(len[0], rs[0] * (h - 1) + w);
    if (row.pixelStride == 2) {
      if (row.vFirst) {
        // In V-first layouts the U plane starts one byte after the V plane in the same memory; in
        // the other layouts it is the reverse.
        EXPECT_EQ(p[1], p[2] + 1);
      } else {
        EXPECT_EQ(p[2], p[1] + 1);
      }
      uint8_t* first = row.vFirst ? p[2] : p[1];
      EXPECT_EQ(first == p[0] + len[0], row.chromaBehindLuma);
    }
    // Whatever the layout, reading through the reported strides must give back the exact picture
    // that was queued.
    EXPECT_EQ(camtest::ImageToNv12(image), picture);
    uint32_t counter = 0;
    int camera = 0;
    ASSERT_TRUE(ReadFrameCounter(p[0], w, h, rs[0], &counter, &camera));
    EXPECT_EQ(counter, 1234u);
    EXPECT_EQ(camera, 3);
    int32_t bad = 0;
    // Valid plane indexes are 0 to 2.
    EXPECT_EQ(AImage_getPlanePixelStride(image, 3, &bad), AMEDIA_ERROR_INVALID_PARAMETER);
    AImage_delete(image);
  }
}

TEST_F(ImageReaderTest, ApplicationPicturesAndImageLimits) {
  Holder rgba;
  ASSERT_TRUE(rgba.Make(8, 4, AIMAGE_FORMAT_RGBA_8888, 2));
  // Four rows of 40 bytes: 8 pixels use 32 bytes and 8 bytes of padding follow. The rising byte
  // values make each offset recognisable.
  std::vector<uint8_t> pixels(40 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> yuv(8 * 4 * 3 / 2, 1);
  EXPECT_EQ(QueueNv12(rgba.window, 8, 4, yuv.data()), AMEDIA_ERROR_INVALID_PARAMETER);  // wrong format
  // A row needs 8 x 4 = 32 bytes, so a stride of 28 cannot hold it.
  EXPECT_EQ(QueueRgba(rgba.window, 8, 4, 28, pixels.data()), AMEDIA_ERROR_INVALID_PARAMETER);  // stride short
  ASSERT_EQ(QueueRgba(rgba.window, 8, 4, 40, pixels.data()), AMEDIA_OK);
  ASSERT_EQ(QueueRgba(rgba.window, 8, 4, 40, pixels.data()), AMEDIA_OK);
  AImage* a = nullptr;
  AImage* b = nullptr;
  ASSERT_EQ(AImageReader_acquireLatestImage(rgba.reader, &a), AMEDIA_OK);  // takes the newest, drops the other
  // The first acquire discarded the older of the two queued images, so nothing is left.
  EXPECT_EQ(AImageReader_acquireLatestImage(rgba.reader, &b), AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE);
  int32_t planes = 0, stride = 0;
  AImage_getNumberOfPlanes(a, &planes);
  AImage_getPlaneRowStride(a, 0, &stride);
  EXPECT_EQ(planes, 1);
  EXPECT_EQ(stride, 40);
  uint8_t* data = nullptr;
  int length = 0;
  AImage_getPlaneData(a, 0, &data, &length);
  // The last row is counted without its padding: 3 x 40 + 32 = 152.
  EXPECT_EQ(length, 40 * 3 + 32);
  // Byte 41 is the second byte of row 1, so the source stride was kept rather than packed.
  EXPECT_EQ(data[41], 41);
  ASSERT_EQ(QueueRgba(rgba.window, 8, 4, 32, pixels.data()), AMEDIA_OK);
  ASSERT_EQ(AImageReader_acquireLatestImage(rgba.reader, &b), AMEDIA_OK);
  // Both images held: the reader is full until one is given back.
  EXPECT_EQ(QueueRgba(rgba.window, 8, 4, 32, pixels.data()), AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE);
  AImage_delete(a);
  // The limit is two images. Giving back a frees one slot while b still holds the other.
  ASSERT_EQ(QueueRgba(rgba.window, 8, 4, 32, pixels.data()), AMEDIA_OK);
  AImage* c = nullptr;
  AImageReader* reader = rgba.reader;
  ASSERT_EQ(AImageReader_acquireLatestImage(reader, &c), AMEDIA_OK);
  // Images outlive their reader.
  AImageReader_delete(reader);
  // Keeps the Holder from deleting the reader a second time.
  rgba.reader = nullptr;
  EXPECT_EQ(AImage_getPlaneData(c, 0, &data, &length), AMEDIA_OK);
  EXPECT_EQ(data[0], 0);
  AImage_delete(b);
  AImage_delete(c);
  // The window handle outlives its reader only as a name: queries report failure and queueing
  // gives an invalid-object status.
  EXPECT_FALSE(WindowInfo(rgba.window, nullptr, nullptr, nullptr));
  EXPECT_EQ(QueueRgba(rgba.window, 8, 4, 32, pixels.data()), AMEDIA_ERROR_INVALID_OBJECT);
  EXPECT_EQ(Live().readers, 0);
  EXPECT_EQ(Live().images, 0);
}

TEST_F(ImageReaderTest, RefusesBadReaders) {
  AImageReader* reader = nullptr;
  EXPECT_EQ(AImageReader_new(0, 48, AIMAGE_FORMAT_YUV_420_888, 3, &reader), AMEDIA_ERROR_INVALID_PARAMETER);
  // Chroma is halved in both directions in this format, so an odd width is refused.
  EXPECT_EQ(AImageReader_new(63, 48, AIMAGE_FORMAT_YUV_420_888, 3, &reader), AMEDIA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AImageReader_new(64, 48, 17, 3, &reader), AMEDIA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(AImageReader_new(64, 48, AIMAGE_FORMAT_RGBA_8888, 0, &reader), AMEDIA_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(reader, nullptr);
  FailCall(Op::kReaderNew, AMEDIA_ERROR_UNKNOWN);
  EXPECT_EQ(AImageReader_new(64, 48, AIMAGE_FORMAT_RGBA_8888, 3, &reader), AMEDIA_ERROR_UNKNOWN);
  // The injected failure applied to one call only, so the same creation now succeeds.
  ASSERT_EQ(AImageReader_new(64, 48, AIMAGE_FORMAT_RGBA_8888, 3, &reader), AMEDIA_OK);
  FailCall(Op::kReaderGetWindow, AMEDIA_ERROR_INVALID_OBJECT);
  ANativeWindow* window = nullptr;
  EXPECT_EQ(AImageReader_getWindow(reader, &window), AMEDIA_ERROR_INVALID_OBJECT);
  FailCall(Op::kReaderSetListener);
  AImageReader_ImageListener none{nullptr, nullptr};
  EXPECT_EQ(AImageReader_setImageListener(reader, &none), AMEDIA_ERROR_UNKNOWN);
  FailCall(Op::kAcquireImage, AMEDIA_ERROR_UNKNOWN);
  AImage* image = nullptr;
  EXPECT_EQ(AImageReader_acquireLatestImage(reader, &image), AMEDIA_ERROR_UNKNOWN);
  AImageReader_delete(reader);
  EXPECT_EQ(AImageReader_acquireLatestImage(nullptr, &image), AMEDIA_ERROR_INVALID_PARAMETER);
}

// A listener that is slow on purpose and notes any call that starts after
// the test has seen its detach or delete return.
struct SlowListener {
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<bool> detached{false};
  std::atomic<int> late{0};
  static void OnImage(void* c, AImageReader* reader) {
    auto* self = static_cast<SlowListener*>(c);
    // Checked on entry, before the slow part, so a call that began before the detach returned is
    // not counted as late.
    if (self->detached.load()) self->late.fetch_add(1);
    self->inside.fetch_add(1);
    AImage* image = nullptr;
    if (AImageReader_acquireLatestImage(reader, &image) == AMEDIA_OK) AImage_delete(image);
    // Makes it likely that the detach or delete meets a call in progress, which is the case under
    // test.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Counted before inside drops, so once inside reads 0 the finished call is already included in
    // calls.
    self->calls.fetch_add(1);
    self->inside.fetch_sub(1);
  }
};

TEST_F(ImageReaderTest, NoListenerCallAfterDetachOrDeleteReturns) {
  for (bool viaDelete : {false, true}) {
    Holder r;
    ASSERT_TRUE(r.Make(32, 32, AIMAGE_FORMAT_YUV_420_888, 3));
    SlowListener slow;
    AImageReader_ImageListener listener{&slow, &SlowListener::OnImage};
    AImageReader_setImageListener(r.reader, &listener);
    std::vector<uint8_t> picture = ReferencePicture(32, 32, 0, 0);
    std::atomic<bool> stop{false};
    // Queues without pause so that images are pending at the moment of detaching. Statuses are
    // ignored, since a full reader or a deleted one refuses the picture while the loop goes on.
    std::thread producer([&] {
      while (!stop.load()) QueueNv12(r.window, 32, 32, picture.data());
    });
    while (slow.calls.load() < 3) std::this_thread::yield();
    if (viaDelete) {
      AImageReader_delete(r.reader);
      r.reader = nullptr;
    } else {
      AImageReader_setImageListener(r.reader, nullptr);
    }
    slow.detached = true;
    // Detach and delete must wait for a running call, so none may still be inside.
    EXPECT_EQ(slow.inside.load(), 0);
    const int seen = slow.calls.load();
    // Gives a wrongly scheduled call time to start while the producer is still queueing.
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    stop = true;
    producer.join();
    EXPECT_EQ(slow.late.load(), 0);
    EXPECT_EQ(slow.calls.load(), seen);
  }
}

TEST_F(ImageReaderTest, ReadFrameCounterRefusesAPictureWithoutBand) {
  std::vector<uint8_t> grey(64 * 48, 128);
  uint32_t counter = 0;
  EXPECT_FALSE(ReadFrameCounter(grey.data(), 64, 48, 64, &counter));
  // The band is 20 cells wide, and 10 pixels cannot give each cell a pixel.
  EXPECT_FALSE(ReadFrameCounter(grey.data(), 10, 48, 10, &counter));  // too narrow for the band
  // Sets all 16 counter bits and all 4 camera bits, filling the 20 cells.
  std::vector<uint8_t> picture = ReferencePicture(176, 144, 65535, 15);
  int camera = 0;
  ASSERT_TRUE(ReadFrameCounter(picture.data(), 176, 144, 176, &counter, &camera));
  EXPECT_EQ(counter, 65535u);
  EXPECT_EQ(camera, 15);
}

// A coded picture blurs the cells' edges, and at small sizes a cell is about
// one coding block wide: ringing from a neighbour can reach a cell's centre
// pixel. The cell as a whole still reads.
TEST_F(ImageReaderTest, ReadFrameCounterReadsACellWhoseCentreRingsFromItsNeighbour) {
  const int w = 176, h = 144;
  std::vector<uint8_t> picture = ReferencePicture(w, h, 0x0010, 0);  // cell 11 bright, cell 12 dark
  const int band = h / 8;
  // 25 x 176 / 40 = 110, one column of the cell, which spans columns 105 to 113.
  const int centre12 = (2 * 12 + 1) * w / 40;
  for (int y = 0; y < band; ++y) {
    picture[static_cast<size_t>(y) * w + centre12] = 110;  // the centre pixel between clear values
  }
  uint32_t counter = 0;
  int camera = -1;
  ASSERT_TRUE(ReadFrameCounter(picture.data(), w, h, w, &counter, &camera));
  // Taking cell 12 as bright would give 0x0018 instead.
  EXPECT_EQ(counter, 0x0010u);
  EXPECT_EQ(camera, 0);
  // A cell that is grey all over is still no bit.
  const int x0 = 12 * w / 20, x1 = 13 * w / 20;
  for (int y = 0; y < band; ++y) {
    // Every pixel of the cell is now between dark and bright, so its neighbours' clear values
    // cannot help and the whole read must fail.
    for (int x = x0; x < x1; ++x) picture[static_cast<size_t>(y) * w + x] = 125;
  }
  EXPECT_FALSE(ReadFrameCounter(picture.data(), w, h, w, &counter, &camera));
}

}  // namespace
