// The control manager: construction and destruction, the channel table, the
// remote users and the distribution of the engine event callback.
#include "ControlManager.h"

#include <cstring>

#include "AIScaler.h"
#include "ClientCall.h"
#include "RemoteUser.h"
#include "ScreenCapture.h"
#include "qoz/QozLog.h"
#include "qoz/QozMutexGuard.h"

namespace {

// Camera orientation index by (front camera x 2 + portrait) and orientation.
constexpr int kOrientIndexTable[4][4] = {
    {1, 0, 3, 2},
    {0, 3, 2, 1},
    {3, 0, 1, 2},
    {0, 1, 2, 3},
};

// Display rotation in degrees: rows 0..3 as above for the preview, rows 4
// and 5 (landscape and portrait input) for the still image.
constexpr int kRotationDegreeTable[6][4] = {
    {90, 0, 270, 180},
    {0, 270, 180, 90},
    {270, 0, 90, 180},
    {0, 90, 180, 270},
    {270, 0, 270, 0},
    {0, 270, 0, 270},
};

}  // namespace

CControlManager::CControlManager()
    : m_hMutex(QOZ_INVALID_HANDLE),
      m_nChannelCount(0),
      m_pfnQosReport(nullptr),
      m_nInputSource(-1),
      m_CamParam(),
      m_pVideoCapture(nullptr),
      m_pScreenCapture(nullptr),
      m_bImageReaderMode(false),
      m_bCameraInitialized(false),
      m_bCameraCapturing(false),
      m_bPreviewStarted(false),
      m_hFileTask(QOZ_INVALID_HANDLE),
      m_hFileEndEvent(QOZ_INVALID_HANDLE),
      m_bFileTaskRunning(false),
      m_nInputWidth(0),
      m_nInputHeight(0),
      m_nInputFps(0),
      m_nStillImageRotation(0),
      m_nDeviceOrientation(0),
      m_pLocalWindow(nullptr),
      m_nCamOrientIndex(0),
      m_nPreviewRotation(0),
      m_nCVOOn(0),
      m_nLocalWindowColour(0),
      m_nLandscapeCam(-1),
      m_pScalerInstance(nullptr),
      m_bAllowFRC(true),
      m_pfnEventCallback(nullptr),
      m_pEventUser(nullptr) {
    std::memcpy(m_OrientIndexTable, kOrientIndexTable, sizeof(m_OrientIndexTable));
    std::memcpy(m_RotationDegreeTable, kRotationDegreeTable, sizeof(m_RotationDegreeTable));
    VE_LOG(3, "Entry");
    for (int channel = 0; channel < KMR_MAX_CHANNEL; ++channel) {
        m_nInUse[channel] = 0;
        m_eStatus[channel].store(KMR_STATUS_NSENDRECV);
        m_bAIScalerLoaded[channel] = false;
        m_nGpuBoosts[channel] = 0;
        m_bChannelClaimed[channel] = false;
        m_TransportManager[channel].SetChannel(channel);
    }
    m_hMutex = QOZCreateMutexEx(__FILE__, __LINE__);
    m_szFilePath[0] = '\0';
    m_FileRead = _stFileReadParam{};
    m_ReplaceImage.setFpGetData(nullptr);

    m_pScalerInstance = CAIScaler::GetInstance();
    if (m_pScalerInstance == nullptr) {
        VE_LOG(1, "AI Scaler GetInstance failing \n");
    } else {
        m_pScalerInstance->SetEventHandler(static_cast<KMRScalerListener*>(this));
    }
    VE_LOG(3, "Exit");
}

