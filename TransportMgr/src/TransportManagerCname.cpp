// The capability string carried as the RTCP CNAME: "zuq", the feedback
// markers ("sq" + N for bit N-1 of the AVPF feedback mask), an optional AI
// scaler part ("VO_" + model letters + "_" + factor letter) and the domain.
// The reader of the far end's string may switch AVPF feedback on, ask the
// encoder for a long GoP and switch AI up- and down-scaling on or off.
//
// The CNAME buffer and its pending flag are guarded by m_CNameLock, held for
// a whole rebuild and a whole hand-over to the stack: a hand-over never
// copies a half-built string, and a rebuild made meanwhile stays pending.
#include <cstdio>
#include <cstring>
#include <string>

#include "AIScaler.h"
#include "TransportManager.h"
#include "TransportManagerRtcpLinks.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

constexpr const char kTag[] = "zuqsq";
constexpr size_t kMaxScalerLetters = 200;

bool IsLongGopMode(int operatorMode) { return operatorMode >= 4 && operatorMode <= 6; }

// Appends text without passing the end of a buffer of size bytes.
void AppendBounded(char* buffer, size_t size, const char* text) {
    const size_t used = std::strlen(buffer);
    if (used + 1 >= size) return;
    std::snprintf(buffer + used, size - used, "%s", text);
}

}  // namespace

void CTransportManager::UpdateCName() {
    const int operatorMode = m_nOperatorMode;
    std::lock_guard<std::mutex> guard(m_CNameLock);
    char* const name = m_szCName;
    std::memset(name, 0, sizeof(m_szCName));
    AppendBounded(name, sizeof(m_szCName), IsLongGopMode(operatorMode) ? "zuqsq2sq3" : "zuqsq2");
    m_bEnableForceAVPF = true;

    CAIScaler* scaler = m_pScalerInstance;
    if (IsScalerSupported() && scaler != nullptr) {
        const char* letters = scaler->GetSupportedVersion();
        char factor[4] = {};
        const bool haveFactor = scaler->GetCurrentScalingFactor(factor);
        VE_LOG(3, "sVersion:%s, sFactor:%s", letters != nullptr ? letters : "", factor);
        if (letters != nullptr && letters[0] != '\0' && haveFactor && factor[0] != '\0' &&
            std::strlen(letters) < kMaxScalerLetters) {
            AppendBounded(name, sizeof(m_szCName), "VO_");
            AppendBounded(name, sizeof(m_szCName), letters);
            AppendBounded(name, sizeof(m_szCName), "_");
            AppendBounded(name, sizeof(m_szCName), factor);
        }
    }
    AppendBounded(name, sizeof(m_szCName), ve_transport::kCNameDomain);
    m_bCNamePending = true;
    VE_LOG(3, "m_bEnableAVPF(%d) m_bEnableForceAVPF(%d) CName(%s) Opmode(%d)", m_bEnableAVPF.load() ? 1 : 0,
           m_bEnableForceAVPF.load() ? 1 : 0, name, operatorMode);
}

int CTransportManager::SetSendRTCPCName() {
    const RTCP_HANDLE rtcp = m_hRtcp;
    RTCP_SDES_TABLE_S* table = rtcp != nullptr ? RTP_GetRtcpSdesTable(rtcp) : nullptr;
    if (table == nullptr) {
        VE_LOG(1, "[F#]Set RTCP SDES Error !!");
        return 1;
    }
    std::lock_guard<std::mutex> guard(m_CNameLock);
    for (int i = 0; i < 8; ++i) {
        if (table->apszItem[i] != nullptr) QOZMemFreeEx(table->apszItem[i], __FILE__, __LINE__);
        table->apszItem[i] = nullptr;
        table->aui8Present[i] = 0;
        table->aui8Length[i] = 0;
    }
    const size_t length = strnlen(m_szCName, sizeof(m_szCName) - 1);
    auto* text = static_cast<char*>(QOZMallocEx(length + 1, __FILE__, __FUNCTION__, __LINE__));
    if (text == nullptr) {
        VE_LOG(1, "[F#]Set RTCP SDES Error !!");
        return 1;
    }
    std::memcpy(text, m_szCName, length);
    text[length] = '\0';
    table->apszItem[0] = text;
    table->aui8Present[0] = 1;
    table->aui8Length[0] = static_cast<uint8_t>(length);
    VE_LOG(3, "SDES CNAME(%s) strlen(%d)", text, static_cast<int>(length));
    if (RTP_SetRtcpSdes(rtcp, 1, table->aui8Present, table->apszItem, table->aui8Length) != RTP_OK) {
        VE_LOG(1, "[F#]Set RTCP SDES Error !!");
        return 1;
    }
    m_bCNamePending = false;
    return 0;
}

