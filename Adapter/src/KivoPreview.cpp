// The camera preview and camera control, and the camera-hold record that
// tells the event road which session holds the camera.
#include <cstring>

#include "KivoAdapter.h"
#include "NorvelVideoEngineLib.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

// Drives the engine's camera and keeps a record of what it was told: the hold (session, camera id,
// frame rate, size), the rotation, the effect and a default size. StartPreview writes the hold,
// SwitchCamera and StopPreview change its camera id, and RestartCamera compares new values with it
// to skip needless restarts. RestartCamera also leaves the default that a later StartPreview
// without codec info can use. mCameraMutex keeps sizes and rates that belong together consistent
// and is not held during engine calls here.
constexpr int kDeviceNameSize = 256;

// The engine's device name of a camera id, zero-filled; false for another id.
bool DeviceName(int cameraId, char (&name)[kDeviceNameSize]) {
    memset(name, 0, sizeof(name));
    if (cameraId == KIVO_CAMERA_BACK) {
        strcpy(name, "cam_back");
        return true;
    }
    if (cameraId == KIVO_CAMERA_FRONT) {
        strcpy(name, "cam_front");
        return true;
    }
    return false;
}

}  // namespace

// Loaded once, so the logged id and the returned one are the same even if SetRotation runs beside
// it.
int KivoConcreteAdapter::getRotationId() {
    const int rotationId = mRotationId.load();
    VE_LOG(1, "[Kivo] RotationId(%d)", rotationId);
    return rotationId;
}

// Frame rate and size come from the session's send codec info if there is any, else from the
// resolution hint, the operator mode, the scaler or the stored default, in that order. The engine
// then gets the source, the orientation and the start, and a refusal at any of these returns -1.
int KivoConcreteAdapter::StartPreview(int sessionId, int cameraId) {
    const int mode = mOpCode.load();
    VE_LOG_HOOK("[Kivo] Begin: sessionId=%d, cameraId=%d, mOpCode=%d", sessionId, cameraId, mode);
    // From here on the camera is the engine's own, so RestartCamera no longer takes its
    // image-reader path.
    mImageReaderActive.store(false);
    char name[kDeviceNameSize];
    if (!DeviceName(cameraId, name)) {
        VE_LOG_HOOK("[F#] CABF : Wrong cameraId(=%d)!!", cameraId);
        return -1;
    }
    // These values stand when none of the cases below applies.
    int fps = 15, width = 240, height = 320;
    std::shared_ptr<SessionInfo> session = FindSession(sessionId);
    if (session && session->mSendCodecInfo) {
        VE_LOG(1, "[Kivo] Get fps/w/h from CodecInfo (sessionId=%d)", sessionId);
        fps = session->mSendCodecInfo->fps;
        width = session->mSendCodecInfo->imgWidth;
        height = session->mSendCodecInfo->imgHeight;
        // Only the size is doubled; the frame rate stays that of the codec info. Other sizes pass
        // unchanged.
        if (width == 240 && height == 320 && IsAIScalerForQvgaEnabled()) {
            width = 480;
            height = 640;
        }
    } else {
        VE_LOG(1, "[Kivo] Set fps/w/h to default value (sessionId=%d)", sessionId);
        int hintWidth, hintHeight, defaultWidth, defaultHeight, defaultFps;
        {
            // Copied under one lock, so width, height and rate of the default come from the same
            // restart.
            std::lock_guard<std::mutex> guard(mCameraMutex);
            hintWidth = mPreviewWidth, hintHeight = mPreviewHeight;
            defaultWidth = mDefaultCameraWidth, defaultHeight = mDefaultCameraHeight, defaultFps = mDefaultCameraFps;
        }
        // Only exactly 176 x 144 counts as a hint; any other stored size is ignored here. It goes
        // before the mode: in mode 16 the preview is still 15 fps at 176 x 144, not 30 fps at 480
        // x 640.
        if (hintWidth == 176 && hintHeight == 144) {
            fps = 15, width = 176, height = 144;
            mEngine->KMR_SetCVOGranularity(-1, 0, 0);
            if (!session) setOperatorMode(4);
        } else if (KivoModeIn(mode, {4, 5, 6})) {
            fps = 15, width = 480, height = 640;
        } else if (KivoModeIn(mode, {9, 16, 17, 262})) {
            // Tested before the scaler, which would give the same size but only 15 fps.
            fps = 30, width = 480, height = 640;
        } else if (IsAIScalerForQvgaEnabled()) {
            // All three are zero-checked, as the default may not have been set yet; RestartCamera
            // fills it.
            fps = 15, width = 480, height = 640;
        } else if (defaultWidth != 0 && defaultHeight != 0 && defaultFps != 0) {
            fps = defaultFps, width = defaultWidth, height = defaultHeight;
        }
    }
    if (mEngine->KMR_SetInputSource(KMR_INPUT_SRC_CAMERA, name, fps, width, height) != 0) {
        VE_LOG(1, "[E#] CABF : KMR_SetInputSource() Failed");
        return -1;
    }
    bool restart = false;
    if (HoldInfo* hold = Hold()) {
        VE_LOG(1, "[Kivo] Hold CameraInfo... set hold info");
        // Must be read before StoreHold below puts the new camera id in its place, or a change of
        // camera could not be noticed. With no camera held, or the same one, the plain start is
        // used.
        const int held = hold->cameraId.load();
        if (held != KIVO_CAMERA_NONE && held != cameraId) {
            VE_LOG(1, "[Kivo] Camera id is changed and camera restart");
            restart = true;
        }
    }
    StoreHold(sessionId, cameraId, fps, width, height);
    VE_LOG(1, "[Kivo] Hold CameraInfo... will be stored afterwards.");
    if (mEngine->KMR_SetDeviceOrientation(static_cast<unsigned char>(getRotationId()),
                                          cameraId == KIVO_CAMERA_FRONT) != 0) {
        VE_LOG(1, "[E#] CABF : KMR_SetDeviceOrientation() Failed");
        return -1;
    }
    if (restart) {
        // The running camera keeps its device through a restart; the other
        // facing comes only with a switch (two cameras: the other one is the
        // one asked for).
        if (mEngine->KMR_SwitchCamera() != 0 || mEngine->KMR_RestartCamera(fps, width, height, name) != 0) {
            VE_LOG(1, "[E#] CABF : KMR_RestartCamera() Failed");
            return -1;
        }
    } else if (mEngine->KMR_StartPreview(KMR_INPUT_SRC_CAMERA) != 0) {
        VE_LOG(1, "[E#] CABF : KMR_StartPreview() Failed");
        return -1;
    }
    VE_LOG(1, "[E#] CABS : cameraId=%d", cameraId);
    return 0;
}

