// The synthetic screen behind the composer and frame-capture stand-ins.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "display/DisplayTesting.h"
#include "display/FrameOutput.h"
#include "display/SurfaceComposerClient.h"
#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace {

// Sole id the composer knows; getPhysicalDisplayToken answers null for anything else.
constexpr android::PhysicalDisplayId kInternalId = 4619827259835644672ull;
constexpr int kNativeWidth = 720;  // the panel, portrait at orientation 0
constexpr int kNativeHeight = 1280;
constexpr int kTimedOut = 110;

struct Screen {
  std::mutex lock;  // guards everything below
  bool present = true;
  bool frozen = false;
  int orientation = 0;
  uint64_t picture = 0;  // number of the newest picture
  // One slot per Call enumerator, indexed by its value, so a new Call needs another slot here.
  // Zero means nothing is armed.
  int failures[5] = {0, 0, 0, 0, 0};
  display_testing::Counters counters;
  android::sp<android::IBinder> physical;
};

// The static is initialised once even when threads race to the first call.
Screen& TheScreen() {
  static Screen* screen = new Screen();  // lives for the process
  return *screen;
}

// The injected failure for call, taken; 0 when none is armed.
int TakeFailure(Screen& s, display_testing::Call call) {
  // The caller must already hold the screen's lock. Reading and clearing the slot in one go makes
  // an armed failure hit exactly one call.
  int& slot = s.failures[static_cast<int>(call)];
  int code = slot;
  slot = 0;
  return code;
}

}  // namespace

namespace display_testing {

// The physical token is left in place, so a token obtained before a reset is still the one handed
// out afterwards.
void Reset() {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  s.present = true;
  s.frozen = false;
  s.orientation = 0;
  s.picture = 0;
  std::fill(std::begin(s.failures), std::end(s.failures), 0);
  s.counters = Counters();
}

void SetInternalDisplayPresent(bool present) {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  s.present = present;
}

void SetOrientation(int orientation) {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  // Keeping the low two bits wraps the value by quarter turns: 4 becomes 0, 5 becomes 1 and -1
  // becomes 3.
  s.orientation = orientation & 3;
}

void SetFrozen(bool frozen) {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  s.frozen = frozen;
}

void FailNext(Call call, int code) {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  // Arming again before the failure is taken replaces the code, and a code of 0 disarms it.
  s.failures[static_cast<int>(call)] = code;
}

Counters GetCounters() {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.counters;
}

// The result runs from 40 to 219, so it fits a byte. Pictures 1, 2 and 3 give 77, 114 and 151, and
// picture 5 wraps to 45. Since 37 and 180 share no factor, a level repeats only after 180
// pictures.
uint8_t SequenceLevel(uint64_t seq) { return static_cast<uint8_t>(40 + (seq * 37) % 180); }

void SyntheticPixel(int x, int y, int width, int height, uint64_t seq, uint8_t rgb[3]) {
  // At least one pixel each way, so tiny surfaces keep their blocks. On a 720 x 1280 surface a
  // block is 180 x 320. Where the two overlap, as on a 1 x 1 surface, the top-left one wins
  // because it is tested first.
  const int bw = std::max(1, width / 4);
  const int bh = std::max(1, height / 4);
  if (x < bw && y < bh) {
    rgb[0] = rgb[1] = rgb[2] = 235;  // top-left marker
    return;
  }
  if (x >= width - bw && y >= height - bh) {
    rgb[0] = rgb[1] = rgb[2] = SequenceLevel(seq);
    return;
  }
  // A dim gradient elsewhere, well apart from both blocks.
  const uint8_t v = static_cast<uint8_t>(20 + (x * 30) / std::max(1, width) + (y * 30) / std::max(1, height));
  // Inside the surface each term of v is at most 29, so v stays within 20 to 78. At (360, 640) of
  // 720 x 1280 it is 20 + 15 + 15 = 50.
  rgb[0] = v;
  rgb[1] = static_cast<uint8_t>(v + 10);
  rgb[2] = static_cast<uint8_t>(v + 5);
}

}  // namespace display_testing

namespace android {

std::optional<PhysicalDisplayId> SurfaceComposerClient::getInternalDisplayId() {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.present) return std::nullopt;
  return kInternalId;
}

sp<IBinder> SurfaceComposerClient::getPhysicalDisplayToken(PhysicalDisplayId id) {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  // The armed code only decides that the call fails; the caller sees null, just as for an absent
  // display.
  if (TakeFailure(s, display_testing::Call::kDisplayToken) != 0) return nullptr;
  if (!s.present || id != kInternalId) return nullptr;
  // Made on first request and then reused, so repeated calls return the same object.
  if (!s.physical) s.physical = new IBinder(false);
  return s.physical;
}

