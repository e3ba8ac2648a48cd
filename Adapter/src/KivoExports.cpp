// The exported functions: each forwards to the adapter operation of the same
// name on the handle the client got from KivoGetInstance.
#include "KivoAdapter.h"

// Gives C-style callers a flat set of functions over the adapter object: the handle comes from
// here, with listener and log handler already registered, and goes into the other calls as their
// first argument. Arguments and results pass through unchanged, and no handle is checked, so a
// must point to a live adapter. State, locking and error codes belong to the adapter's methods.
KivoAdapter* KivoGetInstance(KivoEventListener* listener, KivoLogDumpHandler handler) {
    KivoAdapter* adapter = KivoAdapter::getInstance();
    adapter->AddEventListener(listener);
    adapter->SetLogDumpHandler(handler);
    return adapter;
}

// Takes no handle: the instance is reached through the class, as in KivoGetInstance.
void KivoDeleteInstance() { KivoAdapter::deleteInstance(); }

// Gives 0 on success and -1 for an unknown camera id or a refusing engine, as KivoConcreteAdapter
// returns it.
int KivoStartPreview(KivoAdapter* a, int sessionId, int cameraId) { return a->StartPreview(sessionId, cameraId); }
// Success also resets the camera effect to 0 and forgets the size given to
// KivoSetPreviewResolution, so a client sets both again for the next preview.
int KivoStopPreview(KivoAdapter* a) { return a->StopPreview(); }
int KivoSetPreviewSurface(KivoAdapter* a, void* surface, int color) { return a->SetPreviewSurface(surface, color); }
int KivoSetDisplaySurface(KivoAdapter* a, void* surface, int color) { return a->SetDisplaySurface(surface, color); }
int KivoSwitchCamera(KivoAdapter* a) { return a->SwitchCamera(); }
// Accepts the ids 0 to 3; others give -1 and leave the stored rotation as it was.
int KivoSetRotation(KivoAdapter* a, int rotationId) { return a->SetRotation(rotationId); }
int KivoCaptureSurfaceImage(KivoAdapter* a, const char* filePath, bool isDisplay) {
    return a->CaptureSurfaceImage(filePath, isDisplay);
}
// The adapter's operation has a fourth parameter that clients cannot set from here; it is passed
// as null.
int KivoSendStillImage(KivoAdapter* a, int sessionId, bool enable, const char* filePath) {
    return a->SendStillImage(sessionId, enable, filePath, nullptr);
}
// The result is 0 whatever the engine answers, so it tells the client nothing about the effect
// itself.
int KivoSetCameraEffect(KivoAdapter* a, int effect) { return a->SetCameraEffect(effect); }
int KivoStartChannel(KivoAdapter* a, int sessionId, int direction, KivoConfigInfo* info) {
    return a->StartChannel(sessionId, direction, info);
}
int KivoStopChannel(KivoAdapter* a, int sessionId) { return a->StopChannel(sessionId); }
int KivoModifyCall(KivoAdapter* a, int sessionId, int direction) { return a->ModifyCall(sessionId, direction); }
int KivoHoldChannel(KivoAdapter* a, int sessionId) { return a->HoldChannel(sessionId); }
int KivoResumeChannel(KivoAdapter* a, int sessionId) { return a->ResumeChannel(sessionId); }
int KivoModifyChannel(KivoAdapter* a, int sessionId, KivoConfigInfo* info) { return a->ModifyChannel(sessionId, info); }
// Only stores the size, so it has to come before KivoStartPreview to matter; a running preview
// does not change.
int KivoSetPreviewResolution(KivoAdapter* a, int width, int height) { return a->SetPreviewResolution(width, height); }
void KivoAddEventListener(KivoAdapter* a, KivoEventListener* listener) { a->AddEventListener(listener); }
void KivoRemoveEventListener(KivoAdapter* a, KivoEventListener* listener) { a->RemoveEventListener(listener); }
int KivoGetLastFrameTime(KivoAdapter* a, int sessionId, unsigned int* rtpTimestamp, unsigned long* time) {
    return a->GetLastFrameTime(sessionId, rtpTimestamp, time);
}
int KivoSetFrameDelayTime(KivoAdapter* a, int sessionId, int delay) { return a->SetFrameDelayTime(sessionId, delay); }
int KivoGetRtcpTimeInfo(KivoAdapter* a, int sessionId, unsigned int* rtpTimestamp, unsigned long* ntpTime) {
    return a->GetRtcpTimeInfo(sessionId, rtpTimestamp, ntpTime);
}
int KivoGetCodecCapacity(KivoAdapter* a, char* buffer, int size) { return a->GetCodecCapacity(buffer, size); }
int KivoSendGeneralEvent(KivoAdapter* a, int type, int arg1, int arg2, const char* text) {
    return a->SendGeneralEvent(type, arg1, arg2, text);
}
int KivoSetNetworkQoS(KivoAdapter* a, int sessionId, int ulBler, int dlBler, int grant) {
    return a->SetNetworkQoS(sessionId, ulBler, dlBler, grant);
}
// The recording handler travels with the start call; no export here sets it separately.
int KivoStartRecording(KivoAdapter* a, int sessionId, int direction, KivoRecordingHandler handler) {
    return a->StartRecording(sessionId, direction, handler);
}
int KivoStopRecording(KivoAdapter* a, int sessionId) { return a->StopRecording(sessionId); }
// Returns no status; the answers come back only through the four pointers.
void KivoGetCameraInfo(KivoAdapter* a, int* width, int* height, int* fps, int* cameraId) {
    a->GetCameraInfo(width, height, fps, cameraId);
}
void* KivoStartEmojiEffect(KivoAdapter* a, void* surface) { return a->StartEmojiEffect(surface); }
void KivoStopEmojiEffect(KivoAdapter* a) { a->StopEmojiEffect(); }
void* KivoGetImageReader(KivoAdapter* a, int sessionId, int width, int height, int fps, int camera) {
    return a->GetImageReader(sessionId, width, height, fps, camera);
}
void KivoReleaseImageReader(KivoAdapter* a) { a->ReleaseImageReader(); }
void* KivoGetFilterSurface(KivoAdapter* a) { return a->GetFilterSurface(); }
void KivoReleaseFilterSurface(KivoAdapter* a) { a->ReleaseFilterSurface(); }
// The same operation that KivoGetInstance calls, so a client can replace its log handler later
// without asking for the handle again.
void KivoSetLogDumpHandler(KivoAdapter* a, KivoLogDumpHandler handler) { a->SetLogDumpHandler(handler); }