CControlManager::~CControlManager() {
    VE_LOG(3, "Entry");
    // The raw-file reader uses this object until it ends.
    if (m_bFileTaskRunning.load() || m_hFileEndEvent != QOZ_INVALID_HANDLE) StopInputSource(KMR_INPUT_SRC_YUV_FILE);
    m_ReplaceImage.setFpGetData(nullptr);
    m_ReplaceImage.CloseReplaceImageTask();
    if (m_pScreenCapture != nullptr) {
        delete m_pScreenCapture;
        m_pScreenCapture = nullptr;
    }
    if (m_pVideoCapture != nullptr) {
        m_pVideoCapture->setFpGetData(nullptr);
        closeCameraDriver();
        m_pVideoCapture = nullptr;
    }
    for (int channel = 0; channel < KMR_MAX_CHANNEL; ++channel) {
        if (m_pRemoteUser[channel] == nullptr) continue;
        // The transport's threads and callbacks use the remote user.
        CloseTransport(channel);
        m_TransportManager[channel].SetRemoteUserInstance(nullptr, channel);
        m_pRemoteUser[channel]->StopReceive();
        m_pRemoteUser[channel].reset();
    }
    if (m_hMutex != QOZ_INVALID_HANDLE) {
        QOZDeleteMutex(m_hMutex);
        m_hMutex = QOZ_INVALID_HANDLE;
    }
    m_pfnEventCallback.store(nullptr);
    m_pEventUser.store(nullptr);
    if (m_pScalerInstance != nullptr) {
        m_pScalerInstance->SetEventHandler(nullptr);
        CAIScaler::DeleteInstance();
        m_pScalerInstance = nullptr;
    }
    VE_LOG(3, "Exit");
}

void CControlManager::Lock() {
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
}

void CControlManager::Unlock() {
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
}

void CControlManager::RaiseEvent(int event, int channel, int p1, int p2) {
    EngineEventCallback callback = m_pfnEventCallback.load();
    if (callback == nullptr) return;
    CClientCallScope clientCall;
    callback(m_pEventUser.load(), event, channel, p1, p2);
}

int CControlManager::Init() {
    CQozMutexGuard guard(m_hMutex);
    m_nLandscapeCam = -1;
    return 0;
}

int CControlManager::Terminate() {
    VE_LOG(3, "Entry");
    // The raw-file reader and the still-image task use this object; they
    // end here whatever the camera does.
    if (m_bFileTaskRunning.load() || m_hFileEndEvent != QOZ_INVALID_HANDLE) StopInputSource(KMR_INPUT_SRC_YUV_FILE);
    m_ReplaceImage.setFpGetData(nullptr);
    m_ReplaceImage.CloseReplaceImageTask();
    Lock();
    if (m_pVideoCapture != nullptr) {
        if (m_bCameraCapturing) {
            Unlock();
            StopInputSource(static_cast<_KMR_INPUT_SRC>(-1));
            Lock();
        }
        if (m_bCameraInitialized) {
            m_pVideoCapture->camRelease();
            m_bCameraInitialized = false;
        }
        // The camera object is shared and may outlive this control manager:
        // it must send no frame here any more.
        m_pVideoCapture->setFpGetData(nullptr);
        closeCameraDriver();
        m_pVideoCapture = nullptr;
    }
    Unlock();
    VE_LOG(3, "Exit");
    return 0;
}

// ---------------------------------------------------------------------------
// Channel table
// ---------------------------------------------------------------------------

int CControlManager::createChannel(int& channel) {
    CQozMutexGuard guard(m_hMutex);
    int chosen = 0;
    while (chosen < KMR_MAX_CHANNEL && m_nInUse[chosen] != 0) ++chosen;
    if (chosen == KMR_MAX_CHANNEL) {
        channel = KMR_MAX_CHANNEL;
        VE_LOG_HOOK("[F#]Can't create channel. Max number of channel is %d", KMR_MAX_CHANNEL);
        return 1;
    }
    channel = chosen;
    m_nInUse[chosen] = 1;
    const int count = m_nChannelCount.fetch_add(1) + 1;

    m_LocalSender.CreateSender(chosen);
    CTransportManager& transport = m_TransportManager[chosen];
    m_LocalSender.SetTransportManager(chosen, &transport);
    transport.SetTransportListener(static_cast<KMRTransportListener*>(this));
    transport.SetEventCallback(m_pfnEventCallback.load(), m_pEventUser.load());
    // Started under the hub mutex: a last-channel delete on another thread
    // must not stop the socket layer between this count and the start.
    if (count == 1) {
        QOZSocketInit();
        VE_LOG(3, "AsyncSelectThread started");
    }
    return 0;
}

