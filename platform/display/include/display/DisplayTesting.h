// Test controls of the synthetic screen.
//
// The screen shows a picture that changes with every copy unless it is
// frozen. Each picture, as the user sees the display, is a gradient with a
// bright block in its top-left corner (SyntheticPixel), rendered into the
// surface size of the copying frame output, so tests can tell which way a
// delivered frame was turned, and a block in the bottom-right corner whose
// brightness follows the picture's number.
#ifndef DISPLAY_DISPLAYTESTING_H
#define DISPLAY_DISPLAYTESTING_H

#include <cstdint>

namespace display_testing {

enum class Call { kDisplayToken, kDisplayState, kCreateInputSurface, kPrepareVirtualDisplay, kCopyFrame };

// Back to one internal display at orientation 0, not frozen, no failures,
// counters zero.
void Reset();
void SetInternalDisplayPresent(bool present);
// 0..3 for 0, 90, 180, 270 degrees.
void SetOrientation(int orientation);
// A frozen screen has no new picture: copyFrame waits and returns 110.
void SetFrozen(bool frozen);
// The next call of that kind fails with code.
void FailNext(Call call, int code);

struct Counters {
  int copies = 0;             // pictures copied (result 0)
  int timeouts = 0;           // copyFrame results 110
  int makeCurrent = 0;
  int virtualDisplays = 0;    // live virtual displays
  int virtualCreated = 0;
  int physicalDestroyRefused = 0;
  int rotationUpdates = 0;    // setDisplayRotation calls that took effect
  int lastSurfaceWidth = 0;
  int lastSurfaceHeight = 0;
};
Counters GetCounters();

// RGB of picture number seq (1 for the first) at (x, y) of a width x height
// surface.
void SyntheticPixel(int x, int y, int width, int height, uint64_t seq, uint8_t rgb[3]);
// Luma that picture number seq gives its bottom-right block.
uint8_t SequenceLevel(uint64_t seq);

}  // namespace display_testing

#endif  // DISPLAY_DISPLAYTESTING_H
