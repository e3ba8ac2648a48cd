// The window stand-in on its own: buffer layouts, producers, the buffer
// queue with a lagging consumer, the mapper and forced failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "qoz/QozTesting.h"
#include "window/GraphicBufferMapper.h"
#include "window/WindowTesting.h"

namespace {

using android::GraphicBufferMapper;
using android::Rect;

// Every buffer in these tests is obtained through this call. It blocks while no buffer is free, so
// a test that means to run dry makes the call on a second thread.
int Dequeue(ANativeWindow* w, ANativeWindowBuffer** b) { return native_window_dequeue_buffer_and_wait(w, b); }

TEST(WindowStandIn, LayoutsOfTheThreeFormats) {
  struct Row {
    int format;
    int width, height, align, extra;
    int stride, chromaStride;
    size_t cbOffset, crOffset, step;
  };
  // In the first row 320 is already a multiple of 8, so the extra 8 gives stride 328. The chroma
  // stride is 164 rounded up to 176, V starts at 328 * 4 = 1312 and U follows two chroma rows
  // later at 1664. The second row has an odd height: 5 luma rows need 3 chroma rows, so U starts
  // at 80 + 48 = 128.
  const Row rows[] = {
      // YV12: Y, V, U; chroma stride align16(stride / 2).
      {WINDOW_FORMAT_YV12, 320, 4, 8, 8, 328, 176, 328 * 4 + 176 * 2, 328 * 4, 1},
      {WINDOW_FORMAT_YV12, 12, 5, 16, 0, 16, 16, 16 * 5 + 16 * 3, 16 * 5, 1},
      // Semi-planar: U,V pairs after the luma, with the luma stride.
      {WINDOW_FORMAT_YCBCR_SP_OWN, 12, 6, 16, 0, 16, 16, 16 * 6, 16 * 6 + 1, 2},
      {WINDOW_FORMAT_YCBCR_SP_QCOM, 40, 10, 64, 0, 64, 64, 64 * 10, 64 * 10 + 1, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    SurfaceTestOptions options;
    options.strideAlign = row.align;
    options.strideExtra = row.extra;
    auto s = WindowTestCreateSurface(options);
    // Size and format go in before the dequeue, because the buffer that comes out is expected to
    // carry them already.
    ASSERT_EQ(native_window_set_buffers_dimensions(s.get(), row.width, row.height), 0);
    ASSERT_EQ(native_window_set_buffers_format(s.get(), row.format), 0);
    ANativeWindowBuffer* b = nullptr;
    ASSERT_EQ(Dequeue(s.get(), &b), 0);
    EXPECT_EQ(b->stride, row.stride);
    EXPECT_EQ(b->width, row.width);
    EXPECT_EQ(b->format, row.format);
    android_ycbcr planes;
    ASSERT_EQ(GraphicBufferMapper::get().lockYCbCr(b->handle, 0x30, Rect(0, 0, row.width, row.height), &planes), 0);
    auto* base = static_cast<uint8_t*>(planes.y);
    // Offsets are taken from the luma pointer, as the buffer's own address differs from run to
    // run.
    EXPECT_EQ(static_cast<uint8_t*>(planes.cb) - base, static_cast<ptrdiff_t>(row.cbOffset));
    EXPECT_EQ(static_cast<uint8_t*>(planes.cr) - base, static_cast<ptrdiff_t>(row.crOffset));
    EXPECT_EQ(planes.ystride, static_cast<size_t>(row.stride));
    EXPECT_EQ(planes.cstride, static_cast<size_t>(row.chromaStride));
    EXPECT_EQ(planes.chroma_step, row.step);
    // Marks at the last sample of each plane read back where they were put.
    base[(row.height - 1) * row.stride + row.width - 1] = 11;
    // The chroma row count rounds up, so odd heights reach their last row. For the 12x5 YV12 row
    // this is row 2, column 5, byte 2 * 16 + 5 = 37 of the plane. For the 12x6 semi-planar row the
    // step of 2 makes it 2 * 16 + 10 = 42.
    static_cast<uint8_t*>(planes.cb)[((row.height + 1) / 2 - 1) * row.chromaStride + (row.width / 2 - 1) * row.step] = 22;
    static_cast<uint8_t*>(planes.cr)[((row.height + 1) / 2 - 1) * row.chromaStride + (row.width / 2 - 1) * row.step] = 33;
    // The unlock has to come before the queue, since a buffer that is still locked is refused with
    // -EINVAL.
    ASSERT_EQ(GraphicBufferMapper::get().unlock(b->handle), 0);
    ASSERT_EQ(s->queueBuffer(b, -1), 0);
    const QueuedPicture q = WindowTestQueued(s.get()).at(0);
    EXPECT_EQ(q.chromaStride, row.chromaStride);
    // The picture is read by sample position instead of byte offset, so its own idea of the layout
    // must agree with the mapper's. Different marks for U and V would show the two planes swapped.
    EXPECT_EQ(q.Y(row.width - 1, row.height - 1), 11);
    EXPECT_EQ(q.U(row.width / 2 - 1, (row.height + 1) / 2 - 1), 22);
    EXPECT_EQ(q.V(row.width / 2 - 1, (row.height + 1) / 2 - 1), 33);
  }
}

TEST(WindowStandIn, OneProducerAtATimeUnlessShared) {
  auto s = WindowTestCreateSurface();
  EXPECT_EQ(native_window_api_connect(s.get(), WINDOW_API_CAMERA), 0);
  EXPECT_EQ(native_window_api_connect(s.get(), WINDOW_API_MEDIA), -EINVAL);
  // The same API is refused a second time as well: the limit is one connection, not one kind of
  // producer.
  EXPECT_EQ(native_window_api_connect(s.get(), WINDOW_API_CAMERA), -EINVAL);
  EXPECT_EQ(WindowTestGetState(s.get()).connectedApi, WINDOW_API_CAMERA);
  EXPECT_EQ(native_window_api_disconnect(s.get(), WINDOW_API_CAMERA), 0);
  EXPECT_EQ(native_window_api_disconnect(s.get(), WINDOW_API_CAMERA), -EINVAL);
  // Nothing is connected at this point, so the refusal can only come from the value 7 itself.
  EXPECT_EQ(native_window_api_connect(s.get(), 7), -EINVAL);

  SurfaceTestOptions options;
  options.acceptSecondProducer = true;
  auto shared = WindowTestCreateSurface(options);
  EXPECT_EQ(native_window_api_connect(shared.get(), WINDOW_API_MEDIA), 0);
  EXPECT_EQ(native_window_api_connect(shared.get(), WINDOW_API_MEDIA), 0);
  // The count is of connections, not of distinct APIs: MEDIA connected twice makes 2.
  EXPECT_EQ(WindowTestGetState(shared.get()).producers, 2);
}

TEST(WindowStandIn, SettingsAndQueries) {
  SurfaceTestOptions options;
  options.minUndequeued = 5;
  auto s = WindowTestCreateSurface(options);
  int n = 0;
  EXPECT_EQ(s->query(WINDOW_QUERY_MIN_UNDEQUEUED_BUFFERS, &n), 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(s->query(99, &n), -EINVAL);
  EXPECT_EQ(native_window_set_usage(s.get(), 0x130), 0);
  EXPECT_EQ(native_window_set_scaling_mode(s.get(), 1), 0);
  EXPECT_EQ(native_window_set_buffer_count(s.get(), 8), 0);
  EXPECT_EQ(native_window_set_buffer_count(s.get(), 0), -EINVAL);
  EXPECT_EQ(native_window_set_buffers_transform(s.get(), 7), 0);
  EXPECT_EQ(native_window_set_buffers_dimensions(s.get(), -1, 4), -EINVAL);
  EXPECT_EQ(native_window_set_buffers_format(s.get(), 0x1234), -EINVAL);
  EXPECT_EQ(s->perform(1234), -EINVAL);
  // Read after the accepted and the refused calls alike, so it also shows that a refused value
  // leaves the setting alone: the count stays 8 after the 0, and width and format stay 0.
  const WindowTestState st = WindowTestGetState(s.get());
  EXPECT_EQ(st.usage, 0x130u);
  EXPECT_EQ(st.scalingMode, 1);
  EXPECT_EQ(st.bufferCount, 8);
  EXPECT_EQ(st.transform, 7);
  EXPECT_EQ(st.width, 0);
  EXPECT_EQ(st.format, 0);
}

TEST(WindowStandIn, ForcedFailuresChangeNothingAndRunOut) {
  struct Row {
    WindowCall call;
    // A plain function pointer is enough, because the lambdas in the table capture nothing and
    // convert to it.
    int (*act)(android::Surface*);
  };
  const Row rows[] = {
      {WindowCall::kConnect, [](android::Surface* s) { return native_window_api_connect(s, WINDOW_API_MEDIA); }},
      {WindowCall::kSetBufferCount, [](android::Surface* s) { return native_window_set_buffer_count(s, 6); }},
      {WindowCall::kSetDimensions, [](android::Surface* s) { return native_window_set_buffers_dimensions(s, 8, 8); }},
      {WindowCall::kSetFormat, [](android::Surface* s) { return native_window_set_buffers_format(s, WINDOW_FORMAT_YV12); }},
      {WindowCall::kSetTransform, [](android::Surface* s) { return native_window_set_buffers_transform(s, 4); }},
  };
  for (const Row& row : rows) {
    auto s = WindowTestCreateSurface();
    const WindowTestState before = WindowTestGetState(s.get());
    // The last two arguments are the error to return and how many calls get it. With 2, the first
    // two calls fail and the third goes through.
    WindowTestFail(s.get(), row.call, -EIO, 2);
    EXPECT_EQ(row.act(s.get()), -EIO);
    EXPECT_EQ(row.act(s.get()), -EIO);
    // Taken after the second failure and before the call that succeeds, which would change the
    // very fields compared here.
    const WindowTestState after = WindowTestGetState(s.get());
    EXPECT_EQ(after.producers, before.producers);
    EXPECT_EQ(after.bufferCount, before.bufferCount);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.format, before.format);
    EXPECT_EQ(after.transform, before.transform);
    EXPECT_EQ(row.act(s.get()), 0);  // used up
  }
  // times -1: until cleared.
  auto s = WindowTestCreateSurface();
  WindowTestFail(s.get(), WindowCall::kDequeue, -ENODEV, -1);
  ANativeWindowBuffer* b = nullptr;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Dequeue(s.get(), &b), -ENODEV);
  // Zero times clears the endless failure, so the next dequeue gets a buffer.
  WindowTestFail(s.get(), WindowCall::kDequeue, 0, 0);
  EXPECT_EQ(Dequeue(s.get(), &b), 0);
}

TEST(WindowStandIn, MapperChecksHandlesAndLockState) {
  auto s = WindowTestCreateSurface();
  ANativeWindowBuffer* b = nullptr;
  ASSERT_EQ(Dequeue(s.get(), &b), 0);
  GraphicBufferMapper& m = GraphicBufferMapper::get();
  android_ycbcr planes;
  const Rect all(0, 0, b->width, b->height);
  EXPECT_EQ(m.lockYCbCr(nullptr, 0x30, all, &planes), -EINVAL);
  // One column wider than the buffer is enough to be refused.
  EXPECT_EQ(m.lockYCbCr(b->handle, 0x30, Rect(0, 0, b->width + 1, b->height), &planes), -EINVAL);
  EXPECT_EQ(m.unlock(b->handle), -EINVAL);  // not locked
  WindowTestFail(s.get(), WindowCall::kLock, -EIO, 1);
  // A forced lock failure must leave the buffer unlocked, or the lock on the next line would be
  // refused as a second one.
  EXPECT_EQ(m.lockYCbCr(b->handle, 0x30, all, &planes), -EIO);
  ASSERT_EQ(m.lockYCbCr(b->handle, 0x30, all, &planes), 0);
  EXPECT_EQ(m.lockYCbCr(b->handle, 0x30, all, &planes), -EINVAL);  // locked already
  EXPECT_EQ(s->queueBuffer(b, -1), -EINVAL);                       // still locked
  WindowTestFail(s.get(), WindowCall::kUnlock, -EIO, 1);
  // The forced failure keeps the lock in place, which is why the second unlock still has something
  // to release and returns 0.
  EXPECT_EQ(m.unlock(b->handle), -EIO);
  EXPECT_EQ(m.unlock(b->handle), 0);
  EXPECT_EQ(s->queueBuffer(b, -1), 0);
  EXPECT_EQ(s->queueBuffer(b, -1), -EINVAL);  // not dequeued any more
  EXPECT_EQ(s->cancelBuffer(b, -1), -EINVAL);

  // A handle of a surface that is gone is refused, not followed.
  buffer_handle_t stale = nullptr;
  {
    auto gone = WindowTestCreateSurface();
    ANativeWindowBuffer* g = nullptr;
    ASSERT_EQ(Dequeue(gone.get(), &g), 0);
    // Only the handle's value outlives the block; the surface goes with its last reference at the
    // closing brace.
    stale = g->handle;
  }
  EXPECT_EQ(m.lockYCbCr(stale, 0x30, Rect(0, 0, 1, 1), &planes), -EINVAL);
  EXPECT_EQ(m.unlock(stale), -EINVAL);
}

TEST(WindowStandIn, ALaggingConsumerMakesDequeueWait) {
  SurfaceTestOptions options;
  options.manualConsumer = true;
  auto s = WindowTestCreateSurface(options);
  // With two buffers and a consumer that releases only on request, queueing both leaves none for a
  // third dequeue.
  ASSERT_EQ(native_window_set_buffer_count(s.get(), 2), 0);
  ANativeWindowBuffer* b[3] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Dequeue(s.get(), &b[i]), 0);
    ASSERT_EQ(s->queueBuffer(b[i], -1), 0);
  }
  std::atomic<bool> got{false};
  std::thread t([&] {
    EXPECT_EQ(Dequeue(s.get(), &b[2]), 0);
    got = true;
  });
  while (WindowTestGetState(s.get()).waitingDequeues == 0) std::this_thread::yield();
  // The loop above has seen the thread waiting inside the dequeue, and nothing has been released
  // yet, so the flag must still be false.
  EXPECT_FALSE(got.load());
  EXPECT_TRUE(WindowTestReleaseQueued(s.get()));
  t.join();
  EXPECT_TRUE(got.load());
  // Reading b[2] is free of a race only after the join, as the other thread writes it.
  EXPECT_EQ(b[2], b[0]);  // the oldest held buffer came back first
  EXPECT_EQ(s->cancelBuffer(b[2], -1), 0);
  EXPECT_EQ(WindowTestGetState(s.get()).cancelled, 1);
  // One picture, b[1], is still held. The cancelled buffer never joined the queue, so the next
  // release finds nothing.
  EXPECT_TRUE(WindowTestReleaseQueued(s.get()));
  EXPECT_FALSE(WindowTestReleaseQueued(s.get()));
}

