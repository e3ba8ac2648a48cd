// Recording, the client's callbacks, per-session queries and settings, the
// general events with the two resets, and the camera's application surfaces.
#include "KivoAdapter.h"
#include "NorvelVideoEngineLib.h"
#include "qoz/QozLog.h"

namespace {

// SendGeneralEvent compares its type argument with these numbers, so renumbering one would send
// the client's events to a different branch. A number that is not listed is logged and otherwise
// ignored.
enum {
    GENERAL_RESET_IMS = 0,
    GENERAL_RESET_IMS_ALT = 1,
    GENERAL_ALLOW_FRC = 10,
    GENERAL_CAMERA_SESSION = 11,
    GENERAL_SCREEN_SHARE = 100,
    GENERAL_RESET_PTT = 1000,
};

}  // namespace

// The order is lookup, channel check, engine call and only then the handler. A start that is
// refused or fails therefore leaves the handler that was installed before, whereas StopRecording
// removes the handler first.
int KivoConcreteAdapter::StartRecording(int sessionId, int direction, KivoRecordingHandler handler) {
    VE_LOG(1, "[Kivo] Start Recording: sessionId=%d, direction=%d", sessionId, direction);
    // These two directions are turned away before the session lookup, because one call records one
    // side only: what is sent or what is received.
    if (direction == KMR_STATUS_NSENDRECV || direction == KMR_STATUS_SENDRECV) {
        VE_LOG(1, "[Kivo] Direction is not supported");
        return -1;
    }
    std::shared_ptr<SessionInfo> session = FindSession(sessionId);
    if (!session) {
        VE_LOG(1, "[Kivo] Cannot Get SessionInfo!! (sessionId=%d)", sessionId);
        return -1;
    }
    int result = 0;
    // The last engine argument picks the side: true for KMR_STATUS_SENDONLY, false for
    // KMR_STATUS_RECVONLY. A direction outside the four tested here makes no engine call and keeps
    // the result at 0.
    if (direction == KMR_STATUS_SENDONLY || direction == KMR_STATUS_RECVONLY) {
        const int channel = ChannelOf(*session);
        if (!KMR_IsValidChannel(channel)) return -1;
        result = mEngine->KMR_EnableRecording(channel, RecordingCallback,
                                              direction == KMR_STATUS_SENDONLY);
    }
    VE_LOG(1, "[Kivo] KMR_StartRecord(), RetValue: %d -> Exit", result);
    if (result == 0) mDelivery.SetRecordingHandler(handler);
    return result;
}

// The handler is gone even when the session is unknown or its channel is invalid. A return of -1
// therefore means that the engine was not asked to stop, not that the client can still be called.
int KivoConcreteAdapter::StopRecording(int sessionId) {
    VE_LOG(1, "[Kivo] Stop Recording: sessionId=%d", sessionId);
    // Returns only once a frame being handed to the old handler is through.
    mDelivery.SetRecordingHandler(nullptr);
    std::shared_ptr<SessionInfo> session = FindSession(sessionId);
    if (!session) {
        VE_LOG(1, "[Kivo] Cannot Get SessionInfo!! (sessionId=%d)", sessionId);
        return -1;
    }
    const int channel = ChannelOf(*session);
    if (!KMR_IsValidChannel(channel)) return -1;
    int result = mEngine->KMR_DisableRecording(channel);
    VE_LOG(1, "[Kivo] KMR_StopRecord() RetValue: %d -> Exit", result);
    return result;
}

// Both install their argument: the client swaps listeners this way. Once
// either returns, the listener it replaced is not called again.
void KivoConcreteAdapter::AddEventListener(KivoEventListener* listener) { mDelivery.SetListener(listener); }
void KivoConcreteAdapter::RemoveEventListener(KivoEventListener* listener) { mDelivery.SetListener(listener); }

void KivoConcreteAdapter::SetLogDumpHandler(KivoLogDumpHandler handler) {
    VE_LOG(3, "[Kivo] Enabling Log History Dumps");
    mDelivery.SetLogDumpHandler(handler);
}

// The channel of a session for the per-session queries, or -1 after the
// operation's line.
int KivoConcreteAdapter::SessionChannel(int sessionId, const char* operation) {
    std::shared_ptr<SessionInfo> session = FindSession(sessionId);
    if (!session) {
        VE_LOG(1, "[Kivo] %s(): Cannot Get SessionInfo!! (sessionId=%d)", operation, sessionId);
        return -1;
    }
    const int channel = ChannelOf(*session);
    // An existing session without a valid channel also yields -1, but without a log line. Callers
    // need only test for a negative number.
    return KMR_IsValidChannel(channel) ? channel : -1;
}

