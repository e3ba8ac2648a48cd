// The client's preview and far-end surfaces, snapshots, the still image sent
// in place of the camera, and screen sharing.
#include "KivoAdapter.h"
#include "NorvelVideoEngineLib.h"
#include "qoz/QozLog.h"

// The surface and colour are swapped under the map mutex, since a session
// start on another client thread reads them; the previous surface is handed
// back so that its reference goes only after the caller's engine call.
android::sp<ANativeWindow> KivoConcreteAdapter::ReplaceSurface(android::sp<ANativeWindow>& slot, int& colorSlot,
                                                              void* surface, int color) {
    // Covers both fields, so a reader that takes the same mutex never sees a new surface with the
    // old colour.
    KivoMapLock lock(mSessionMapMutex);
    android::sp<ANativeWindow> previous = slot;
    // Assigning to the strong pointer takes a reference on the new window and drops the slot's
    // reference on the old one, which now lives on through the copy above. A null surface empties
    // the slot.
    slot = static_cast<ANativeWindow*>(surface);
    colorSlot = color;
    return previous;
}

// The new surface is stored even if the engine then refuses it, and SetCameraSession will offer it
// again. The local strong pointer holds the old window until return, so the engine can still be
// using it while it is told about the new one.
int KivoConcreteAdapter::SetPreviewSurface(void* surface, int color) {
    VE_LOG(1, "[Kivo] Begin: pSurface=%p color=0x%x", surface, static_cast<unsigned>(color));
    android::sp<ANativeWindow> previous = ReplaceSurface(mPreviewSurface, mPreviewColor, surface, color);
    if (mEngine->KMR_SetLocalWindowHandle(surface, color) != 0) {
        VE_LOG(1, "[Kivo] KMR_SetLocalWindowHandle() Failed!! -> Exit");
        return -1;
    }
    VE_LOG(1, "[Kivo] End: pSurface=%p", surface);
    return 0;
}

// Stores the surface and then applies it session by session through the overload below. The
// outcome for single sessions is not collected: the result is 0 even if one of them fails.
int KivoConcreteAdapter::SetDisplaySurface(void* surface, int color) {
    VE_LOG(1, "[Kivo] Begin: pSurface=%p color0x%x", surface, static_cast<unsigned>(color));
    android::sp<ANativeWindow> previous = ReplaceSurface(mDisplaySurface, mDisplayColor, surface, color);
    // With no session the stored value is enough; SetDisplaySurface(int) reads it when it is
    // called for a session later.
    if (MapEmpty()) {
        VE_LOG(1, "[Kivo] Session has NOT been made yet.");
        return 0;
    }
    std::deque<int> ids;
    // A new surface goes only to sessions that receive video. Removing it reaches all active ones,
    // so that a session which has since stopped receiving also lets go of the window.
    if (surface) {
        getReceivedSessionIds(ids);
    } else {
        getActiveSessionIds(ids);
    }
    for (int id : ids)
        if (id >= 0) SetDisplaySurface(id);
    VE_LOG(1, "[Kivo] End: pSurface=%p", surface);
    return 0;
}

// Pushes the stored surface to one session. Channel, surface and colour are copied under one lock
// and the engine is called after it is released, with the session and the window kept alive by
// their shared pointers.
int KivoConcreteAdapter::SetDisplaySurface(int sessionId) {
    VE_LOG(1, "[Kivo] Begin: sessionId=%d", sessionId);
    std::shared_ptr<SessionInfo> session;
    android::sp<ANativeWindow> surface;
    int color = 0;
    int channel = -1;
    {
        KivoMapLock lock(mSessionMapMutex);
        auto it = mSessionMap.find(sessionId);
        if (it != mSessionMap.end()) {
            session = it->second;
            channel = session->mChannelId;
        }
        surface = mDisplaySurface;
        color = mDisplayColor;
    }
    if (!session) {
        VE_LOG(1, "[Kivo] Cannot Get SessionInfo!! (sessionId=%d)", sessionId);
        return -1;
    }
    // A session starts with channel -1. Having none is not an error here: the call returns 0 and
    // the surface waits in the member.
    if (channel < 0) {
        VE_LOG(1, "[Kivo] Not Set RemoteWindowHandle: Skip...");
        VE_LOG(1, "[Kivo] End: sessionId=%d, channelId=%d", sessionId, channel);
        return 0;
    }
    // A record whose start has not stored its codec yet has no display size.
    const unsigned width = session->mSendCodecInfo ? static_cast<unsigned>(session->mSendCodecInfo->imgWidth) : 0;
    const unsigned height = session->mSendCodecInfo ? static_cast<unsigned>(session->mSendCodecInfo->imgHeight) : 0;
    // The position goes first, and if it fails the window is not set at all. The area starts at
    // 0,0 and has the size of the send codec, for example 240 by 320.
    if (!KMR_IsValidChannel(channel) || mEngine->KMR_SetRemoteDisplayPosition(channel, 0, 0, width, height) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetRemoteDisplayPosition() Failed!! -> Exit");
        return -1;
    }
    if (mEngine->KMR_SetRemoteWindowHandle(channel, surface.get(), color) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetRemoteWindowHandle() Failed!! -> Exit");
        return -1;
    }
    VE_LOG(1, "[Kivo] End: sessionId=%d, channelId=%d", sessionId, channel);
    return 0;
}

