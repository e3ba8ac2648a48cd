// The screen frame-capture library: a surface that a virtual display draws
// into, and copies of its pictures as packed RGB24.
#ifndef DISPLAY_FRAMEOUTPUT_H
#define DISPLAY_FRAMEOUTPUT_H

#include <cstdint>
#include <vector>

#include "android/RefBase.h"
#include "display/SurfaceComposerClient.h"

namespace android {

// The buffer producer that a virtual display draws into.
class IGraphicBufferProducer : public RefBase {
 public:
  IGraphicBufferProducer(int width, int height) : m_width(width), m_height(height) {}
  int width() const { return m_width; }
  int height() const { return m_height; }

 private:
  const int m_width;
  const int m_height;
};

class EglWindow {
 public:
  // 0; the context is bound to the calling thread.
  int makeCurrent();
};

class FrameOutput : public RefBase {
 public:
  FrameOutput() = default;
  // 0 with the producer of a width x height surface, else an error code.
  int createInputSurface(int width, int height, sp<IGraphicBufferProducer>* producer);
  EglWindow& getEglWindow() { return m_window; }
  // Waits up to timeoutUs microseconds for a picture newer than the last
  // one copied and writes it as packed RGB24 of the surface size into
  // buffer: 0 for a picture, 110 when none came in time, another value on
  // error (also before createInputSurface). The last argument is accepted
  // and ignored.
  int copyFrame(uint8_t* buffer, long timeoutUs, bool waitForFrame);

 private:
  EglWindow m_window;
  int m_width = 0;
  int m_height = 0;
  uint64_t m_lastPicture = 0;
};

// A virtual display of width x height showing the display that state
// describes, with its current rotation. 0 with its token, else an error.
int prepareVirtualDisplay(const DisplayState& state, const sp<IGraphicBufferProducer>& producer,
                          sp<IBinder>* virtualDisplay, int width, int height);
// Applies the internal display's current rotation to the virtual display
// again; 0, or an error for a token that is not a live virtual display.
int setDisplayRotation(const sp<IBinder>& displayToken, const sp<IBinder>& virtualDisplay,
                       int width, int height);

}  // namespace android

#endif  // DISPLAY_FRAMEOUTPUT_H
