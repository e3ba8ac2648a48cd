// The video engine as an IMS client uses it: the exported Kivo* functions,
// the client's records and callbacks, and the engine's direction and event
// values. Link the engine library (pkg-config "norvelve", CMake package
// NorvelVE). The surfaces given to KivoSetPreviewSurface and
// KivoSetDisplaySurface come from the window library (pkg-config
// "norvelve-window", target NorvelVE::window), which the engine shares with
// its client.
//
// Every function but KivoGetInstance and KivoDeleteInstance takes the handle
// that KivoGetInstance returned, unchecked: it must not have been deleted.
// The client is built with the same C++ standard library as the engine (the
// records hold std::string, the log-dump handler takes one).
#ifndef NORVELVE_KIVO_H
#define NORVELVE_KIVO_H

#include "norvelve/KMRClientTypes.h"
#include "norvelve/KivoClient.h"
#include "norvelve/KivoRecords.h"

// The one process-wide adapter; a client only passes the handle on.
class KivoAdapter;

#define KIVO_EXPORT extern "C" __attribute__((visibility("default")))

KIVO_EXPORT KivoAdapter* KivoGetInstance(KivoEventListener* listener, KivoLogDumpHandler handler);
KIVO_EXPORT void KivoDeleteInstance();
KIVO_EXPORT int KivoStartPreview(KivoAdapter* a, int sessionId, int cameraId);
KIVO_EXPORT int KivoStopPreview(KivoAdapter* a);
KIVO_EXPORT int KivoSetPreviewSurface(KivoAdapter* a, void* surface, int color);
KIVO_EXPORT int KivoSetDisplaySurface(KivoAdapter* a, void* surface, int color);
KIVO_EXPORT int KivoSwitchCamera(KivoAdapter* a);
KIVO_EXPORT int KivoSetRotation(KivoAdapter* a, int rotationId);
KIVO_EXPORT int KivoCaptureSurfaceImage(KivoAdapter* a, const char* filePath, bool isDisplay);
KIVO_EXPORT int KivoSendStillImage(KivoAdapter* a, int sessionId, bool enable, const char* filePath);
KIVO_EXPORT int KivoSetCameraEffect(KivoAdapter* a, int effect);
KIVO_EXPORT int KivoStartChannel(KivoAdapter* a, int sessionId, int direction, KivoConfigInfo* info);
KIVO_EXPORT int KivoStopChannel(KivoAdapter* a, int sessionId);
KIVO_EXPORT int KivoModifyCall(KivoAdapter* a, int sessionId, int direction);
KIVO_EXPORT int KivoHoldChannel(KivoAdapter* a, int sessionId);
KIVO_EXPORT int KivoResumeChannel(KivoAdapter* a, int sessionId);
KIVO_EXPORT int KivoModifyChannel(KivoAdapter* a, int sessionId, KivoConfigInfo* info);
KIVO_EXPORT int KivoSetPreviewResolution(KivoAdapter* a, int width, int height);
KIVO_EXPORT void KivoAddEventListener(KivoAdapter* a, KivoEventListener* listener);
KIVO_EXPORT void KivoRemoveEventListener(KivoAdapter* a, KivoEventListener* listener);
KIVO_EXPORT int KivoGetLastFrameTime(KivoAdapter* a, int sessionId, unsigned int* rtpTimestamp,
                                     unsigned long* time);
KIVO_EXPORT int KivoSetFrameDelayTime(KivoAdapter* a, int sessionId, int delay);
KIVO_EXPORT int KivoGetRtcpTimeInfo(KivoAdapter* a, int sessionId, unsigned int* rtpTimestamp,
                                    unsigned long* ntpTime);
KIVO_EXPORT int KivoGetCodecCapacity(KivoAdapter* a, char* buffer, int size);
KIVO_EXPORT int KivoSendGeneralEvent(KivoAdapter* a, int type, int arg1, int arg2, const char* text);
KIVO_EXPORT int KivoSetNetworkQoS(KivoAdapter* a, int sessionId, int ulBler, int dlBler, int grant);
KIVO_EXPORT int KivoStartRecording(KivoAdapter* a, int sessionId, int direction, KivoRecordingHandler handler);
KIVO_EXPORT int KivoStopRecording(KivoAdapter* a, int sessionId);
KIVO_EXPORT void KivoGetCameraInfo(KivoAdapter* a, int* width, int* height, int* fps, int* cameraId);
KIVO_EXPORT void* KivoStartEmojiEffect(KivoAdapter* a, void* surface);
KIVO_EXPORT void KivoStopEmojiEffect(KivoAdapter* a);
KIVO_EXPORT void* KivoGetImageReader(KivoAdapter* a, int sessionId, int width, int height, int fps, int camera);
KIVO_EXPORT void KivoReleaseImageReader(KivoAdapter* a);
KIVO_EXPORT void* KivoGetFilterSurface(KivoAdapter* a);
KIVO_EXPORT void KivoReleaseFilterSurface(KivoAdapter* a);
KIVO_EXPORT void KivoSetLogDumpHandler(KivoAdapter* a, KivoLogDumpHandler handler);

#endif  // NORVELVE_KIVO_H