TEST(WindowStandIn, ARefusedQueueGivesTheBufferBack) {
  auto s = WindowTestCreateSurface();
  // With a single buffer, one lost by the failed queue would leave nothing to dequeue.
  ASSERT_EQ(native_window_set_buffer_count(s.get(), 1), 0);
  ANativeWindowBuffer* b = nullptr;
  ASSERT_EQ(Dequeue(s.get(), &b), 0);
  WindowTestFail(s.get(), WindowCall::kQueue, -EPIPE, 1);
  EXPECT_EQ(s->queueBuffer(b, -1), -EPIPE);
  EXPECT_EQ(WindowTestGetState(s.get()).dequeued, 0);
  EXPECT_EQ(Dequeue(s.get(), &b), 0);  // would wait for ever otherwise
  EXPECT_EQ(s->queueBuffer(b, -1), 0);
  // The refused queue is not counted, only the one that succeeded.
  EXPECT_EQ(WindowTestGetState(s.get()).queuedTotal, 1u);
}

TEST(WindowStandIn, KeepsOnlyTheLastPicturesAndCountsAll) {
  SurfaceTestOptions options;
  options.keepQueued = 2;
  auto s = WindowTestCreateSurface(options);
  for (int i = 0; i < 5; ++i) {
    ANativeWindowBuffer* b = nullptr;
    ASSERT_EQ(Dequeue(s.get(), &b), 0);
    android_ycbcr planes;
    ASSERT_EQ(GraphicBufferMapper::get().lockYCbCr(b->handle, 0x30, Rect(0, 0, 1, 1), &planes), 0);
    static_cast<uint8_t*>(planes.y)[0] = static_cast<uint8_t>(i);
    ASSERT_EQ(GraphicBufferMapper::get().unlock(b->handle), 0);
    ASSERT_EQ(s->queueBuffer(b, -1), 0);
  }
  // Waits on the number queued in all, which is 5 although only two pictures are kept.
  EXPECT_TRUE(WindowTestWaitQueued(s.get(), 5));
  const auto kept = WindowTestQueued(s.get());
  ASSERT_EQ(kept.size(), 2u);
  // The pictures are marked 0 to 4 in queue order; the last two remain, the older one first.
  EXPECT_EQ(kept[0].Y(0, 0), 3);
  EXPECT_EQ(kept[1].Y(0, 0), 4);
}

