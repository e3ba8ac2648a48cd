// The IMS session adapter: the one process-wide object behind the exported
// Kivo* functions. It owns the engine object, maps IMS session ids onto
// engine channels through a map of shared session records, and forwards the
// engine's events, recorded frames and log lines to the client.
//
// Locking: mSessionMapMutex guards the map and every read or change of a
// mapped record's channel or state. It is held for one access only, never
// across a call into the engine or a log line, since the engine may raise
// events on the calling thread and the event road takes the same mutex.
// mCameraMutex keeps the camera's remembered sizes whole; it too is held for
// one access only. The client is never called under either: events, lines
// and frames reach it through the delivery thread (KivoDelivery.h).
//
// The client's side of it (the exported functions, records and callback
// types) is the public header norvelve/Kivo.h.
//
// Files: KivoAdapter.cpp (singleton, life, the three roads to the client),
// KivoDelivery.cpp (the delivery thread), KivoExports.cpp, KivoChannel.cpp
// (start, stop, hold, resume, direction), KivoChannelConfig.cpp,
// KivoChannelModify.cpp, KivoPreview.cpp, KivoSurface.cpp, KivoQueries.cpp.
#ifndef ADAPTER_KIVOADAPTER_H
#define ADAPTER_KIVOADAPTER_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "KivoDelivery.h"
#include "SessionInfo.h"
#include "android/RefBase.h"
#include "norvelve/Kivo.h"
#include "qoz/qoz.h"
#include "window/NativeWindow.h"

class NorvelVideoEngineLib;

// The camera in use. The event road reads sessionId on engine threads, so
// every field is atomic.
struct HoldInfo {
    HoldInfo(int session, int camera, int rate, int w, int h)
        : sessionId(session), cameraId(camera), fps(rate), width(w), height(h) {}
    std::atomic<int32_t> sessionId;
    std::atomic<int32_t> cameraId;  // 0 back, 1 front, -1 none
    std::atomic<int32_t> fps;
    std::atomic<int32_t> width;
    std::atomic<int32_t> height;
};

constexpr int KIVO_CAMERA_NONE = -1;
constexpr int KIVO_CAMERA_BACK = 0;
constexpr int KIVO_CAMERA_FRONT = 1;
constexpr int KIVO_PTT_SESSION_MIN = 1000;  // ids from here on are push-to-talk
constexpr int KIVO_TYPE0_SESSION_END = 7;   // ids below are session type 0
constexpr int KIVO_EVENT_SR_RECEIVED = 117; // frequent; not logged by the event road

// Holds the platform mutex for one scope.
class KivoMapLock {
public:
    explicit KivoMapLock(QOZHANDLE mutex) : mMutex(mutex) {
        if (mMutex != QOZ_INVALID_HANDLE) QOZLockMutexTimeoutEx(mMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    }
    ~KivoMapLock() {
        if (mMutex != QOZ_INVALID_HANDLE) QOZUnlockMutexEx(mMutex, __FILE__, __LINE__);
    }
    KivoMapLock(const KivoMapLock&) = delete;
    KivoMapLock& operator=(const KivoMapLock&) = delete;

private:
    QOZHANDLE mMutex;
};

class KivoAdapter {
public:
    static KivoAdapter* getInstance();
    static void deleteInstance();

    virtual int StartPreview(int sessionId, int cameraId) = 0;
    virtual int StopPreview() = 0;
    virtual int SetPreviewSurface(void* surface, int color) = 0;
    virtual int SetDisplaySurface(void* surface, int color) = 0;
    virtual int SwitchCamera() = 0;
    virtual int SetRotation(int rotationId) = 0;
    virtual int CaptureSurfaceImage(const char* filePath, bool isDisplay) = 0;
    virtual int SendStillImage(int sessionId, bool enable, const char* filePath, const char* unused) = 0;
    virtual int SetCameraEffect(int effect) = 0;
    virtual int StartChannel(int sessionId, int direction, KivoConfigInfo* info) = 0;
    virtual int StopChannel(int sessionId) = 0;
    virtual int ModifyCall(int sessionId, int direction) = 0;
    virtual int HoldChannel(int sessionId) = 0;
    virtual int ResumeChannel(int sessionId) = 0;
    virtual int ModifyChannel(int sessionId, KivoConfigInfo* info) = 0;
    virtual int SetPreviewResolution(int width, int height) = 0;
    virtual void AddEventListener(KivoEventListener* listener) = 0;
    virtual void RemoveEventListener(KivoEventListener* listener) = 0;
    virtual int GetLastFrameTime(int sessionId, unsigned int* rtpTimestamp, unsigned long* time) = 0;
    virtual int SetFrameDelayTime(int sessionId, int delay) = 0;
    virtual int GetRtcpTimeInfo(int sessionId, unsigned int* rtpTimestamp, unsigned long* ntpTime) = 0;
    virtual int GetCodecCapacity(char* buffer, int size) = 0;
    virtual int SendGeneralEvent(int type, int arg1, int arg2, const char* text) = 0;
    virtual int SetNetworkQoS(int sessionId, int ulBler, int dlBler, int grant) = 0;
    virtual int StartRecording(int sessionId, int direction, KivoRecordingHandler handler) = 0;
    virtual int StopRecording(int sessionId) = 0;
    virtual void GetCameraInfo(int* width, int* height, int* fps, int* cameraId) = 0;
    virtual void* StartEmojiEffect(void* surface) = 0;
    virtual void StopEmojiEffect() = 0;
    virtual void* GetImageReader(int sessionId, int width, int height, int fps, int camera) = 0;
    virtual void ReleaseImageReader() = 0;
    virtual void* GetFilterSurface() = 0;
    virtual void ReleaseFilterSurface() = 0;
    virtual void SetLogDumpHandler(KivoLogDumpHandler handler) = 0;
    virtual ~KivoAdapter() {}
};

class KivoConcreteAdapter : public KivoAdapter {
public:
    KivoConcreteAdapter();
    ~KivoConcreteAdapter() override;