// If the engine refuses, nothing is cleared and the record still shows the camera as held.
int KivoConcreteAdapter::StopPreview() {
    VE_LOG(1, "[Kivo] Begin");
    if (mEngine->KMR_StopPreview(KMR_INPUT_SRC_CAMERA) != 0) {
        VE_LOG(1, "[E#] CAEF : KMR_StopPreview() Failed!! -> Exit");
        return -1;
    }
    // With no camera held, RestartCamera does nothing and the next StartPreview takes the plain
    // start, whichever camera it asks for.
    if (HoldInfo* hold = Hold()) hold->cameraId.store(KIVO_CAMERA_NONE);
    SetCameraEffect(0);
    {
        // The hint serves one preview only. The default size and rate are kept.
        std::lock_guard<std::mutex> guard(mCameraMutex);
        mPreviewWidth = 0;
        mPreviewHeight = 0;
    }
    VE_LOG(1, "[E#] CAES : End");
    return 0;
}

// The engine switches first, so a refusal leaves the record on the old camera.
int KivoConcreteAdapter::SwitchCamera() {
    VE_LOG(1, "[Kivo] Begin");
    if (mEngine->KMR_SwitchCamera() != 0) {
        VE_LOG(1, "[E#] CASF : KMR_SwitchCamera() Failed");
        return -1;
    }
    HoldInfo* hold = Hold();
    if (!hold) {
        VE_LOG_HOOK("[F#][Kivo] Hold info is NULL");
    } else {
        const bool wasFront = hold->cameraId.load() == KIVO_CAMERA_FRONT;
        // The orientation needs the facing after the switch, hence the negation: going from front
        // to back passes false. The record is updated to match right after.
        mEngine->KMR_SetDeviceOrientation(static_cast<unsigned char>(getRotationId()), !wasFront);
        hold->cameraId.store(wasFront ? KIVO_CAMERA_BACK : KIVO_CAMERA_FRONT);
    }
    VE_LOG(1, "[E#] CASS");
    return 0;
}