// The engine fills both output values. For an unknown session or an invalid channel it is not
// called, so this method leaves them as the caller had them; read them only after a return of 0.
int KivoConcreteAdapter::GetLastFrameTime(int sessionId, unsigned int* rtpTimestamp, unsigned long* time) {
    const int channel = SessionChannel(sessionId, "GetLastFrameTime");
    if (channel < 0) return -1;
    if (mEngine->KMR_GetLastFrameTime(channel, rtpTimestamp, time) != 0) {
        VE_LOG_HOOK("[F#][Kivo] GetLastFrameTime  Failed(sessionId=%d)", sessionId);
        return -1;
    }
    return 0;
}

int KivoConcreteAdapter::SetFrameDelayTime(int sessionId, int delay) {
    const int channel = SessionChannel(sessionId, "SetFrameDelayTime");
    if (channel < 0) return -1;
    if (mEngine->KMR_SetFrameDelayTime(channel, delay) != 0) {
        VE_LOG_HOOK("[F#][Kivo] SetFrameDelayTime Fail(sessionId=%d)", sessionId);
        return -1;
    }
    return 0;
}

int KivoConcreteAdapter::GetRtcpTimeInfo(int sessionId, unsigned int* rtpTimestamp, unsigned long* ntpTime) {
    const int channel = SessionChannel(sessionId, "GetRtcpTimeInfo");
    if (channel < 0) return -1;
    if (mEngine->KMR_GetRtcpTimeInfo(channel, rtpTimestamp, ntpTime) != 0) {
        VE_LOG_HOOK("[F#][Kivo] GetRtcpTimeInfo Fail(sessionId=%d)", sessionId);
        return -1;
    }
    return 0;
}

// Outside operation codes 1 to 6 the report is dropped as a success, before the session is looked
// up. With code 0 even an unknown session returns 0; with code 3 the same call returns -1.
int KivoConcreteAdapter::SetNetworkQoS(int sessionId, int ulBler, int dlBler, int grant) {
    // Loaded once, so that both range tests see the same value even if another thread stores a new
    // code in between.
    const int mode = mOpCode.load();
    if (mode < 1 || mode > 6) return 0;
    VE_LOG(1, "[Kivo] sessionId: %d, ul_bler: %d dl_bler: %d grant: %d", sessionId, ulBler, dlBler, grant);
    const int channel = SessionChannel(sessionId, "SetNetworkQoS");
    if (channel < 0) return -1;
    if (mEngine->KMR_SetNetworkQoS(channel, ulBler, dlBler, grant) != 0) {
        VE_LOG_HOOK("[F#][Kivo] SetNetworkQoS Fail(sessionId=%d)", sessionId);
        return -1;
    }
    return 0;
}

// Whatever non-zero code the engine gives becomes -1, so callers cannot tell its failures apart.
int KivoConcreteAdapter::GetCodecCapacity(char* buffer, int size) {
    return mEngine->KMR_GetCodecCapability(buffer, size) == 0 ? 0 : -1;
}

void KivoConcreteAdapter::GetCameraInfo(int* width, int* height, int* fps, int* cameraId) {
    VE_LOG(1, "[Kivo] ");
    mEngine->KMR_GetCameraInfo(width, height, fps, cameraId);
}

void* KivoConcreteAdapter::StartEmojiEffect(void* surface) {
    VE_LOG(1, "[Kivo] ");
    return mEngine->KMR_StartEmojiEffect(surface);
}

void KivoConcreteAdapter::StopEmojiEffect() {
    VE_LOG(1, "[Kivo] ");
    mEngine->KMR_StopEmojiEffect();
}

void* KivoConcreteAdapter::GetImageReader(int sessionId, int width, int height, int fps, int camera) {
    // ResetIMSChannel reads this flag to choose its cleanup: when it is set, the image reader and
    // the filter surface are released instead of the preview being stopped.
    mImageReaderActive.store(true);
    VE_LOG(1, "[Kivo] sessionId: %d, size(%dx%d), fps: %d, camera: %d", sessionId, width, height, fps, camera);
    // The old camera has to be logged before StoreHold, which is given the new one.
    if (HoldInfo* hold = Hold()) VE_LOG(1, "[Kivo] Update Camera Info. %d > %d", hold->cameraId.load(), camera);
    StoreHold(sessionId, camera, fps, width, height);
    void* window = mEngine->KMR_GetImageReader(width, height, fps, camera);
    // Runs after the reader is requested, with the current rotation and whether the camera is a
    // non-zero one. The window is returned as the engine gave it, whatever this call results in.
    mEngine->KMR_SetDeviceOrientation(static_cast<unsigned char>(getRotationId()), camera != 0);
    return window;
}

