// The display composer as the screen share uses it: the internal display,
// its state, and display tokens.
#ifndef DISPLAY_SURFACECOMPOSERCLIENT_H
#define DISPLAY_SURFACECOMPOSERCLIENT_H

#include <cstdint>
#include <optional>

#include "android/RefBase.h"

namespace android {

// A display token (physical or virtual).
class IBinder : public RefBase {
 public:
  explicit IBinder(bool isVirtual) : m_virtual(isVirtual) {}
  bool isVirtual() const { return m_virtual; }

 private:
  const bool m_virtual;
};

using PhysicalDisplayId = uint64_t;

// What the composer reports of a display. Orientation 0..3 stands for 0,
// 90, 180 and 270 degrees; the layer-stack size is the display as the user
// sees it (swapped at 90 and 270).
struct DisplayState {
  int32_t layerStack = -1;
  int32_t orientation = 0;
  int32_t layerStackWidth = -1;
  int32_t layerStackHeight = -1;
};

class SurfaceComposerClient {
 public:
  static std::optional<PhysicalDisplayId> getInternalDisplayId();
  // Null when the id names no display.
  static sp<IBinder> getPhysicalDisplayToken(PhysicalDisplayId id);
  // 0 with the state filled, else an error code (the state is untouched).
  static int getDisplayState(const sp<IBinder>& token, DisplayState* state);
  // Removes a virtual display; a physical token is refused (logged).
  static void destroyDisplay(const sp<IBinder>& token);
};

}  // namespace android

#endif  // DISPLAY_SURFACECOMPOSERCLIENT_H
