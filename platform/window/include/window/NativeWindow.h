// The producer side of a window: the interface through which a renderer
// connects to a window, prepares its buffers, dequeues a free buffer, fills
// it and queues it for display. A window is reference counted; hold it with
// android::sp<ANativeWindow>.
//
// Results are 0 or a negative errno value (-EINVAL, -ENODEV, ...).
#ifndef WINDOW_NATIVEWINDOW_H
#define WINDOW_NATIVEWINDOW_H

#include <cstdint>

#include "android/RefBase.h"

// Opaque handle of a graphic buffer's memory; the graphic buffer mapper
// (window/GraphicBufferMapper.h) turns it into plane addresses.
struct GraphicBufferHandle;
typedef const GraphicBufferHandle* buffer_handle_t;

// Buffer formats.
enum {
  WINDOW_FORMAT_YV12 = 0x32315659,      // Y plane, then V, then U; chroma stride align16(stride/2)
  WINDOW_FORMAT_YCBCR_SP_OWN = 0x105,   // semi-planar 4:2:0 of the maker's own boards
  WINDOW_FORMAT_YCBCR_SP_QCOM = 0x109,  // semi-planar 4:2:0 of the Qualcomm boards
};

// Producer kinds of connect and disconnect.
enum {
  WINDOW_API_MEDIA = 3,
  WINDOW_API_CAMERA = 4,
};

// Operation codes of ANativeWindow::perform.
enum {
  WINDOW_OP_SET_BUFFER_COUNT = 4,       // a: count
  WINDOW_OP_SET_BUFFERS_TRANSFORM = 6,  // a: transform bits
  WINDOW_OP_SET_BUFFERS_DIMENSIONS = 8, // a: width, b: height
  WINDOW_OP_SET_BUFFERS_FORMAT = 9,     // a: format
  WINDOW_OP_SET_SCALING_MODE = 10,      // a: mode
  WINDOW_OP_API_CONNECT = 13,           // a: api
  WINDOW_OP_API_DISCONNECT = 14,        // a: api
  WINDOW_OP_SET_USAGE = 30,             // a: usage bits
};

// Query codes of ANativeWindow::query.
enum {
  WINDOW_QUERY_MIN_UNDEQUEUED_BUFFERS = 3,
};

// Buffer transform bits (the picture as it should be shown).
enum {
  WINDOW_TRANSFORM_FLIP_H = 0x01,
  WINDOW_TRANSFORM_FLIP_V = 0x02,
  WINDOW_TRANSFORM_ROT_90 = 0x04,
  WINDOW_TRANSFORM_ROT_180 = 0x03,
  WINDOW_TRANSFORM_ROT_270 = 0x07,
};

// Usage bits.
enum : uint32_t {
  WINDOW_USAGE_SW_WRITE_OFTEN = 0x30,
  WINDOW_USAGE_HW_TEXTURE = 0x100,
};

// Scaling modes.
enum {
  WINDOW_SCALING_MODE_SCALE_TO_WINDOW = 1,
};

// One buffer of a window, valid from its dequeue to its queue or cancel.
struct ANativeWindowBuffer {
  int width = 0;
  int height = 0;
  int stride = 0;  // luma row step in pixels
  int format = 0;
  uint32_t usage = 0;
  buffer_handle_t handle = nullptr;
};

class ANativeWindow : public android::RefBase {
 public:
  // Settings by operation code (WINDOW_OP_*), with up to two arguments.
  virtual int perform(int operation, int64_t a = 0, int64_t b = 0) = 0;
  virtual int query(int what, int* value) const = 0;
  // Waits for a free buffer; *fenceFd is always -1 (no fences here).
  virtual int dequeueBuffer(ANativeWindowBuffer** buffer, int* fenceFd) = 0;
  // Hands a filled buffer to the consumer; fenceFd -1 for none.
  virtual int queueBuffer(ANativeWindowBuffer* buffer, int fenceFd) = 0;
  // Gives a dequeued buffer back unfilled.
  virtual int cancelBuffer(ANativeWindowBuffer* buffer, int fenceFd) = 0;

 protected:
  ~ANativeWindow() override = default;
};

// Helpers over perform and dequeue, one per setting.
inline int native_window_api_connect(ANativeWindow* w, int api) {
  return w->perform(WINDOW_OP_API_CONNECT, api);
}
inline int native_window_api_disconnect(ANativeWindow* w, int api) {
  return w->perform(WINDOW_OP_API_DISCONNECT, api);
}
inline int native_window_set_usage(ANativeWindow* w, uint32_t usage) {
  return w->perform(WINDOW_OP_SET_USAGE, usage);
}
inline int native_window_set_scaling_mode(ANativeWindow* w, int mode) {
  return w->perform(WINDOW_OP_SET_SCALING_MODE, mode);
}
inline int native_window_set_buffer_count(ANativeWindow* w, int count) {
  return w->perform(WINDOW_OP_SET_BUFFER_COUNT, count);
}
inline int native_window_set_buffers_dimensions(ANativeWindow* w, int width, int height) {
  return w->perform(WINDOW_OP_SET_BUFFERS_DIMENSIONS, width, height);
}
inline int native_window_set_buffers_format(ANativeWindow* w, int format) {
  return w->perform(WINDOW_OP_SET_BUFFERS_FORMAT, format);
}
inline int native_window_set_buffers_transform(ANativeWindow* w, int transform) {
  return w->perform(WINDOW_OP_SET_BUFFERS_TRANSFORM, transform);
}
inline int native_window_dequeue_buffer_and_wait(ANativeWindow* w, ANativeWindowBuffer** buffer) {
  int fence = -1;
  return w->dequeueBuffer(buffer, &fence);
}

#endif  // WINDOW_NATIVEWINDOW_H