    // ---- preview and camera (KivoPreview.cpp) ----
    int StartPreview(int sessionId, int cameraId) override;
    int StopPreview() override;
    int SwitchCamera() override;
    int SetRotation(int rotationId) override;
    int SetPreviewResolution(int width, int height) override;
    int SetCameraEffect(int effect) override;
    int getRotationId();
    int RestartCamera(int width, int height, int fps);

    // ---- surfaces, snapshots, still image, screen share (KivoSurface.cpp) ----
    int SetPreviewSurface(void* surface, int color) override;
    int SetDisplaySurface(void* surface, int color) override;
    int SetDisplaySurface(int sessionId);
    int CaptureSurfaceImage(const char* filePath, bool isDisplay) override;
    int SendStillImage(int sessionId, bool enable, const char* filePath, const char* unused) override;
    int StartScreenShare(int sessionId);
    int StopScreenShare(int sessionId);
    int getReceivedSessionIds(std::deque<int>& ids);
    int getActiveSessionIds(std::deque<int>& ids);
    int getReceivedSessionId();

    // ---- channels (KivoChannel*.cpp) ----
    int StartChannel(int sessionId, int direction, KivoConfigInfo* info) override;
    int StopChannel(int sessionId) override;
    int ModifyCall(int sessionId, int direction) override;
    int HoldChannel(int sessionId) override;
    int ResumeChannel(int sessionId) override;
    int ModifyChannel(int sessionId, KivoConfigInfo* info) override;
    int getSendingSessionId();
    int SetConnection(int sessionId);
    int SetRTCP(int sessionId, bool enable);
    int SetCodec(int sessionId, bool sending, bool restart);
    int SetQos(int sessionId);
    int calculateRtcpInterval(int a, int b, int c);
    bool CheckCodecChange(bool isSending, const _stKMR_CodecInfo* current, const CodecInfo* requested);

    // ---- recording, queries, general events (KivoQueries.cpp) ----
    void AddEventListener(KivoEventListener* listener) override;
    void RemoveEventListener(KivoEventListener* listener) override;
    int GetLastFrameTime(int sessionId, unsigned int* rtpTimestamp, unsigned long* time) override;
    int SetFrameDelayTime(int sessionId, int delay) override;
    int GetRtcpTimeInfo(int sessionId, unsigned int* rtpTimestamp, unsigned long* ntpTime) override;
    int GetCodecCapacity(char* buffer, int size) override;
    int SendGeneralEvent(int type, int arg1, int arg2, const char* text) override;
    int SetNetworkQoS(int sessionId, int ulBler, int dlBler, int grant) override;
    int StartRecording(int sessionId, int direction, KivoRecordingHandler handler) override;
    int StopRecording(int sessionId) override;
    void GetCameraInfo(int* width, int* height, int* fps, int* cameraId) override;
    void* StartEmojiEffect(void* surface) override;
    void StopEmojiEffect() override;
    void* GetImageReader(int sessionId, int width, int height, int fps, int camera) override;
    void ReleaseImageReader() override;
    void* GetFilterSurface() override;
    void ReleaseFilterSurface() override;
    void SetLogDumpHandler(KivoLogDumpHandler handler) override;
    void ResetIMSChannel();
    void ResetPTTChannel();
    void SetCameraSession(int sessionId);
    void SetAllowFrc(int allow);

    // ---- the roads from the engine to the client (KivoAdapter.cpp) ----
    int convertToImsSessionId(int channel);
    void DispatchEvent(int channel, int eventId, int p1, int p2);
    void PushVideoBuffer(int imsSessionId, unsigned int tickMs, unsigned int size, unsigned char* data);
    void PushLog(std::string line);

    // Ends the road to the client: what was posted is still delivered, then
    // the delivery thread ends. Called before the destruction, without the
    // singleton lock, since the client's callbacks may call any export.
    void StopDelivery() { mDelivery.Stop(); }
    // Returns once everything the road took before the call was delivered.
    void WaitDelivered() { mDelivery.WaitDelivered(); }
    KivoDelivery::Dropped DroppedDeliveries() { return mDelivery.DroppedCounts(); }

