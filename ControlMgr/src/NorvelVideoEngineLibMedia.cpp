// The engine object's media, display, camera and capture methods: each
// checks its channel and the control manager, forwards to one operation of
// the control manager and passes its result on.
#include <cstring>

#include "ControlManager.h"
#include "NorvelVideoEngineLib.h"
#include "NorvelVideoEngineLibChecks.h"
#include "qoz/QozLog.h"

namespace {

const char kStillImagePrefix[] = "file://";
// sizeof counts the terminating zero, so 8 - 1 gives the 7 characters that are compared and
// skipped.
constexpr size_t kStillImagePrefixLength = sizeof(kStillImagePrefix) - 1;

// A still-image path may come as a file URI; the control manager takes the
// path alone. Only a prefix at the very start is removed.
const char* StripFileScheme(const char* path) {
    // The null test must come first, because strncmp may not be given a null pointer. A path
    // shorter than the prefix fails the comparison at its terminator.
    if (path != nullptr && std::strncmp(path, kStillImagePrefix, kStillImagePrefixLength) == 0) {
        return path + kStillImagePrefixLength;
    }
    return path;
}

}  // namespace

// The methods that return nothing or a pointer log "control null" instead.
#define MEDIA_MANAGER_OR(value)                      \
    do {                                             \
        if (m_pControlManager == nullptr) {          \
            VE_LOG(1, "control null");               \
            return value;                            \
        }                                            \
    } while (0)

// fps, width and height are expected to be zero or more. They are cast to unsigned without a range
// check here, and a 32-bit -1 would arrive as 4294967295.
int NorvelVideoEngineLib::KMR_SetInputSource(_KMR_INPUT_SRC source, char* name, int fps, int width, int height) {
    VE_LOG(1, "Entry source(%d) fps(%d) %dx%d", static_cast<int>(source), fps, width, height);
    KMR_CHECK_MANAGER_OR_RETURN();
    return m_pControlManager->SetInputSource(source, name, static_cast<unsigned int>(fps),
                                             static_cast<unsigned int>(width), static_cast<unsigned int>(height));
}

// Starts the source through StartInputSource. A nonzero result is logged here and still returned,
// so the caller decides how to go on.
int NorvelVideoEngineLib::KMR_StartPreview(_KMR_INPUT_SRC source) {
    VE_LOG(1, "Entry source(%d)", static_cast<int>(source));
    KMR_CHECK_MANAGER_OR_RETURN();
    const int result = m_pControlManager->StartInputSource(source);
    if (result != 0) {
        VE_LOG(1, "StartInputSource() is failed.  Input(Camera, raw data, endcoded data) data can't be get. ");
    }
    return result;
}

// The counterpart of KMR_StartPreview for the same source value. A failed stop is logged and its
// code reaches the caller unchanged.
int NorvelVideoEngineLib::KMR_StopPreview(_KMR_INPUT_SRC source) {
    VE_LOG(1, "Entry source(%d)", static_cast<int>(source));
    KMR_CHECK_MANAGER_OR_RETURN();
    const int result = m_pControlManager->StopInputSource(source);
    if (result != 0) VE_LOG(1, "[F#]StopInputSource() error");
    return result;
}

int NorvelVideoEngineLib::KMR_SwitchCamera() {
    VE_LOG(1, "Entry");
    KMR_CHECK_MANAGER_OR_RETURN();
    return m_pControlManager->SwitchCamera();
}

// Unlike KMR_SetInputSource, this passes the rate and size on as signed values, so a negative
// figure reaches the control manager as it is.
int NorvelVideoEngineLib::KMR_RestartCamera(int fps, int width, int height, char* deviceName) {
    VE_LOG(1, "Entry fps(%d) %dx%d", fps, width, height);
    KMR_CHECK_MANAGER_OR_RETURN();
    return m_pControlManager->RestartCamera(fps, width, height, deviceName);
}

int NorvelVideoEngineLib::KMR_SetLocalWindowHandle(void* window, int colour) {
    VE_LOG(1, "Entry window(%p)", window);
    KMR_CHECK_MANAGER_OR_RETURN();
    return m_pControlManager->SetLocalWinHandle(window, colour);
}

// The channel check stands before the forwarding call because the channel is handed on as given,
// with no further test in this method.
int NorvelVideoEngineLib::KMR_SetRemoteWindowHandle(int channel, void* window, int colour) {
    VE_LOG(1, "Entry channel(%d) window(%p)", channel, window);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    return m_pControlManager->SetRemoteWinHandle(channel, window, colour);
}