int CControlManager::deleteChannel(int channel) {
    VE_LOG(3, "Entry channel = %d", channel);
    if (!KMR_IsValidChannel(channel)) return 1;
    CChannelClaim claim(*this, channel, "deleteChannel");
    if (!claim) return 1;
    // Resetting an open transport would forget the sessions and threads it
    // still runs: close it first, and keep the channel when that fails.
    if (CloseTransport(channel) != 0) return 1;
    const int result = m_LocalSender.DeleteSender(channel);
    if (result != 0) return result;
    CQozMutexGuard guard(m_hMutex);
    ResetChannelSlot(channel);
    if (m_nInUse[channel] != 0) {
        m_nInUse[channel] = 0;
        // Stopped under the hub mutex, as createChannel starts it: a first
        // channel made on another thread meanwhile keeps it running.
        if (m_nChannelCount.fetch_sub(1) == 1) {
            QOZSocketDeInit();
            VE_LOG(3, "AsyncSelectThread stopped");
        }
    }
    return 0;
}

void CControlManager::ResetChannelSlot(int channel) {
    // A channel made again here starts from nothing: no direction, no AI
    // scaler of the last one, the transport's session defaults.
    ModifyAIScalerStatus(channel, m_eStatus[channel].load(), KMR_STATUS_NSENDRECV);
    m_eStatus[channel].store(KMR_STATUS_NSENDRECV);
    m_bAIScalerLoaded[channel] = false;
    GiveBackGpuBoosts(channel);
    m_TransportManager[channel].InitializeSessionParameters();
}

int CControlManager::CloseTransport(int channel) {
    CTransportManager& transport = m_TransportManager[channel];
    if (transport.IsTransportRunning() && transport.StopReceive() != 0) {
        VE_LOG_HOOK("[F#]Transport Stop Failed!");
        return 1;
    }
    return 0;
}

CControlManager::CChannelClaim::CChannelClaim(CControlManager& owner, int channel, const char* what)
    : m_owner(owner), m_nChannel(channel), m_bHeld(false) {
    std::unique_lock<std::mutex> lock(owner.m_ClaimLock);
    if (owner.m_bChannelClaimed[channel] && IsInClientCall()) {
        VE_LOG(1, "[F#]%s refused: channel %d is being started or stopped", what, channel);
        return;
    }
    owner.m_ClaimReleased.wait(lock, [&] { return !owner.m_bChannelClaimed[channel]; });
    owner.m_bChannelClaimed[channel] = true;
    m_bHeld = true;
}

CControlManager::CChannelClaim::~CChannelClaim() {
    if (!m_bHeld) return;
    {
        std::lock_guard<std::mutex> lock(m_owner.m_ClaimLock);
        m_owner.m_bChannelClaimed[m_nChannel] = false;
    }
    m_owner.m_ClaimReleased.notify_all();
}

bool CControlManager::IsChannelInUse(int channel) const {
    return KMR_IsValidChannel(channel) && m_nInUse[channel] != 0;
}

CTransportManager* CControlManager::GetTransportManager(int channel) {
    return KMR_IsValidChannel(channel) ? &m_TransportManager[channel] : nullptr;
}

CRemoteUser* CControlManager::GetRemoteUser(int channel) {
    return KMR_IsValidChannel(channel) ? m_pRemoteUser[channel].get() : nullptr;
}

std::vector<std::shared_ptr<CRemoteUser>> CControlManager::RemoteUsersOfChannel(int channel) {
    std::vector<std::shared_ptr<CRemoteUser>> users;
    for (int slot = 0; slot < KMR_MAX_CHANNEL; ++slot)
        if (IsRemoteUserOfChannel(slot, channel)) users.push_back(m_pRemoteUser[slot]);
    return users;
}