void KivoConcreteAdapter::ReleaseImageReader() {
    VE_LOG(1, "[Kivo] ");
    mEngine->KMR_ReleaseImageReader();
}

void* KivoConcreteAdapter::GetFilterSurface() {
    VE_LOG(1, "[Kivo] ");
    return mEngine->KMR_GetFilterSurface();
}

void KivoConcreteAdapter::ReleaseFilterSurface() {
    VE_LOG(1, "[Kivo] ");
    mEngine->KMR_ReleaseFilterSurface();
}

// Moves the held camera settings, if there are any, to another session and gives the engine the
// stored preview surface again. SetPreviewSurface must have stored one before, otherwise a null
// window is passed.
void KivoConcreteAdapter::SetCameraSession(int sessionId) {
    if (HoldInfo* hold = Hold()) hold->sessionId.store(sessionId);
    android::sp<ANativeWindow> surface;
    int color = 0;
    {
        // The strong reference is taken under the lock and used after it. ReplaceSurface may swap
        // the member meanwhile, yet the window stays alive through the engine call, which runs
        // without the map mutex.
        KivoMapLock lock(mSessionMapMutex);
        surface = mPreviewSurface;
        color = mPreviewColor;
    }
    if (mEngine->KMR_SetLocalWindowHandle(surface.get(), color) != 0)
        VE_LOG(1, "[Kivo] KMR_SetLocalWindowHandle() Failed!! -> Exit");
}

void KivoConcreteAdapter::SetAllowFrc(int allow) { mEngine->KMR_SetAllowFRC(allow != 0); }

// The result is 0 for every type, so failures of the called operations show only in their own log
// lines. The meaning of the arguments depends on the type: type 100 with arg1 7 and arg2 0 stops
// screen sharing for session 7, and a non-zero arg2 starts it.
int KivoConcreteAdapter::SendGeneralEvent(int type, int arg1, int arg2, const char*) {
    VE_LOG(4, "[Kivo] SendGeneralEvent() %d", type);
    switch (type) {
        case GENERAL_RESET_IMS:
        case GENERAL_RESET_IMS_ALT: ResetIMSChannel(); break;
        case GENERAL_ALLOW_FRC: SetAllowFrc(arg1); break;
        case GENERAL_CAMERA_SESSION: SetCameraSession(arg1); break;
        case GENERAL_SCREEN_SHARE:
            if (arg2 != 0) {
                StartScreenShare(arg1);
            } else {
                StopScreenShare(arg1);
            }
            break;
        case GENERAL_RESET_PTT: ResetPTTChannel(); break;
        default: break;
    }
    return 0;
}

// Shuts down the camera source and the still image first, then the channels of ids from 0 up to
// but not including KIVO_PTT_SESSION_MIN, and last the two surfaces. Sessions from that limit
// upward keep their channels and belong to ResetPTTChannel.
void KivoConcreteAdapter::ResetIMSChannel() {
    VE_LOG(1, "[Kivo] Reset channel for IMS");
    // The exchange reads and clears the flag in one step, so a second reset without a new
    // GetImageReader takes the StopPreview path.
    if (!mImageReaderActive.exchange(false)) {
        StopPreview();
    } else {
        ReleaseImageReader();
        ReleaseFilterSurface();
    }
    // With enable false only the stop branch runs, which uses neither the file nor the session, so
    // -1 and null are enough. It also clears mStillImageEnabled.
    SendStillImage(-1, false, nullptr, nullptr);
    for (int id : AllSessionIds())
        if (id >= 0 && id < KIVO_PTT_SESSION_MIN) StopChannel(id);
    SetDisplaySurface(nullptr, 0);
    SetPreviewSurface(nullptr, 0);
}

// Stops channels only. The camera, the still image and the surfaces are shared with the other
// sessions and stay untouched.
void KivoConcreteAdapter::ResetPTTChannel() {
    VE_LOG(1, "[Kivo] Reset channel for PTT");
    for (int id : AllSessionIds())
        if (id >= KIVO_PTT_SESSION_MIN) StopChannel(id);
}
