// The adapter's singleton, its construction and destruction, the shared
// session-map steps, and the three roads from the engine to the client:
// events, recorded frames and log lines.
#include "KivoAdapter.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "NorvelVideoEngineLib.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

std::mutex& SingletonLock() {
    static std::mutex lock;
    return lock;
}

std::atomic<KivoAdapter*> mInstance{nullptr};
// The adapter for the log road only; set before the engine exists.
std::atomic<KivoConcreteAdapter*> gInstance{nullptr};

}  // namespace

KivoAdapter* KivoAdapter::getInstance() {
    std::lock_guard<std::mutex> guard(SingletonLock());
    KivoAdapter* adapter = mInstance.load();
    if (adapter) return adapter;
    VE_LOG(4, "getInstance(): Create a new Instance...");
    adapter = new KivoConcreteAdapter();
    mInstance.store(adapter);
    return adapter;
}

void KivoAdapter::deleteInstance() {
    std::lock_guard<std::mutex> guard(SingletonLock());
    KivoAdapter* adapter = mInstance.load();
    if (adapter) {
        VE_LOG(4, "deleteInstance(): Delete the Instance...");
        delete adapter;
    }
    mInstance.store(nullptr);
}

KivoConcreteAdapter::KivoConcreteAdapter()
    : mListener(nullptr),
      mEngine(nullptr),
      mRecordingHandler(nullptr),
      mLogDumpHandler(nullptr),
      mSessionMapMutex(QOZ_INVALID_HANDLE),
      mHoldInfo(nullptr),
      mPreviewColor(0),
      mDisplayColor(0),
      mRotationId(0),
      mCameraEffect(0),
      mPreviewWidth(0),
      mPreviewHeight(0),
      mDefaultCameraWidth(0),
      mDefaultCameraHeight(0),
      mDefaultCameraFps(0),
      mLastBitrate(0),
      mOpCode(0),
      mStillImageEnabled(0),
      mImageReaderActive(false) {
    VE_LOG(1, "[Kivo] Constructor Entry");
    SetBinaryType();
    gInstance.store(this);
    setOpxOperatorMode();
    mEngine = CreateInstance();
    if (mEngine) {
        mEngine->KMR_SetDebugLevel(setDebugLevel(), SilentLogCallback);
        if (mEngine->KMR_Init() != 0) {
            VE_LOG_HOOK("[F#][Kivo] Init Failed!!");
        } else {
            VE_LOG(1, "[Kivo] Init Success");
            mEngine->KMR_SetEventCallback(CallbackEvent, this);
        }
    }
    mOpCode = getOperatorMode();
    KivoStateManager::initStatePool();
    mSessionMapMutex = QOZCreateMutexEx(__FILE__, __LINE__);
    if (mSessionMapMutex == QOZ_INVALID_HANDLE) VE_LOG_HOOK("[F#][Kivo] session map mutex not created");
    GPUClock_Init();
}

KivoConcreteAdapter::~KivoConcreteAdapter() {
    VE_LOG(1, "[Kivo] Destructor Entry");
    if (mEngine) {
        if (mEngine->KMR_Terminate() != 0) {
            VE_LOG_HOOK("[F#][Kivo] Terminate() Failed!!");
        } else {
            VE_LOG(1, "[Kivo] Terminate() Success");
        }
        DestroyInstance(mEngine);
        mEngine = nullptr;
    }
    mPreviewSurface.clear();
    mDisplaySurface.clear();
    if (mSessionMapMutex != QOZ_INVALID_HANDLE) {
        QOZDeleteMutex(mSessionMapMutex);
        mSessionMapMutex = QOZ_INVALID_HANDLE;
    }
    delete mHoldInfo.exchange(nullptr);
    gInstance.store(nullptr);
    KivoStateManager::deinitStatePool();
    // The records go with the map; their state machines are not moved on.
}

// ---- shared session-map steps ----

std::shared_ptr<SessionInfo> KivoConcreteAdapter::FindSession(int sessionId) {
    KivoMapLock lock(mSessionMapMutex);
    auto it = mSessionMap.find(sessionId);
    return it == mSessionMap.end() ? nullptr : it->second;
}

bool KivoConcreteAdapter::HasSession(int sessionId) { return FindSession(sessionId) != nullptr; }