int KivoConcreteAdapter::SetRotation(int rotationId) {
    VE_LOG(1, "[Kivo] Begin: rotationId=%d", rotationId);
    // Every later orientation call (session starts included) passes the
    // stored id on; one the engine refuses must not be kept.
    if (rotationId < 0 || rotationId > 3) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetDeviceOrientation() Failed!! -> Exit");
        return -1;
    }
    // Stored first, because the engine call reads the id back through getRotationId.
    mRotationId = rotationId;
    if (mEngine->KMR_SetDeviceOrientation(static_cast<unsigned char>(getRotationId()), HeldFront()) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetDeviceOrientation() Failed!! -> Exit");
        return -1;
    }
    return 0;
}

// Reaches no engine call. StartPreview reads the pair, and only when the session has no send codec
// info.
int KivoConcreteAdapter::SetPreviewResolution(int width, int height) {
    VE_LOG(1, "[Kivo] Begin: width: %d height %d", width, height);
    {
        std::lock_guard<std::mutex> guard(mCameraMutex);
        mPreviewWidth = width;
        mPreviewHeight = height;
    }
    VE_LOG(1, "[Kivo] End");
    return 0;
}

int KivoConcreteAdapter::SetCameraEffect(int effect) {
    VE_LOG(1, "[Kivo] effect :%d", effect);
    mEngine->KMR_SetCameraEffect(effect);
    // Kept so that RestartCamera can apply the effect again after setting a new input source.
    mCameraEffect.store(effect);
    VE_LOG(1, "[Kivo] end");
    return 0;
}

// Returns 0 also when there is nothing to restart: no hold, no held camera or unchanged values.
int KivoConcreteAdapter::RestartCamera(int width, int height, int fps) {
    // Done before the comparison with the hold, where StartPreview stored the enlarged size. A
    // request for 240 x 320 at the same rate thus matches a camera running at 480 x 640 and
    // restarts nothing.
    if (width == 240 && height == 320 && IsAIScalerForQvgaEnabled()) {
        VE_LOG(4, "AI Scaler for QVGA enabled");
        width = 480;
        height = 640;
    }
    char name[kDeviceNameSize];
    if (mImageReaderActive.load()) {
        VE_LOG(1, "[E#] Skip for SDK Camera");
        // While the image reader is active the camera is left alone, except that an enabled still
        // image restarts the front device. Hold and default stay untouched.
        if (mStillImageEnabled.load()) {
            DeviceName(KIVO_CAMERA_FRONT, name);
            mEngine->KMR_RestartCamera(fps, width, height, name);
        }
        return 0;
    }
    VE_LOG(1, "%d %d %d", width, height, fps);
    HoldInfo* hold = Hold();
    if (!hold) return 0;
    int held;
    {
        // The id is copied out and the lock released before the engine is called.
        std::lock_guard<std::mutex> guard(mCameraMutex);
        held = hold->cameraId.load();
        if (held == KIVO_CAMERA_NONE) return 0;
        if (hold->fps.load() == fps && hold->width.load() == width && hold->height.load() == height) return 0;
    }
    if (!DeviceName(held, name)) VE_LOG_HOOK("[F#][Kivo] Wrong cameraId(=%d)!!", held);
    if (mEngine->KMR_RestartCamera(fps, width, height, name) != 0) {
        // The camera is not running (or a still image replaces it): the next
        // camera start takes the new values.
        if (mEngine->KMR_SetInputSource(KMR_INPUT_SRC_CAMERA, name, fps, width, height) != 0) return -1;
        // Applied again together with the new input source, from the value SetCameraEffect stored.
        mEngine->KMR_SetCameraEffect(mCameraEffect.load());
    }
    if (mEngine->KMR_SetDeviceOrientation(static_cast<unsigned char>(getRotationId()), HeldFront()) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetDeviceOrientation() Failed!! -> Exit");
        return -1;
    }
    // Another session's restart may run beside this one: the record and the
    // default change as wholes, never field by field.
    const bool portrait = height * 3 == width * 4;
    {
        std::lock_guard<std::mutex> guard(mCameraMutex);
        if (portrait) {
            mDefaultCameraWidth = width;
            mDefaultCameraHeight = height;
            mDefaultCameraFps = fps;
        }
        // Written only after the engine took the values. Had they been stored earlier, a failed
        // restart would look done and the same request would be skipped next time.
        hold->fps.store(fps);
        hold->width.store(width);
        hold->height.store(height);
    }
    if (portrait) VE_LOG(1, "Set Default : %d %d %d.\n", width, height, fps);
    return 0;
}