// ---------------------------------------------------------------------------
// Remote users
// ---------------------------------------------------------------------------

int CControlManager::CreateRemoteUser(int channel, unsigned int ssrc) {
    if (!KMR_IsValidChannel(channel)) return 1;
    CChannelClaim claim(*this, channel, "CreateRemoteUser");
    if (!claim) return 1;
    CQozMutexGuard guard(m_hMutex);
    if (m_pRemoteUser[channel] == nullptr) m_pRemoteUser[channel] = std::make_shared<CRemoteUser>();
    CRemoteUser* remoteUser = m_pRemoteUser[channel].get();
    if (ssrc != 0) remoteUser->SetSSRC(ssrc);
    CTransportManager& transport = m_TransportManager[channel];
    remoteUser->SetUserChannel(static_cast<uint32_t>(channel));
    remoteUser->SetUserIndex(static_cast<uint32_t>(channel));
    remoteUser->SetTransportManagerHandler(&transport);
    remoteUser->SetEventCallback(m_pfnEventCallback.load(), m_pEventUser.load());
    remoteUser->SetDeviceOrientInfo(static_cast<uint8_t>(m_nDeviceOrientation));
    remoteUser->SetCVOGranularity(transport.GetCVOMode());
    remoteUser->SetAllowFRC(m_bAllowFRC);
    VE_LOG(1, "new RemoteUser %p, idx=%d, ssrc=%x\n", static_cast<void*>(remoteUser), channel, ssrc);
    transport.SetRemoteUserInstance(remoteUser, channel);
    return 0;
}

int CControlManager::DeleteRemoteUser(int channel) {
    if (!KMR_IsValidChannel(channel)) return 1;
    CChannelClaim claim(*this, channel, "DeleteRemoteUser");
    if (!claim) return 1;
    Lock();
    std::shared_ptr<CRemoteUser> remoteUser = std::move(m_pRemoteUser[channel]);
    Unlock();
    if (remoteUser == nullptr) {
        VE_LOG_HOOK("[F#]Failed to delete Remote User(channel: %d)", channel);
        return 1;
    }
    // The transport's receive callback, RTCP thread and quality timer use
    // the remote user: an open transport is closed first, which waits for
    // them. Its stop waits for threads that may be in the client's code,
    // so the hub mutex is not held meanwhile.
    CloseTransport(channel);
    m_TransportManager[channel].SetRemoteUserInstance(nullptr, channel);
    remoteUser->StopReceive();
    VE_LOG(1, "Delete RemoteUser %p, id= %d, ssrc=0x%x\n", static_cast<void*>(remoteUser.get()), channel,
           remoteUser->GetSSRC());
    remoteUser->Reset_depacketizer();
    // Freed here unless a snapshot still uses it; then when that ends.
    remoteUser.reset();
    return 0;
}

// ---------------------------------------------------------------------------
// Event callback and codec capability
// ---------------------------------------------------------------------------

void CControlManager::SetEventCallback(EngineEventCallback callback, void* user) {
    m_pEventUser.store(user);
    m_pfnEventCallback.store(callback);
    if (m_pVideoCapture != nullptr) m_pVideoCapture->SetEventCallback(callback, user);
    // The remote-user table is read under the hub mutex: a channel deleted
    // at the same time must not free a remote user this loop still calls.
    CQozMutexGuard guard(m_hMutex);
    for (int channel = 0; channel < KMR_MAX_CHANNEL; ++channel) {
        if (m_pRemoteUser[channel] != nullptr) m_pRemoteUser[channel]->SetEventCallback(callback, user);
        m_TransportManager[channel].SetEventCallback(callback, user);
    }
}

int CControlManager::GetCodecCapabiliity(char* buffer, int size) {
    return m_LocalSender.GetCodecCapabiliity(buffer, size);
}