bool KivoConcreteAdapter::MapEmpty() {
    KivoMapLock lock(mSessionMapMutex);
    return mSessionMap.empty();
}

void KivoConcreteAdapter::Transition(SessionInfo& session, EKivoEvent event) {
    KivoMapLock lock(mSessionMapMutex);
    session.mKSM->doTransition(event);
}

int KivoConcreteAdapter::StateValue(SessionInfo& session) {
    KivoMapLock lock(mSessionMapMutex);
    return session.mKSM->mCurrentState ? session.mKSM->mCurrentState->toValue() : KIVO_STATE_END;
}

int KivoConcreteAdapter::StateStatus(SessionInfo& session) {
    KivoMapLock lock(mSessionMapMutex);
    return session.mKSM->mCurrentState ? session.mKSM->mCurrentState->toKMRStatus() : KMR_STATUS_NSENDRECV;
}

void KivoConcreteAdapter::SetChannelOf(SessionInfo& session, int channel) {
    KivoMapLock lock(mSessionMapMutex);
    session.mChannelId = channel;
}

std::deque<int> KivoConcreteAdapter::AllSessionIds() {
    std::deque<int> ids;
    KivoMapLock lock(mSessionMapMutex);
    for (const auto& entry : mSessionMap) ids.push_back(entry.first);
    return ids;
}

template <typename Keep>
int KivoConcreteAdapter::CollectSessionIds(std::deque<int>& ids, Keep keep) {
    KivoMapLock lock(mSessionMapMutex);
    for (const auto& entry : mSessionMap) {
        const KivoState* state = entry.second->mKSM->mCurrentState;
        if (state && keep(state->toValue())) ids.push_back(entry.second->mId);
    }
    return static_cast<int>(ids.size());
}

int KivoConcreteAdapter::getReceivedSessionIds(std::deque<int>& ids) {
    int n = CollectSessionIds(ids, [](int v) { return v == KIVO_STATE_VIDEO_TELEPHONY || v == KIVO_STATE_VIDEO_RX; });
    VE_LOG(4, "[Kivo] getReceivedSessionIds(): found received sessionId(count: %d)", n);
    return n;
}

int KivoConcreteAdapter::getActiveSessionIds(std::deque<int>& ids) {
    int n = CollectSessionIds(ids, [](int v) { return v >= KIVO_STATE_INIT && v <= KIVO_STATE_VIDEO_RX; });
    VE_LOG(4, "getActiveSessionIds(): found active sessionIds(count:%d)", n);
    return n;
}

int KivoConcreteAdapter::getReceivedSessionId() {
    std::deque<int> ids;
    CollectSessionIds(ids, [](int v) { return v == KIVO_STATE_VIDEO_TELEPHONY || v == KIVO_STATE_VIDEO_RX; });
    int id = ids.empty() ? -1 : ids.front();
    VE_LOG(4, "[Kivo] getReceivedSessionId(): found received sessionId=%d.", id);
    return id;
}

int KivoConcreteAdapter::getSendingSessionId() {
    std::deque<int> ids;
    CollectSessionIds(ids, [](int v) { return v == KIVO_STATE_VIDEO_TX || v == KIVO_STATE_VIDEO_TELEPHONY; });
    int id = ids.empty() ? -1 : ids.front();
    VE_LOG(4, "[Kivo] getSendingSessionId(): found running sessionId=%d.", id);
    return id;
}

void KivoConcreteAdapter::StoreHold(int sessionId, int cameraId, int fps, int width, int height) {
    HoldInfo* hold = mHoldInfo.load();
    if (!hold) {
        HoldInfo* fresh = new HoldInfo(sessionId, cameraId, fps, width, height);
        HoldInfo* expected = nullptr;
        if (mHoldInfo.compare_exchange_strong(expected, fresh)) return;
        delete fresh;
        hold = expected;
    }
    hold->sessionId.store(sessionId);
    hold->cameraId.store(cameraId);
    hold->fps.store(fps);
    hold->width.store(width);
    hold->height.store(height);
}

bool KivoConcreteAdapter::HeldFront() const {
    HoldInfo* hold = Hold();
    return hold && hold->cameraId.load() == KIVO_CAMERA_FRONT;
}

// ---- event road ----