TEST(WindowStandIn, NotesThePlatformTickOfTheLastQueue) {
  QOZVirtualClockEnable(5000);
  auto s = WindowTestCreateSurface();
  // The clock already stands at 5000, so zero here means that creating the surface does not count
  // as a queue.
  EXPECT_EQ(WindowTestGetState(s.get()).lastQueueTick, 0u);
  for (int i = 1; i <= 3; ++i) {
    QOZVirtualClockAdvance(10);
    ANativeWindowBuffer* b = nullptr;
    ASSERT_EQ(Dequeue(s.get(), &b), 0);
    ASSERT_EQ(s->queueBuffer(b, -1), 0);
    // The clock moves only by the explicit advances, so the ticks are exactly 5010, 5020 and 5030.
    EXPECT_EQ(WindowTestGetState(s.get()).lastQueueTick, 5000u + 10u * i);
  }
  QOZVirtualClockDisable();
}

TEST(WindowStandIn, ReferencesKeepTheSurfaceAlive) {
  auto s = WindowTestCreateSurface();
  // A second strong pointer can be made from the raw one because the count lives in the object
  // itself.
  android::sp<ANativeWindow> held = s.get();
  EXPECT_EQ(s->getStrongCount(), 2);
  s.clear();
  EXPECT_EQ(held->getStrongCount(), 1);
  EXPECT_EQ(native_window_api_connect(held.get(), WINDOW_API_MEDIA), 0);
}

}  // namespace