int SurfaceComposerClient::getDisplayState(const sp<IBinder>& token, DisplayState* state) {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  // Taken before the arguments are checked, so even a call with bad arguments uses up the armed
  // failure.
  if (int code = TakeFailure(s, display_testing::Call::kDisplayState)) return code;
  if (!token || token->isVirtual() || !state) return -22;
  // Quarter turns swap the sides: orientation 1 reports 1280 x 720, orientation 2 reports 720 x
  // 1280.
  const bool sideways = s.orientation == 1 || s.orientation == 3;
  state->layerStack = 0;
  state->orientation = s.orientation;
  state->layerStackWidth = sideways ? kNativeHeight : kNativeWidth;
  state->layerStackHeight = sideways ? kNativeWidth : kNativeHeight;
  return 0;
}

void SurfaceComposerClient::destroyDisplay(const sp<IBinder>& token) {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!token) return;
  if (!token->isVirtual()) {
    ++s.counters.physicalDestroyRefused;
    VE_LOG(1, "destroyDisplay refused for a physical display");
    return;
  }
  // Only the number of displays is tracked, not which tokens are live. The floor matters after a
  // reset, which zeroes the count while older tokens may still be destroyed.
  if (s.counters.virtualDisplays > 0) --s.counters.virtualDisplays;
}

int EglWindow::makeCurrent() {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.makeCurrent;
  return 0;
}

int FrameOutput::createInputSurface(int width, int height, sp<IGraphicBufferProducer>* producer) {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  if (int code = TakeFailure(s, display_testing::Call::kCreateInputSurface)) return code;
  // Checked before anything is stored, so a refused call leaves the earlier surface size in force.
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192 || !producer) return -22;
  // This size fixes how much copyFrame writes: width * height * 3 bytes, or 2,764,800 for 720 x
  // 1280. The caller's buffer must hold that much.
  m_width = width;
  m_height = height;
  *producer = new IGraphicBufferProducer(width, height);
  s.counters.lastSurfaceWidth = width;
  s.counters.lastSurfaceHeight = height;
  return 0;
}

// The lock is held only to pick a picture number and to count. Sleeping and drawing happen outside
// it, so other threads can still change the screen meanwhile.
int FrameOutput::copyFrame(uint8_t* buffer, long timeoutUs, bool /*waitForFrame*/) {
  Screen& s = TheScreen();
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (int code = TakeFailure(s, display_testing::Call::kCopyFrame)) return code;
    if (!buffer || m_width <= 0 || m_height <= 0) return -22;
    if (!s.frozen) {
      // An unfrozen screen makes a new picture for each copy and never waits. Numbers start at 1
      // and are shared by all outputs, which leaves 0 free to mean that nothing new exists.
      seq = ++s.picture;
    } else if (s.picture > m_lastPicture) {
      // If this output last copied picture 5 and another took 7 before the freeze, this one gets 7
      // once and then times out.
      seq = s.picture;  // drawn before the freeze and not copied yet
    }
    if (seq == 0) ++s.counters.timeouts;
  }
  if (seq == 0) {
    // Rounds up to whole milliseconds, so 1 us sleeps 1 ms and 1500 us sleeps 2 ms. The sleep is
    // capped at 60 seconds, and unfreezing during it does not end it early.
    const long ms = timeoutUs <= 0 ? 0 : (timeoutUs + 999) / 1000;
    QOZSleep(static_cast<uint32_t>(std::min<long>(ms, 60000)));
    return kTimedOut;
  }
  uint8_t* p = buffer;
  for (int y = 0; y < m_height; ++y) {
    for (int x = 0; x < m_width; ++x, p += 3) display_testing::SyntheticPixel(x, y, m_width, m_height, seq, p);
  }
  m_lastPicture = seq;
  // The first guard ended with its block; the mutex is not recursive, so it could not be taken
  // again while still held.
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counters.copies;
  return 0;
}

int prepareVirtualDisplay(const DisplayState& state, const sp<IGraphicBufferProducer>& producer,
                          sp<IBinder>* virtualDisplay, int width, int height) {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  if (int code = TakeFailure(s, display_testing::Call::kPrepareVirtualDisplay)) return code;
  // A default DisplayState has layerStack -1, so a state that getDisplayState never filled is
  // refused here.
  if (!producer || !virtualDisplay || state.layerStack < 0 || width <= 0 || height <= 0) return -22;
  *virtualDisplay = new IBinder(true);
  ++s.counters.virtualDisplays;
  // destroyDisplay lowers the live count but not this running total.
  ++s.counters.virtualCreated;
  return 0;
}

int setDisplayRotation(const sp<IBinder>& displayToken, const sp<IBinder>& virtualDisplay,
                       int width, int height) {
  Screen& s = TheScreen();
  std::lock_guard<std::mutex> guard(s.lock);
  // The display token is only checked for null, and the size only for being positive; neither is
  // stored.
  if (!displayToken || !virtualDisplay || !virtualDisplay->isVirtual() || width <= 0 || height <= 0) {
    return -22;
  }
  ++s.counters.rotationUpdates;
  return 0;
}

}  // namespace android
