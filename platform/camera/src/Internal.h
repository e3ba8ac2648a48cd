// Shared inside the camera stand-in only.
#ifndef CAMERA_INTERNAL_H
#define CAMERA_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camera/ACamera.h"
#include "camera/AImageReader.h"
#include "camera/CameraTesting.h"

namespace ndkcam {

using camera_testing::Op;

// Counts the call and answers the injected status, 0 when none.
int Fault(Op op);
// Appends a call name to the test-visible call log.
void LogCall(const char* name);

enum LiveKind { kManagers, kIdLists, kMetadata, kDevices, kSessions, kOutputs, kContainers, kRequests,
                kTargets, kReaders, kImages, kLiveKinds };
void LiveAdd(LiveKind kind, int delta);

// One picture as a reader hands it out.
struct ImageData {
  int32_t format = 0;
  int32_t width = 0;
  int32_t height = 0;
  struct Plane {
    uint8_t* data = nullptr;
    int length = 0;
    int32_t rowStride = 0;
    int32_t pixelStride = 0;
  };
  std::vector<Plane> planes;
  std::vector<std::vector<uint8_t>> blocks;  // each allocation of its own, exact size
  // A picture handed out without a copy: the planes point into it.
  std::shared_ptr<const ImageData> shared;
};
// A picture that shares the planes of original, which it keeps alive.
std::unique_ptr<ImageData> ShareImage(const std::shared_ptr<const ImageData>& original);
std::unique_ptr<ImageData> MakeYuvImage(int width, int height, const uint8_t* nv12);
std::unique_ptr<ImageData> MakeRgbaImage(int width, int height, int rowStride, const uint8_t* rgba);

// Queues a picture into the reader of window. `make` builds it at the reader's
// size and is called only when the reader exists and has the format.
media_status_t QueueToWindow(ANativeWindow* window, int32_t format,
                             const std::function<std::unique_ptr<ImageData>(int w, int h)>& make);

// The synthetic camera picture (NV12) and its effects.
void RenderPicture(uint8_t* nv12, int width, int height, uint32_t frame, int cameraIndex, int effectMode);

// Device and session callbacks run in order on one thread of the service.
// Each is tagged with the serial of the device it belongs to; a clean-up
// (freeing a handle after the callbacks that carry it) is never dropped.
void PostCallback(uint64_t device, std::function<void()> callback, bool cleanup = false);
// Returns when no callback of the device is queued or running. On the
// callback thread itself, the device's queued callbacks are dropped instead
// (its clean-ups stay queued).
void DrainCallbacks(uint64_t device);

// The camera table, kept by the service.
struct DeviceState;
struct CameraInfo {
  camera_testing::CameraConfig config;
  int index = 0;  // place in the id list when the camera was added
};
bool FindCamera(const char* id, CameraInfo* info);
std::vector<std::string> CameraIds();
// Marks the camera open by device; false when it is unknown or open already.
bool ClaimCamera(const std::string& id, const std::shared_ptr<DeviceState>& device);
void ReleaseCamera(const std::string& id, const DeviceState* device);
std::shared_ptr<DeviceState> OpenDevice(const std::string& id);
uint32_t OpenDelay();
bool SessionClosedWithheld();
void RecordFrame(const std::string& id, uint32_t frame);
void RecordRequest(const std::string& id, const camera_testing::RequestSettings& settings);
void CountDropped();
int PredrawnPictures();
// Ends the device's stream and tells its callbacks it is gone (error 0:
// disconnected, else the device error).
void FailDevice(const std::shared_ptr<DeviceState>& device, int error);

}  // namespace ndkcam

#endif  // CAMERA_INTERNAL_H