int NorvelVideoEngineLib::KMR_SetRemoteDisplayPosition(int channel, unsigned int x, unsigned int y,
                                                       unsigned int width, unsigned int height) {
    VE_LOG(1, "Entry channel(%d) %u %u %u %u", channel, x, y, width, height);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    return m_pControlManager->SetRemoteDisplayPosition(channel, x, y, width, height);
}

// rotation is an unsigned char and is promoted to int for the log, so it prints as a number and
// not as a character.
int NorvelVideoEngineLib::KMR_SetDeviceOrientation(unsigned char rotation, bool front) {
    VE_LOG(1, "Entry rotation(%d) front(%d)", rotation, front ? 1 : 0);
    KMR_CHECK_MANAGER_OR_RETURN();
    return m_pControlManager->SetDeviceOrientInfo(rotation, front);
}

// The callback is handed on without a test here. The exit line logs the result for success and
// failure alike, which pairs with the entry line when a log is read.
int NorvelVideoEngineLib::KMR_EnableRecording(int channel, RecordingDataCallback callback, bool local) {
    VE_LOG(1, "Entry channel(%d) local(%d)", channel, local ? 1 : 0);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    const int result = m_pControlManager->EnableRecording(channel, callback, local);
    VE_LOG(1, "%d Exit", result);
    return result;
}

int NorvelVideoEngineLib::KMR_DisableRecording(int channel) {
    VE_LOG(1, "Entry channel(%d)", channel);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    const int result = m_pControlManager->DisableRecording(channel);
    VE_LOG(1, "%d Exit", result);
    return result;
}

// With no return value there is no way to report a missing control manager, so the test is written
// out here: it logs and leaves, and the setting is not kept for later.
void NorvelVideoEngineLib::KMR_SetAllowFRC(bool allow) {
    VE_LOG(1, "Entry allow(%d)", allow ? 1 : 0);
    if (m_pControlManager == nullptr) {
        VE_LOG(1, "[F#]Control manager is NULL");
        return;
    }
    m_pControlManager->SetAllowFRC(allow);
}

// Once the channel and manager checks have passed, the caller gets 0 in every case. A nonzero
// result therefore tells of a failed check and not of the switch itself.
int NorvelVideoEngineLib::KMR_DisablePeerDimension(int channel, bool off) {
    VE_LOG(1, "Entry channel(%d) off(%d)", channel, off ? 1 : 0);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    // The session stop goes on whatever the switch did, so its result is
    // not passed on.
    m_pControlManager->DisablePeerDimension(channel, off);
    return 0;
}

// Both output pointers must be valid: they are read back for the log when the call succeeds. The
// checks are written out here, with an invalid channel reported ahead of a missing control
// manager, so a bad channel gives KMR_ERR_INVALID_CHANNEL even when there is no manager.
int NorvelVideoEngineLib::KMR_GetLastFrameTime(int channel, unsigned int* rtpTimestamp, unsigned long* playTime) {
    VE_LOG(1, "Entry channel(%d)", channel);
    if (!KMR_IsValidChannel(channel)) {
        VE_LOG(1, "[F#](%d) ", channel);
        return KMR_ERR_INVALID_CHANNEL;
    }
    if (m_pControlManager == nullptr) {
        VE_LOG(1, "[F#]Exit with error");
        return KMR_FAIL;
    }
    const int result = m_pControlManager->GetLastPlayedTime(channel, rtpTimestamp, playTime);
    // The outputs are read on success alone, since after a failure they may not have been filled
    // in.
    if (result == 0) {
        VE_LOG(1, "Exit rtpTimestamp = %u, ntpTimestamp = %llu", *rtpTimestamp,
               static_cast<unsigned long long>(*playTime));
    }
    return result;
}

// The exit line logs the requested delay whatever the result was, so it is no proof that the delay
// was taken.
int NorvelVideoEngineLib::KMR_SetFrameDelayTime(int channel, int delay) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    const int result = m_pControlManager->SetFrameDelayTime(channel, delay);
    VE_LOG(1, "Exit, set delayTime = %d", delay);
    return result;
}

// The null test protects the %s of the log. The path itself goes on as it came, without the prefix
// removal that KMR_SendStillImage does.
int NorvelVideoEngineLib::KMR_PreviewCaptureImage(const char* path) {
    VE_LOG(1, "Entry file=%s", path != nullptr ? path : "(null)");
    KMR_CHECK_MANAGER_OR_RETURN();
    return m_pControlManager->PreviewCapture(path);
}