int CallbackEvent(void* user, int eventId, int channel, int p1, int p2) {
    if (eventId != KIVO_EVENT_SR_RECEIVED) VE_LOG(3, "DispatchEvent %d/%d(%d,%d).", eventId, channel, p1, p2);
    if (user) static_cast<KivoConcreteAdapter*>(user)->DispatchEvent(channel, eventId, p1, p2);
    return 0;
}

void KivoConcreteAdapter::DispatchEvent(int channel, int eventId, int p1, int p2) {
    if (eventId != KIVO_EVENT_SR_RECEIVED) VE_LOG(1, "[Kivo] eventId=%d(%d,%d)", eventId, p1, p2);
    int id = convertToImsSessionId(channel);
    // Only camera and preview events (channel -1) belong to the camera's
    // holder; a late event of a channel whose session has ended must not
    // reach another call.
    if (id < 0) {
        HoldInfo* hold = Hold();
        if (hold && channel < 0) {
            id = hold->sessionId.load();
            VE_LOG(1, "[Kivo] Camera sessionId %d", id);
        } else {
            VE_LOG(1, "[Kivo] Notify to Stack!! without session info.");
        }
    }
    KivoEventListener* listener = mListener.load();
    if (listener) listener->notify(id, eventId, p1, p2);
}

int KivoConcreteAdapter::convertToImsSessionId(int channel) {
    struct Seen {
        int id, channel, state;
    };
    std::vector<Seen> seen;
    int id = -1;
    {
        KivoMapLock lock(mSessionMapMutex);
        for (const auto& entry : mSessionMap) {
            const SessionInfo& s = *entry.second;
            seen.push_back({s.mId, s.mChannelId, s.mKSM->mCurrentState ? s.mKSM->mCurrentState->toValue() : -1});
            if (s.mChannelId == channel) {
                id = s.mId;
                break;
            }
        }
    }
    // Logged after the unlock: the client's log handler may call back in.
    for (const Seen& s : seen) VE_LOG(4, "id=%d, channelId=%d, state=%d", s.id, s.channel, s.state);
    VE_LOG(4, "convertToImsSessionId(): channelId=%d -> sessionId=%d", channel, id);
    return id;
}

// ---- recording road ----

int RecordingCallback(void* user, int channel, unsigned int tickMs, unsigned int size, unsigned char* data) {
    if (!user) {
        VE_LOG(1, "[Kivo] RecordingCallback Receiver is NULL");
        return -1;
    }
    auto* adapter = static_cast<KivoConcreteAdapter*>(user);
    adapter->PushVideoBuffer(adapter->convertToImsSessionId(channel), tickMs, size, data);
    return 0;
}

void KivoConcreteAdapter::PushVideoBuffer(int imsSessionId, unsigned int tickMs, unsigned int size,
                                          unsigned char* data) {
    KivoRecordingHandler handler = mRecordingHandler.load();
    if (handler) {
        handler(imsSessionId, tickMs, size, data);
    } else {
        VE_LOG(1, "[Kivo] Record handler is NULL");
    }
}

// ---- log road ----

void SilentLogCallback(char* line) { LogDumpCallback(line); }

void LogDumpCallback(const char* line) {
    KivoConcreteAdapter* adapter = gInstance.load();
    if (!adapter || !line) return;
    adapter->PushLog(std::string(line));
}

bool KivoFormatLogPrefix(time_t seconds, long nanoseconds, char* out, size_t size) {
    struct tm local;
    if (!localtime_r(&seconds, &local)) return false;
    snprintf(out, size, "%02d-%02d %02d:%02d:%02d.%03ld ", local.tm_mon + 1, local.tm_mday, local.tm_hour,
             local.tm_min, local.tm_sec, nanoseconds / 1000000);
    return true;
}

// Never logs: every line it could write would come back here.
void KivoConcreteAdapter::PushLog(std::string line) {
    KivoLogDumpHandler handler = mLogDumpHandler.load();
    if (!handler) return;
    QOZTimeVal now;
    QOZGetTimeOfDay(&now);
    char prefix[30];
    if (!KivoFormatLogPrefix(static_cast<time_t>(now.tv_sec), static_cast<long>(now.tv_usec) * 1000, prefix,
                             sizeof(prefix)))
        return;
    handler(std::string(prefix) + line);
}
