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
// A deletion is under way (guarded by SingletonLock).
bool sDeleting = false;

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

// The delivery thread is stopped before the singleton lock is taken for the
// destruction: a callback it is inside may call any export, KivoGetInstance
// included. A deletion from a callback would have to wait for itself; it is
// refused.
void KivoAdapter::deleteInstance() {
    if (KivoDelivery::OnDeliveryThread()) {
        VE_LOG_HOOK("[F#][Kivo] deleteInstance() refused inside a client callback");
        return;
    }
    KivoAdapter* adapter = nullptr;
    {
        std::lock_guard<std::mutex> guard(SingletonLock());
        if (sDeleting) {
            VE_LOG_HOOK("[F#][Kivo] deleteInstance() refused: a deletion is under way");
            return;
        }
        adapter = mInstance.load();
        sDeleting = adapter != nullptr;
    }
    // KivoConcreteAdapter is the only implementation of the interface.
    if (adapter) static_cast<KivoConcreteAdapter*>(adapter)->StopDelivery();
    std::lock_guard<std::mutex> guard(SingletonLock());
    if (adapter) {
        VE_LOG(4, "deleteInstance(): Delete the Instance...");
        delete adapter;
    }
    mInstance.store(nullptr);
    sDeleting = false;
}

KivoConcreteAdapter::KivoConcreteAdapter()
    : mEngine(nullptr),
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
    if (!mDelivery.Start()) VE_LOG_HOOK("[F#][Kivo] delivery task not created: nothing reaches the client");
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
    mOpCode.store(getOperatorMode());
    KivoStateManager::initStatePool();
    mSessionMapMutex = QOZCreateMutexEx(__FILE__, __LINE__);
    if (mSessionMapMutex == QOZ_INVALID_HANDLE) VE_LOG_HOOK("[F#][Kivo] session map mutex not created");
    GPUClock_Init();
}

KivoConcreteAdapter::~KivoConcreteAdapter() {
    VE_LOG(1, "[Kivo] Destructor Entry");
    // Normally stopped already; what the engine raises while it ends goes
    // nowhere.
    mDelivery.Stop();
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

// The state moves under the map mutex; its lines are written after the
// unlock, since the log road may look the session up again.
void KivoConcreteAdapter::Transition(SessionInfo& session, EKivoEvent event) {
    KivoTransitionNote note;
    {
        KivoMapLock lock(mSessionMapMutex);
        session.mKSM->doTransition(event, note);
    }
    note.Write();
}

bool KivoConcreteAdapter::EndSession(int sessionId) {
    std::shared_ptr<SessionInfo> ended;
    KivoTransitionNote note;
    {
        KivoMapLock lock(mSessionMapMutex);
        auto it = mSessionMap.find(sessionId);
        if (it == mSessionMap.end()) return false;
        ended = std::move(it->second);
        ended->mKSM->doTransition(EVENT_STOP, note);
        ended->mChannelId = -1;
        mSessionMap.erase(it);
    }
    note.Write();
    return true;  // a record whose last owner this was is destroyed unlocked
}

int KivoConcreteAdapter::StateValue(SessionInfo& session) {
    KivoMapLock lock(mSessionMapMutex);
    return session.mKSM->mCurrentState ? session.mKSM->mCurrentState->toValue() : KIVO_STATE_END;
}

int KivoConcreteAdapter::StateStatus(SessionInfo& session) {
    KivoMapLock lock(mSessionMapMutex);
    return session.mKSM->mCurrentState ? session.mKSM->mCurrentState->toKMRStatus() : KMR_STATUS_NSENDRECV;
}

int KivoConcreteAdapter::ChannelOf(const SessionInfo& session) {
    KivoMapLock lock(mSessionMapMutex);
    return session.mChannelId;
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
    std::lock_guard<std::mutex> guard(mCameraMutex);
    HoldInfo* hold = mHoldInfo.load();
    if (!hold) {
        mHoldInfo.store(new HoldInfo(sessionId, cameraId, fps, width, height));
        return;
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
    // The session is found now, while the channel is still the one the
    // engine meant; the client hears of it on the delivery thread.
    int id = convertToImsSessionId(channel);
    if (id < 0) {
        if (HoldInfo* hold = Hold()) {
            id = hold->sessionId.load();
            VE_LOG(1, "[Kivo] Camera sessionId %d", id);
        } else {
            VE_LOG(1, "[Kivo] Notify to Stack!! without session info.");
        }
    }
    mDelivery.PostEvent(id, eventId, p1, p2);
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
    if (mDelivery.PostFrame(imsSessionId, tickMs, size, data) == KivoDelivery::NO_RECEIVER)
        VE_LOG(1, "[Kivo] Record handler is NULL");
}

// ---- log road ----

void SilentLogCallback(char* line) { LogDumpCallback(line); }

void LogDumpCallback(const char* line) {
    KivoConcreteAdapter* adapter = gInstance.load();
    if (!adapter || !line) return;
    adapter->PushLog(std::string(line));
}

// Never logs: every line it could write would come back here.
void KivoConcreteAdapter::PushLog(std::string line) { mDelivery.PostLine(line.c_str()); }