    // The engine object, for the adapter's own tests.
    NorvelVideoEngineLib* GetEngine() const { return mEngine; }

private:
    KivoConcreteAdapter(const KivoConcreteAdapter&) = delete;
    KivoConcreteAdapter& operator=(const KivoConcreteAdapter&) = delete;

    // Shared steps of the session operations; each takes the map mutex for
    // its one access only.
    std::shared_ptr<SessionInfo> FindSession(int sessionId);
    bool HasSession(int sessionId);
    bool MapEmpty();
    void Transition(SessionInfo& session, EKivoEvent event);
    // The stop event, no channel and out of the map, as one locked step;
    // false when the id is not in the map.
    bool EndSession(int sessionId);
    int StateValue(SessionInfo& session);
    int StateStatus(SessionInfo& session);
    // The record's channel, read under the map mutex: a stop on another
    // client thread (or in a callback) may clear it at any time.
    int ChannelOf(const SessionInfo& session);
    void SetChannelOf(SessionInfo& session, int channel);
    int SessionChannel(int sessionId, const char* operation);
    int ScreenShare(int sessionId, bool start);
    android::sp<ANativeWindow> ReplaceSurface(android::sp<ANativeWindow>& slot, int& colorSlot, void* surface,
                                              int color);
    // The record with its connection copy, or null after the lookup line.
    std::shared_ptr<SessionInfo> ConnectedSession(int sessionId);
    // Every session id in the map, ascending.
    std::deque<int> AllSessionIds();
    // Collects the ids whose state value passes keep(value), in ascending order.
    template <typename Keep>
    int CollectSessionIds(std::deque<int>& ids, Keep keep);
    void UnwindStart(int sessionId, int channel, bool srtpTried);
    std::shared_ptr<SessionInfo> InsertSession(int sessionId, int channel);
    bool StoreStartRecords(SessionInfo& session, KivoConfigInfo& info);
    const char* ConfigureStartChannel(int sessionId, int channel, int direction, KivoConfigInfo& info);
    int StartTransition(SessionInfo& session, int direction);
    const char* StartSrtp(int channel, KivoConfigInfo& info, bool& tried);
    int EnableSuiteSrtp(int channel, const SrtpInfo& srtp);
    // The SRTP step of a modification; 0, or -1 after its failure line.
    int ModifySrtp(SessionInfo& session, int channel, SrtpInfo* srtp);
    HoldInfo* Hold() const { return mHoldInfo.load(); }
    // Creates the hold record, or overwrites all its fields.
    void StoreHold(int sessionId, int cameraId, int fps, int width, int height);
    bool HeldFront() const;

    // The client's listener and handlers live in the road to the client,
    // which calls them on its own thread.
    KivoDelivery mDelivery;
    NorvelVideoEngineLib* mEngine;
    std::map<int, std::shared_ptr<SessionInfo>> mSessionMap;
    QOZHANDLE mSessionMapMutex;
    android::sp<ANativeWindow> mPreviewSurface;
    android::sp<ANativeWindow> mDisplaySurface;
    std::atomic<HoldInfo*> mHoldInfo;
    int mPreviewColor;
    int mDisplayColor;
    // The fields below are written and read by the client's calls on any of
    // its threads, for any session.
    std::atomic<int> mRotationId;
    std::atomic<int> mCameraEffect;
    // Guards the preview size hint, the default camera mode and every change
    // of the hold record's mode (fps, width, height) as one whole. Never held
    // across an engine call or a log line.
    std::mutex mCameraMutex;
    int mPreviewWidth, mPreviewHeight;
    int mDefaultCameraWidth, mDefaultCameraHeight, mDefaultCameraFps;
    std::atomic<int> mLastBitrate;
    std::atomic<int> mOpCode;
    std::atomic<int> mStillImageEnabled;
    std::atomic<bool> mImageReaderActive;
};

// The engine callbacks the adapter registers.
int CallbackEvent(void* user, int eventId, int channel, int p1, int p2);
int RecordingCallback(void* user, int channel, unsigned int tickMs, unsigned int size, unsigned char* data);
void SilentLogCallback(char* line);
void LogDumpCallback(const char* line);

// With a flag on the connection and operator mode 9, 16, 17 or 262 the codec
// becomes 480 x 640 (written into the client's record).
void KivoApplyCodecSizeRule(const ConnectionInfo* connection, CodecInfo* codec, int operatorMode);
// The RTCP switch of a start or modification: off only for a push-to-talk
// session whose QoS record gives no RTCP values.
bool KivoRtcpWanted(int sessionId, const QosInfo* qos);

// True when mode is one of modes.
inline bool KivoModeIn(int mode, std::initializer_list<int> modes) {
    for (int m : modes)
        if (m == mode) return true;
    return false;
}

// The rate limits SetQos gives the engine for a send codec record.
struct KivoRateLimits {
    int maxBitrate, minBitrate, maxFps, minFps;
};
KivoRateLimits KivoComputeRateLimits(const _stKMR_CodecInfo& codec, bool avpf, int operatorMode, int sessionId);

// The engine's crypto-suite code of a suite name, 0 for a name it does not know.
int KivoCryptoSuiteCode(const std::string& suite);

#endif  // ADAPTER_KIVOADAPTER_H