// The two sources report differently. A failed capture returns the engine's own code, while a
// far-end capture with no receiving session or no valid channel returns 0 although no image was
// requested.
int KivoConcreteAdapter::CaptureSurfaceImage(const char* filePath, bool isDisplay) {
    VE_LOG(1, "[Kivo] file:[%s] isDisplay:%d", filePath ? filePath : "", isDisplay ? 1 : 0);
    if (!isDisplay) {
        int result = mEngine->KMR_PreviewCaptureImage(filePath);
        if (result != 0) {
            VE_LOG(1, "[E#] CINF : KMR_PreviewCaptureImage() Failed");
            return result;
        }
        VE_LOG(1, "[E#] CINS");
        return 0;
    }
    const int id = getReceivedSessionId();
    if (id == -1) return 0;
    std::shared_ptr<SessionInfo> session = FindSession(id);
    const int channel = session ? ChannelOf(*session) : -1;
    if (!KMR_IsValidChannel(channel)) return 0;
    int result = mEngine->KMR_RemoteCaptureImage(channel, filePath);
    if (result != 0) {
        VE_LOG(1, "[E#] CIFF : KMR_RemoteCaptureImage() Failed");
        return result;
    }
    VE_LOG(1, "[E#] CIFS");
    return 0;
}

int KivoConcreteAdapter::SendStillImage(int sessionId, bool enable, const char* filePath, const char*) {
    // Records what was asked for, not what succeeded: it is set before the engine call and is not
    // put back when that call fails.
    mStillImageEnabled.store(enable ? 1 : 0);
    VE_LOG(1, "[Kivo] enable:[%d] file:[%s], sessionId[%d]", enable ? 1 : 0, filePath ? filePath : "",
           sessionId);
    if (!enable) {
        // Stopping needs neither session nor file, which is why ResetIMSChannel may pass -1 and
        // null.
        int result = mEngine->KMR_StopSendStillImage();
        if (result != 0) {
            VE_LOG(1, "[E#] SHMF : KMR_StopSendStillImage() Failed");
            return result;
        }
        VE_LOG(1, "[E#] SHMS");
        return 0;
    }
    HoldInfo* hold = Hold();
    // Without a chosen camera there are no settings to send with, so a front camera at 15 fps and
    // 240 by 320 is held first and the engine's input source is set to the same size. An existing
    // choice is left alone.
    if (!hold || hold->cameraId.load() == KIVO_CAMERA_NONE) {
        StoreHold(sessionId, KIVO_CAMERA_FRONT, 15, 240, 320);
        char noName[1] = {0};
        mEngine->KMR_SetInputSource(KMR_INPUT_SRC_CAMERA, noName, 0, 240, 320);
        VE_LOG(1, "SendStillImage() is called before StartPreview()");
    }
    int result = mEngine->KMR_SendStillImage(filePath);
    if (result != 0) {
        VE_LOG(1, "[E#] HIMF : KMR_SendStillImage() Failed");
        return result;
    }
    VE_LOG(1, "[E#] HIMS : file:[%s]", filePath ? filePath : "");
    return 0;
}

int KivoConcreteAdapter::StartScreenShare(int sessionId) { return ScreenShare(sessionId, true); }

int KivoConcreteAdapter::StopScreenShare(int sessionId) { return ScreenShare(sessionId, false); }

// The session id only appears in the log; the engine calls take no channel, so sharing is started
// or stopped for the engine as a whole. Any engine failure becomes -1.
int KivoConcreteAdapter::ScreenShare(int sessionId, bool start) {
    VE_LOG(1, "[Kivo] sessionId[%d]", sessionId);
    const int result = start ? mEngine->KMR_StartScreenSharing() : mEngine->KMR_StopScreenSharing();
    if (result != 0) {
        VE_LOG(1, "[F#] KMR_%sScreenSharing() Failed", start ? "Start" : "Stop");
        return -1;
    }
    VE_LOG(1, "[E#] Screen Share %s Success", start ? "Start" : "Stop");
    return 0;
}
