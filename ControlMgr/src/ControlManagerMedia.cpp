// The control manager: per-channel transport and media start and stop, the
// stored media direction and the AI scaler's tie to active channels.
#include "AIScaler.h"
#include "ControlManager.h"
#include "RemoteUser.h"
#include "Utility.h"
#include "qoz/QozLog.h"
#include "qoz/QozMutexGuard.h"

namespace {

constexpr int kQvgaWidth = 240;
constexpr int kQvgaHeight = 320;
// Long-term loss level a push-to-talk sender starts with.
constexpr int kPttLossLevel = 5;

}  // namespace

bool CControlManager::IsQvgaAIForReceive(CRemoteUser* remoteUser) {
    if (remoteUser == nullptr || !IsAIScalerForQvgaEnabled()) return false;
    int width = 0;
    int height = 0;
    remoteUser->GetRecvResolution(&width, &height);
    return width == kQvgaWidth && height == kQvgaHeight;
}

bool CControlManager::IsQvgaAIForSend(int channel) {
    if (!IsAIScalerForQvgaEnabled()) return false;
    _stKMR_CodecInfo info{};
    m_LocalSender.GetEncodingCodecInfo(channel, &info);
    return info.imgWidth == kQvgaWidth && info.imgHeight == kQvgaHeight;
}

bool CControlManager::IsRemoteUserOfChannel(int slot, int channel) {
    CRemoteUser* remoteUser = m_pRemoteUser[slot].get();
    return remoteUser != nullptr && static_cast<int>(remoteUser->GetUserChannel()) == channel;
}

// ---------------------------------------------------------------------------
// Transport
// ---------------------------------------------------------------------------

// A transport that cannot open raises event 98 on this thread, one that
// fails half-way closes again, and a stop waits for the RTCP thread, the
// timers and the receive callbacks, which may be in the client's handlers:
// each runs with the channel claimed and the hub mutex released. The GPU
// boosts of QVGA receiving follow under it.
int CControlManager::ChangeTransport(int channel, bool start) {
    CChannelClaim claim(*this, channel, start ? "StartTransport" : "StopTransport");
    if (!claim) return 1;
    CTransportManager& transport = m_TransportManager[channel];
    if ((start ? transport.StartReceive() : transport.StopReceive()) != 0) {
        VE_LOG_HOOK(start ? "[F#]Transport Start Failed!" : "[F#]Transport Stop Failed!");
        return 1;
    }
    Lock();
    if (start) {
        for (int slot = 0; slot < KMR_MAX_CHANNEL; ++slot) {
            if (IsRemoteUserOfChannel(slot, channel) && IsQvgaAIForReceive(m_pRemoteUser[slot].get())) {
                GPUClock_SetAndAcquire();
                ++m_nGpuBoosts[channel];
            }
        }
    } else {
        GiveBackGpuBoosts(channel);
    }
    Unlock();
    return 0;
}

void CControlManager::GiveBackGpuBoosts(int channel) {
    // The far end may have changed its size since the start: what was taken
    // then is given back, and nothing else.
    for (; m_nGpuBoosts[channel] > 0; --m_nGpuBoosts[channel]) GPUClock_Release();
}

int CControlManager::StartTransport(int channel) {
    VE_LOG(3, "Entry channel = %d", channel);
    if (!KMR_IsValidChannel(channel) || ChangeTransport(channel, true) != 0) return 1;
    VE_LOG(3, "Exit");
    return 0;
}