int NorvelVideoEngineLib::KMR_RemoteCaptureImage(int channel, const char* path) {
    VE_LOG(1, "Entry %d file=%s", channel, path != nullptr ? path : "(null)");
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    return m_pControlManager->RemoteCapture(channel, path);
}

// Takes a plain path or a file URI and hands on the plain path.
int NorvelVideoEngineLib::KMR_SendStillImage(const char* path) {
    VE_LOG(1, "Entry file=%s", path != nullptr ? path : "(null)");
    KMR_CHECK_MANAGER_OR_RETURN();
    // This test follows the manager check, so the result for a missing manager takes precedence
    // over the one for a null path.
    if (path == nullptr) return KMR_FAIL;
    return m_pControlManager->SendStillImage(StripFileScheme(path));
}

int NorvelVideoEngineLib::KMR_StopSendStillImage() {
    VE_LOG(1, "Entry");
    KMR_CHECK_MANAGER_OR_RETURN();
    return m_pControlManager->StopSendStillImage();
}

int NorvelVideoEngineLib::KMR_StartScreenSharing() {
    VE_LOG(1, "Entry");
    KMR_CHECK_MANAGER_OR_RETURN();
    return m_pControlManager->StartScreenShare();
}

int NorvelVideoEngineLib::KMR_StopScreenSharing() {
    VE_LOG(1, "Entry");
    KMR_CHECK_MANAGER_OR_RETURN();
    return m_pControlManager->StopScreenShare();
}

int NorvelVideoEngineLib::KMR_SetCameraEffect(int effect) {
    VE_LOG(1, "Entry effect(%d)", effect);
    KMR_CHECK_MANAGER_OR_RETURN();
    return m_pControlManager->SetCameraEffect(effect);
}

// The four outputs are written together or not at all: a single null pointer ends the call before
// anything is stored.
void NorvelVideoEngineLib::KMR_GetCameraInfo(int* width, int* height, int* fps, int* cameraId) {
    VE_LOG(3, "Entry");
    if (width == nullptr || height == nullptr || fps == nullptr || cameraId == nullptr) return;
    // Without a control manager the caller still gets defined values: zero size and rate, and
    // camera -1, which cannot be mistaken for an index that starts at 0.
    if (m_pControlManager == nullptr) {
        VE_LOG(1, "control null");
        *width = 0;
        *height = 0;
        *fps = 0;
        *cameraId = -1;
        return;
    }
    m_pControlManager->GetCameraInfo(width, height, fps, cameraId);
}

void* NorvelVideoEngineLib::KMR_StartEmojiEffect(void* surface) {
    VE_LOG(3, "Entry surface(%p)", surface);
    // The macro returns its argument, so here a missing control manager gives the caller a null
    // pointer.
    MEDIA_MANAGER_OR(nullptr);
    return m_pControlManager->StartEmojiEffect(surface);
}

void NorvelVideoEngineLib::KMR_StopEmojiEffect() {
    VE_LOG(3, "Entry");
    // The empty argument leaves a bare return statement, which is what a void method needs.
    MEDIA_MANAGER_OR();
    m_pControlManager->StopEmojiEffect();
}

// The size, rate and camera id are forwarded unchecked. A null result can mean a missing control
// manager, which the log then shows as "control null".
void* NorvelVideoEngineLib::KMR_GetImageReader(int width, int height, int fps, int cameraId) {
    VE_LOG(3, "Entry %dx%d fps(%d) id(%d)", width, height, fps, cameraId);
    MEDIA_MANAGER_OR(nullptr);
    return m_pControlManager->GetImageReader(width, height, fps, cameraId);
}

void NorvelVideoEngineLib::KMR_ReleaseImageReader() {
    VE_LOG(3, "Entry");
    MEDIA_MANAGER_OR();
    m_pControlManager->ReleaseImageReader();
}

void* NorvelVideoEngineLib::KMR_GetFilterSurface() {
    VE_LOG(3, "Entry");
    MEDIA_MANAGER_OR(nullptr);
    return m_pControlManager->GetFilterSurface();
}

void NorvelVideoEngineLib::KMR_ReleaseFilterSurface() {
    VE_LOG(3, "Entry");
    MEDIA_MANAGER_OR();
    m_pControlManager->ReleaseFilterSurface();
}