namespace {

TEST(WindowStandIn, ADisconnectedWindowTakesNoBuffers) {
  SurfaceTestOptions options;
  options.manualConsumer = true;
  auto s = WindowTestCreateSurface(options);
  ANativeWindowBuffer* b = nullptr;
  // Never connected: a producer without a connection may draw.
  ASSERT_EQ(Dequeue(s.get(), &b), 0);
  ASSERT_EQ(s->queueBuffer(b, -1), 0);
  // The picture queued before this call still counts towards the two buffers, so one more queued
  // picture is enough to make the next dequeue wait.
  ASSERT_EQ(native_window_set_buffer_count(s.get(), 2), 0);
  ASSERT_EQ(native_window_api_connect(s.get(), WINDOW_API_MEDIA), 0);
  ASSERT_EQ(Dequeue(s.get(), &b), 0);
  ASSERT_EQ(s->queueBuffer(b, -1), 0);
  // Both buffers held: a dequeue waits, and the disconnect ends its wait.
  std::atomic<int> result{1};
  std::thread t([&] {
    ANativeWindowBuffer* w = nullptr;
    result = Dequeue(s.get(), &w);
  });
  while (WindowTestGetState(s.get()).waitingDequeues == 0) std::this_thread::yield();
  ASSERT_EQ(native_window_api_disconnect(s.get(), WINDOW_API_MEDIA), 0);
  t.join();
  // The result starts at 1, which is neither success nor this error, so the value must come from
  // the dequeue that was woken.
  EXPECT_EQ(result.load(), -ENODEV);
  // Frees a buffer first, so that the refusal on the next line is due to the disconnect and not to
  // a lack of buffers.
  EXPECT_TRUE(WindowTestReleaseQueued(s.get()));
  EXPECT_EQ(Dequeue(s.get(), &b), -ENODEV);
  // The two are the waiting dequeue that the disconnect ended and the one made after it.
  EXPECT_EQ(WindowTestGetState(s.get()).refusedDisconnected, 2);
  // Connecting again, even with another API, lifts the refusal. The buffer released above is free,
  // so this dequeue does not wait.
  ASSERT_EQ(native_window_api_connect(s.get(), WINDOW_API_CAMERA), 0);
  EXPECT_EQ(Dequeue(s.get(), &b), 0);
}

}  // namespace
