// Test controls of the window stand-in: make surfaces, read back the
// pictures queued to them, look at their settings and make their calls fail.
#ifndef WINDOW_WINDOWTESTING_H
#define WINDOW_WINDOWTESTING_H

#include <cstdint>
#include <vector>

#include "window/Surface.h"

struct SurfaceTestOptions {
  int minUndequeued = 2;    // answer of WINDOW_QUERY_MIN_UNDEQUEUED_BUFFERS
  int strideAlign = 16;     // luma stride = round_up(width, strideAlign) + strideExtra
  int strideExtra = 0;
  // Accept a second producer while one is connected (else -EINVAL).
  bool acceptSecondProducer = false;
  // false: a queued buffer is free again at once; true: it is held until
  // WindowTestReleaseQueued gives it back (a consumer that lags).
  bool manualConsumer = false;
  // How many of the last queued pictures are kept for read-back (0: none,
  // no copy is made).
  int keepQueued = 16;
  // Buffer size and format before the producer sets them.
  int defaultWidth = 16;
  int defaultHeight = 16;
  int defaultFormat = WINDOW_FORMAT_YV12;
};

// Calls whose result a test can force.
enum class WindowCall {
  kConnect,
  kDisconnect,
  kSetBufferCount,
  kSetDimensions,
  kSetFormat,
  kSetTransform,
  kDequeue,
  kLock,
  kUnlock,
  kQueue,
};

// The settings a producer made, and counters.
struct WindowTestState {
  int connectedApi = 0;  // api of the first connected producer, 0 for none
  int producers = 0;     // producers connected now
  int connectCalls = 0;
  int disconnectCalls = 0;
  std::vector<uint64_t> connectTicks;  // QOZGetTickCount at each connect call
  uint32_t usage = 0;
  int scalingMode = 0;
  int bufferCount = 0;  // 0 until set
  int width = 0;        // 0 until set
  int height = 0;
  int format = 0;  // 0 until set
  int transform = 0;
  int dequeued = 0;        // buffers dequeued and not yet queued or cancelled
  int waitingDequeues = 0; // dequeue calls waiting for a free buffer
  int cancelled = 0;
  uint64_t queuedTotal = 0;  // successful queue calls
  uint64_t lastQueueTick = 0;  // QOZGetTickCount at the last of them
  // Dequeue and queue calls refused with -ENODEV because the window had a
  // producer once and has none now (a draw after its disconnect).
  int refusedDisconnected = 0;
};

// One queued picture as the consumer saw it: the whole buffer.
struct QueuedPicture {
  int width = 0;
  int height = 0;
  int stride = 0;        // luma row step in bytes
  int chromaStride = 0;  // chroma row step in bytes (YV12: align16(stride/2))
  int format = 0;
  int transform = 0;
  std::vector<uint8_t> bytes;
  // Samples by position: luma (x, y) and chroma (x, y) of the half-size grid.
  uint8_t Y(int x, int y) const;
  uint8_t U(int x, int y) const;
  uint8_t V(int x, int y) const;
};

android::sp<android::Surface> WindowTestCreateSurface(const SurfaceTestOptions& options = {});
// The next `times` calls of the kind return `error` (a negative errno) and
// change nothing; times -1: every call until cleared with times 0.
void WindowTestFail(android::Surface* surface, WindowCall call, int error, int times);
WindowTestState WindowTestGetState(android::Surface* surface);
// The kept pictures, oldest first.
std::vector<QueuedPicture> WindowTestQueued(android::Surface* surface);
// Manual consumer: frees the oldest held buffer; false when none is held.
bool WindowTestReleaseQueued(android::Surface* surface);
// Waits until at least `count` pictures were queued in all; false when that
// did not happen within a generous bound (a hang guard, not a timing rule).
bool WindowTestWaitQueued(android::Surface* surface, uint64_t count);

#endif  // WINDOW_WINDOWTESTING_H