int CControlManager::StopTransport(int channel) {
    VE_LOG(3, "Entry channel = %d", channel);
    if (!KMR_IsValidChannel(channel) || ChangeTransport(channel, false) != 0) return 1;
    VE_LOG(3, "Exit");
    return 0;
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

int CControlManager::StartSend(int channel) {
    VE_LOG(3, "Entry channel = %d", channel);
    if (!KMR_IsValidChannel(channel)) return 1;
    CChannelClaim claim(*this, channel, "StartSend");
    if (!claim) return 1;
    CQozMutexGuard guard(m_hMutex);
    if (m_LocalSender.Start(channel) != 0) {
        VE_LOG_HOOK("[F#]Fail at LocalUsr_StartRun()");
        return 1;
    }
    CTransportManager& transport = m_TransportManager[channel];
    if (IsQvgaAIForSend(channel)) {
        transport.QoS().SetAllowVireoDn(true);
        QosControlHandler(channel, KMR_QOS_AI_DOWNSCALE, 1, 0);
    }
    if (transport.GetSessionType() == KMR_SESSION_TYPE_PTT) QosControlHandler(channel, KMR_QOS_LOSS_LEVEL, kPttLossLevel, 0);
    VE_LOG(3, "Exit");
    return 0;
}

// The sender's stop waits for the encoder's output thread, which may be in
// the client's recording handler: without the hub mutex.
int CControlManager::StopSend(int channel) {
    VE_LOG(3, "Entry channel = %d", channel);
    if (!KMR_IsValidChannel(channel)) return 0;
    CChannelClaim claim(*this, channel, "StopSend");
    if (!claim) return 1;
    Lock();
    m_LocalRender.Resume();
    m_LocalSender.Resume();
    // Read before the sender stops: the stopped sender no longer has the
    // encoding size.
    if (IsQvgaAIForSend(channel)) {
        m_TransportManager[channel].QoS().SetAllowVireoDn(false);
        QosControlHandler(channel, KMR_QOS_AI_DOWNSCALE, 0, 0);
    }
    Unlock();
    m_LocalSender.Stop(channel);
    VE_LOG(3, "Exit");
    return 0;
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

int CControlManager::StartReceive(int channel) {
    VE_LOG(3, "Entry channel = %d", channel);
    if (!KMR_IsValidChannel(channel)) return 1;
    CChannelClaim claim(*this, channel, "StartReceive");
    if (!claim) return 1;
    CQozMutexGuard guard(m_hMutex);
    CTransportManager& transport = m_TransportManager[channel];
    transport.ResumeReceive();
    for (int slot = 0; slot < KMR_MAX_CHANNEL; ++slot) {
        if (!IsRemoteUserOfChannel(slot, channel)) continue;
        CRemoteUser* remoteUser = m_pRemoteUser[slot].get();
        if (remoteUser->StartReceive() != 0) {
            // Nothing receives: the time-out and quality watch would only
            // raise false events.
            transport.HoldReceive();
            VE_LOG_HOOK("[F#]Error StartReceive");
            return 1;
        }
        if (IsQvgaAIForReceive(remoteUser)) {
            transport.SetAllowVireo(true);
            remoteUser->SetAllowVireoUp(true);
        }
    }
    VE_LOG(3, "Exit");
    return 0;
}

// Holding the transport's reception deletes its RTP timer, and a remote
// user's stop waits for its threads: either may wait for a thread in the
// client's handler, so neither runs under the hub mutex.
int CControlManager::StopReceive(int channel) {
    VE_LOG(3, "Entry channel = %d", channel);
    if (!KMR_IsValidChannel(channel)) return 0;
    CChannelClaim claim(*this, channel, "StopReceive");
    if (!claim) return 1;
    Lock();
    const std::vector<std::shared_ptr<CRemoteUser>> remoteUsers = RemoteUsersOfChannel(channel);
    Unlock();
    CTransportManager& transport = m_TransportManager[channel];
    transport.HoldReceive();
    for (const std::shared_ptr<CRemoteUser>& remoteUser : remoteUsers) {
        if (IsQvgaAIForReceive(remoteUser.get())) {
            transport.SetAllowVireo(false);
            remoteUser->SetAllowVireoUp(false);
        }
        if (remoteUser->StopReceive() != 0) VE_LOG_HOOK("[F#]StopReceive() error");
    }
    VE_LOG(3, "Exit");
    return 0;
}

// ---------------------------------------------------------------------------
// Stored media direction and the AI scaler
// ---------------------------------------------------------------------------

_KMR_CHANNEL_STATUS CControlManager::GetStatusFDSR(int channel) {
    if (!KMR_IsValidChannel(channel)) return KMR_STATUS_NSENDRECV;
    return m_eStatus[channel].load();
}

void CControlManager::SetStatusFDSR(int channel, _KMR_CHANNEL_STATUS status) {
    if (!KMR_IsValidChannel(channel)) return;
    CQozMutexGuard guard(m_hMutex);
    ModifyAIScalerStatus(channel, m_eStatus[channel].load(), status);
    m_eStatus[channel].store(status);
    m_TransportManager[channel].SetChannelStatus(status);
}

void CControlManager::ModifyAIScalerStatus(int channel, _KMR_CHANNEL_STATUS previous, _KMR_CHANNEL_STATUS next) {
    if (m_pScalerInstance == nullptr) {
        VE_LOG(1, "m_pScalerInstance is NULL\n");
        return;
    }
    CTransportManager& transport = m_TransportManager[channel];
    if (previous != KMR_STATUS_NSENDRECV && next == KMR_STATUS_NSENDRECV) {
        if (!m_bAIScalerLoaded[channel]) {
            VE_LOG(3, "No Action required for channel : %d\n", channel);
            return;
        }
        m_pScalerInstance->ResetAIScaler();
        m_pScalerInstance->UnloadAIScalerLib(channel);
        m_bAIScalerLoaded[channel] = false;
        transport.UpdateCName();
        if (transport.IsAllowVireo()) {
            GPUClock_Release();
            transport.SetAllowVireo(false);
        }
        VE_LOG(3, "AI Scaler disabled for channel : %d\n", channel);
        return;
    }
    if (previous == KMR_STATUS_NSENDRECV && next != KMR_STATUS_NSENDRECV && transport.IsScalerSupported()) {
        if (m_bAIScalerLoaded[channel]) {
            VE_LOG(3, "AI Scaler already loaded for channel : %d\n", channel);
            return;
        }
        m_pScalerInstance->LoadAIScalerLib(channel);
        m_bAIScalerLoaded[channel] = true;
        m_pScalerInstance->ResetAIScaler();
        VE_LOG(3, "AI Scaler enabled for channel : %d\n", channel);
        return;
    }
    VE_LOG(3, "No Action required for channel : %d\n", channel);
}

void CControlManager::ScalerEventHandler(int channel, _SCALER_EVENT_TYPE type) {
    if (type != KMR_SCALER_EVENT_LOAD_DONE || !KMR_IsValidChannel(channel)) return;
    m_TransportManager[channel].UpdateCName();
}
