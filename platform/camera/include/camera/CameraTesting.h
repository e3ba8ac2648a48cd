// Test controls of the synthetic camera service and image readers.
//
// Cameras: the service starts with two cameras, "0" (back, sensor at 90
// degrees) and "1" (front, sensor at 270 degrees). Tests add, remove and
// reset cameras, disconnect or fail an open device, make any call fail,
// delay an open, and withhold a session's onClosed.
//
// Picture: each camera draws, for frame n of an open device (n counts from 0
// at the device's opening), a moving luma gradient below a band of 20 cells
// across the top eighth of the picture: cells 0..15 carry n (16 bits, most
// significant first), cells 16..19 the camera's index (its place in the id
// list when it was added), each cell 235 for a one and 16 for a zero. Chroma
// is a smooth field. The effect mode of the request then applies: mono sets
// chroma to 128, negative inverts every byte, sepia sets U 108 and V 148.
// ReadFrameCounter reads the band back (the middle of each cell), also from a
// decoded picture.
//
// Pacing: frame k (k >= 1) of a repeating request is due k x 1000 / fps ms
// after the request started, on the platform clock; with the virtual clock
// on, advancing it by one second yields exactly fps frames.
#ifndef CAMERA_CAMERATESTING_H
#define CAMERA_CAMERATESTING_H

#include <stdint.h>

#include <string>
#include <vector>

#include "camera/ACamera.h"
#include "camera/AImageReader.h"

namespace camera_testing {

struct CameraConfig {
  std::string id;
  int facing = ACAMERA_LENS_FACING_BACK;  // -1: no facing entry
  int orientation = 90;                   // -1: no orientation entry
  bool characteristicsFail = false;
};

// Back to the two default cameras; clears every fault, delay and count, the
// call log and the YUV layout. Devices still open are disconnected.
void Reset();
// Removes every camera (open devices are disconnected).
void ClearCameras();
// Appends a camera to the id list; false when the id is empty or taken.
bool AddCamera(const CameraConfig& config);
// Removes a camera; an open device of it is disconnected. False when unknown.
bool RemoveCamera(const std::string& id);

// Calls that can be made to fail.
enum class Op {
  kManagerCreate,  // ACameraManager_create returns null
  kGetIdList,
  kGetCharacteristics,
  kOpenCamera,
  kCreateRequest,
  kCreateSession,
  kOutputCreate,
  kContainerCreate,
  kContainerAdd,
  kTargetCreate,
  kAddTarget,
  kSetFpsRange,   // setEntry_i32 of ACAMERA_CONTROL_AE_TARGET_FPS_RANGE
  kSetEffectMode, // setEntry_u8 of ACAMERA_CONTROL_EFFECT_MODE
  kSetAfMode,     // setEntry_u8 of ACAMERA_CONTROL_AF_MODE
  kSetRepeating,
  kReaderNew,
  kReaderGetWindow,
  kReaderSetListener,
  kAcquireImage,
};
// The next `times` calls of op (-1: every call until cleared) return status
// (ACAMERA_ERROR_UNKNOWN or AMEDIA_ERROR_UNKNOWN when status is 0).
void FailCall(Op op, int status = 0, int times = 1);
void ClearFailures();
// Number of calls of op since Reset, failed ones included.
int CallCount(Op op);

// ACameraManager_openCamera sleeps ms (platform clock) before it answers,
// counted from the start of the call; the delay in force when the call
// begins (before it shows in the call log) applies.
void SetOpenDelay(uint32_t ms);
// While set, closing a session sends no onClosed.
void WithholdSessionClosed(bool withhold);

// Device faults on the open device of a camera; false when none is open.
bool Disconnect(const std::string& id);
bool RaiseDeviceError(const std::string& id, int error);
bool IsOpen(const std::string& id);

// Settings of the repeating request running on a camera now, or of the last
// one it ran.
struct RequestSettings {
  bool running = false;
  int fpsMin = 0, fpsMax = 0;  // 0: no range set
  int effectMode = -1;         // -1: not set
  int afMode = -1;
  int targets = 0;
};
RequestSettings LastRequest(const std::string& id);
// Frames the camera has drawn since its device was opened.
int FramesProduced(const std::string& id);
// The platform tick at which the camera drew frame (counted from 0 at the
// device's opening); false unless it is one of the camera's last 256.
bool FrameDrawTick(const std::string& id, uint32_t frame, uint64_t* tick);
// Frames dropped because a target's reader was gone, full or not YUV.
int FramesDropped();

// Ordered names of the calls made since Reset (e.g. "ACaptureRequest_free").
std::vector<std::string> CallLog();
void ClearCallLog();

// Live objects of each kind handed out and not yet freed.
struct LiveObjects {
  int managers = 0, idLists = 0, metadata = 0, devices = 0, sessions = 0;
  int outputs = 0, containers = 0, requests = 0, targets = 0;
  int readers = 0, images = 0;
  int total() const {
    return managers + idLists + metadata + devices + sessions + outputs + containers + requests + targets +
           readers + images;
  }
};
LiveObjects Live();

// Layout of the YUV_420_888 pictures that readers hand out from now on.
enum class YuvLayout {
  kNv21,          // V first, U = V + 1, chroma right behind the luma
  kNv12,          // U first, V = U + 1, chroma right behind the luma
  kNv21Separate,  // as kNv21 with the chroma in a block of its own
  kNv12Separate,
  kI420,          // three planes of their own, pixel stride 1
};
// rowPadding extra bytes at the end of every row (luma and chroma).
void SetYuvLayout(YuvLayout layout, int rowPadding = 0);

// Pictures drawn once beforehand (for benchmarks of what lies behind the
// camera): with count above 0, each stream hands out a cycle of count
// pictures, frame n showing picture n % count (its band carries n % count),
// each drawn once per stream at the reader's size in the layout and effect
// in force when it is first needed, and handed out without a copy. 0, the
// default, draws every frame afresh. Applies to streams started afterwards.
void SetPredrawnPictures(int count);

// The synthetic picture of a camera as NV12 (width x height x 3/2 bytes).
std::vector<uint8_t> ReferencePicture(int width, int height, uint32_t frame, int cameraIndex,
                                      int effectMode = ACAMERA_CONTROL_EFFECT_MODE_OFF);
// Reads the band of a luma plane: false when a cell is neither clearly dark
// nor clearly bright.
bool ReadFrameCounter(const uint8_t* luma, int width, int height, int stride, uint32_t* frame,
                      int* cameraIndex = nullptr);

// An application drawing into a reader's window. The YUV picture is given as
// NV12 and handed out in the current layout. AMEDIA_ERROR_INVALID_OBJECT for
// a window of no live reader, AMEDIA_ERROR_INVALID_PARAMETER for a format or
// size the reader does not take.
media_status_t QueueNv12(ANativeWindow* window, int width, int height, const uint8_t* nv12);
media_status_t QueueRgba(ANativeWindow* window, int width, int height, int rowStride, const uint8_t* rgba);

// Size and format of a window's reader; false for a window of no live reader.
bool WindowInfo(ANativeWindow* window, int* width, int* height, int* format);

}  // namespace camera_testing

#endif  // CAMERA_CAMERATESTING_H