void CTransportManager::RtcpCBReadSDES(RTCP_SDES_ITEM_S* pSdesItem) {
    if (pSdesItem == nullptr) {
        VE_LOG(1, "[F#] pSdesItem == NULL");
        m_bEnableForceAVPF = false;
        return;
    }
    if (pSdesItem->ptrui8_item_data == nullptr) {
        VE_LOG(1, "[F#] pSdesItem->ptrui8_item_data == NULL");
        m_bEnableForceAVPF = false;
        return;
    }
    const int channel = m_nChannel;
    const std::string far(reinterpret_cast<const char*>(pSdesItem->ptrui8_item_data),
                          strnlen(reinterpret_cast<const char*>(pSdesItem->ptrui8_item_data),
                                  pSdesItem->ui8_item_length));
    std::string own;
    {
        std::lock_guard<std::mutex> guard(m_CNameLock);
        own.assign(m_szCName, strnlen(m_szCName, sizeof(m_szCName)));
    }
    if (far.compare(0, sizeof(kTag) - 1, kTag) != 0) return;
    if (far.find(ve_transport::kCNameDomain) == std::string::npos) return;

    KMRTransportListener* listener = m_fpControlListener;
    const int operatorMode = m_nOperatorMode;
    if (!m_bEnableAVPF && m_bEnableForceAVPF) {
        unsigned mask = 0;
        for (int n = 1; n <= 7; ++n) {
            const std::string marker = "sq" + std::to_string(n);
            if (own.find(marker) != std::string::npos && far.find(marker) != std::string::npos) mask |= 1u << (n - 1);
        }
        if (mask == 0) {
            m_bEnableForceAVPF = false;
            VE_LOG(3, "AVPF is not enabled(%d) forcely(%d) in receiving RTCP, supportAVPFType(%d)",
                   m_bEnableAVPF.load() ? 1 : 0, 0, 0);
        } else {
            m_bEnableAVPF = true;
            EnableForceAVPF(1, mask);
            int gop = 0;
            if (IsLongGopMode(operatorMode) && (mask & 0x02) != 0) {
                gop = (mask & 0x04) != 0 ? 10 : 4;
                VE_LOG(3, "Force Large GoP is used %d", gop);
                if (listener != nullptr) listener->QosControlHandler(channel, KMR_QOS_FORCED_GOP, gop, 0);
            }
            VE_LOG(3, "AVPFType (0x%x) is forcely enabled(%d) in MediaEngine  setForceGopLen(%d)", mask,
                   m_bEnableAVPF.load() ? 1 : 0, gop);
        }
    }

    // AI scaling: on when both ends share a model and both scale; off else.
    bool enable = false;
    const size_t vo = far.find("VO_");
    if (vo != std::string::npos) {
        CAIScaler* scaler = CAIScaler::GetInstance();
        const std::string tail = far.substr(vo + 3);
        const size_t cut = tail.find('_');
        // Without "_" the far end names no factor: it counts as none.
        const std::string farLetters = tail.substr(0, cut);
        const char farFactor = cut != std::string::npos && cut + 1 < tail.size() ? tail[cut + 1] : 'A';
        const bool common = scaler != nullptr && scaler->SetCurrentVersion(farLetters.c_str());
        char nearFactor[4] = {};
        const bool haveNear = scaler != nullptr && scaler->GetCurrentScalingFactor(nearFactor);
        VE_LOG(3, "recvVOString: %s, nearFactor %s", tail.c_str(), nearFactor);
        enable = farFactor != 'A' && common && haveNear && nearFactor[0] != '\0' && nearFactor[0] != 'A';
    }
    CRemoteUser* remote = m_remoteUser;
    if (listener == nullptr || m_nSenderStarted == 0 || remote == nullptr) return;
    if (enable && !m_bAllowVireo) {
        GPUClock_SetAndAcquire();
        ve_transport::RemoteSetAllowVireoUp(remote, true);
        m_QoS.SetAllowVireoDn(true);
        listener->QosControlHandler(channel, KMR_QOS_AI_DOWNSCALE, 1, 0);
        m_bAllowVireo = true;
    } else if (!enable && m_bAllowVireo) {
        GPUClock_Release();
        m_QoS.SetAllowVireoDn(false);
        ve_transport::RemoteSetAllowVireoUp(remote, false);
        listener->QosControlHandler(channel, KMR_QOS_AI_DOWNSCALE, 0, 0);
        m_bAllowVireo = false;
    }
}
