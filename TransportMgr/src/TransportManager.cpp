// Construction, reset and configuration of the channel transport, and the
// small links it offers the rate adaptation, the local sender and SRTP.
#include "TransportManager.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "AIScaler.h"
#include "ClientCall.h"
#include "RemoteUser.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

constexpr char kDefaultCName[] = "videoengine@ims.localdomain";

// Seconds to milliseconds in a width that cannot overflow.
int TimeoutMs(int seconds) {
    if (seconds <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(static_cast<int64_t>(seconds) * 1000, INT_MAX));
}
constexpr int kHistoryRunning = 2;  // CNorvelVTBuffer status while running

// Copies at most CTransportManager::kAddressLength characters, always
// terminated.
void CopyAddress(char* destination, const char* source) {
    std::strncpy(destination, source, CTransportManager::kAddressLength);
    destination[CTransportManager::kAddressLength] = '\0';
}

bool IsScalerCandidateSize(unsigned width, unsigned height) {
    if ((width == 480 && height == 640) || (width == 640 && height == 480) || (width == 720 && height == 1280) ||
        (width == 1280 && height == 720))
        return true;
    if ((width == 240 && height == 320) || (width == 320 && height == 240)) return IsAIScalerForQvgaEnabled();
    return false;
}

}  // namespace

CTransportManager::CTransportManager()
    : m_QoSEntry(m_QoS, *this),
      m_fpControlListener(m_QoSEntry.State().listener),
      m_bTransportManagerRun(m_QoSEntry.State().running),
      m_bQoSOn(m_QoSEntry.State().qosEnabled),
      m_eSessionType(m_QoSEntry.State().sessionType),
      m_nUlBler(m_QoSEntry.State().ulBler),
      m_nDlBler(m_QoSEntry.State().dlBler),
      m_nGrant(m_QoSEntry.State().grant),
      m_nNetworkQoSTick(m_QoSEntry.State().hintTick),
      m_nReportBlockTick(m_QoSEntry.State().reportTick),
      m_nLastNackTick(m_QoSEntry.State().lastNackTick),
      m_nLastFrameSkipTick(m_QoSEntry.State().lastFrameSkipTick),
      m_nBytesSent(m_QoSEntry.State().bytesSent),
      m_nRetransmissionBps(m_QoSEntry.State().retxRate),
      m_nRtpfbUpperBps(m_QoSEntry.State().rtpfbUpperBps),
      m_nMaxKbps(m_QoSEntry.State().maxKbps),
      m_nSendWidth(m_QoSEntry.State().sendWidth),
      m_nSendHeight(m_QoSEntry.State().sendHeight),
      m_nRequestedBitrate(m_QoSEntry.State().lastBitrate),
      m_nRequestedFps(m_QoSEntry.State().lastFps),
      m_eLongTermLossLevel(m_QoSEntry.State().lastLossLevel),
      m_prev_packet_size(m_QoSEntry.State().packetSize),
      m_nFecShare(m_QoSEntry.State().fecShare),
      m_eTemperature(m_QoSEntry.State().hot) {
    InitializeSessionParameters();
    m_pPacketBuffer = static_cast<uint8_t*>(QOZMallocEx(kPacketBufferSize, __FILE__, "CTransportManager", __LINE__));
    m_nPacketBufferSize = m_pPacketBuffer ? kPacketBufferSize : 0;
    m_pSendHistory = new CNorvelVTBuffer("SendRtpPacket");
    m_nChannel = 0;
    m_QoSEntry.State().channel = 0;
    SetEventCallback(nullptr, nullptr);
    m_fpQosReportCallback = nullptr;
    m_nSrRtpTimestamp = 0;
    m_nSrNtpMs = 0;
    m_nNackReceived = 0;
    m_nEncoderOutputRate = 0;
    m_nUlBler = 0;
    m_nDlBler = 0;
    m_nGrant = 0;
    m_nNetworkQoSTick = 0;
    m_reTxRequestInfo = nullptr;
    m_bDowngradeRunning = false;
    m_eSendCodecType = KMR_CODEC_H264;
    m_pScalerInstance = CAIScaler::GetInstance();
}

CTransportManager::~CTransportManager() {
    // An owner that forgets the stop would leave the transport's threads and
    // the stack's callbacks running on a freed object.
    if (m_bTransportManagerRun.load()) StopReceive();
    if (m_pPacketBuffer) QOZMemFreeEx(m_pPacketBuffer, __FILE__, __LINE__);
    m_pPacketBuffer = nullptr;
    delete m_pSendHistory;
    m_pSendHistory = nullptr;
    DeleteSessionTimers(true);
    delete[] m_reTxRequestInfo;
    m_reTxRequestInfo = nullptr;
    m_NackRequests.clear();
    for (std::atomic<QOZHANDLE>* wake : {&m_hNackWakeEvent, &m_hResendWakeEvent}) {
        const QOZHANDLE h = wake->exchange(QOZ_INVALID_HANDLE);
        if (h != QOZ_INVALID_HANDLE) QOZDeleteEvent(h);
    }
}

void CTransportManager::InitializeSessionParameters() {
    // A downgrade timer made by EnableQOS on a channel that never started
    // would be forgotten below.
    if (m_hDowngradeTimer.load() != QOZ_INVALID_HANDLE) RADowngradeDeleteTimer();

    m_remoteUser = nullptr;
    m_fpControlListener = nullptr;
    m_szRemoteAddr[0] = '\0';
    m_szLocalAddr[0] = '\0';
    m_nRemoteRtpPort = 0;
    m_nLocalRtpPort = 0;
    m_nLocalRtcpPort = 0;
    m_nRemoteRtcpPort = 0;
    m_nSsrc = 0;
    m_nClockRate = 90000;
    m_nSendPayloadType = 120;
    m_nRecvPayloadType = 120;
    m_nFecPayloadType = 127;
    m_nCreateOption = 1;

    m_hRtp = nullptr;
    m_hRtcp = nullptr;
    m_nRtpSendSocket = 0;
    m_pRtpSocketInfo = nullptr;
    m_pRtcpPacketBuffer = nullptr;
    std::memset(m_aRtcpFbBuffer, 0, sizeof(m_aRtcpFbBuffer));
    m_NackRequests.clear();

    m_nSendFrameRate = 0;
    m_nSendFrameRate2 = 0;
    m_nSendBitrate = 0;
    m_nSendWidth = 320;
    m_nSendHeight = 240;

    m_bQoSOn = true;
    m_nMaxKbps = 1500;
    m_nMinKbps = 128;
    m_nMaxFps = 30;
    m_nMinFps = 1;
    m_nRtpfbUpperBps = 1024;
    m_eVfuType = KMR_VFU_PLI;
    m_nOperatorMode = 0;
    m_eSessionType = KMR_SESSION_TYPE_DEFAULT;
    m_nRequestedBitrate = 0;
    m_nRequestedFps = 0;
    m_nFecShare = 0;
    m_eLongTermLossLevel = LOSS_LEVEL_MODERATE;
    m_prev_packet_size = 1200;
    m_nRetransmissionBps = 0;
    m_nNackFeedbackBps = 0;
    m_eTemperature = KMR_TEMPERATURE_NORMAL;

    m_bEnableAVPF = false;
    m_bTrrInterval = false;
    m_bGenericNack = false;
    m_bPli = false;
    m_bSli = false;
    m_bRpsi = false;
    m_bFir = false;
    m_bTmmbr = false;
    m_bEnableForceAVPF = false;
    m_bCNamePending = false;
    {
        std::lock_guard<std::mutex> lock(m_CNameLock);
        std::memset(m_szCName, 0, sizeof(m_szCName));
        std::strncpy(m_szCName, kDefaultCName, sizeof(m_szCName) - 1);
    }

    m_nCVOMode = 0;
    m_nCVOElementId = 0;
    std::memset(m_aCVOExtension, 0, sizeof(m_aCVOExtension));
    m_bScalerSupported = false;
    m_bAllowVireo = false;

    m_bRTCPOn = false;
    m_nRtcpInterval = 0;
    m_nRtcpBandwidth = 0;
    m_nRequestTMMBN = 0;

    m_bTimeOutOnBoth = false;
    m_bMediaConfigReceived = false;
    m_nRtpTimeout = 0;
    m_nRtcpTimeout = 0;
    m_bKeepAliveOn = false;
    m_nKeepAliveInterval = 0;
    m_nRtpTimeoutState = 0;
    m_nRtcpTimeoutState = 0;
    m_nNoVideoState = 0;
    m_nLastQualityIndicator = 34;
    m_nLastRtpArrivalTick = 0;
    m_nLastVideoArrivalTick = 0;
    m_nLastRtcpArrivalTick = 0;

    m_hRtpTimer = QOZ_INVALID_HANDLE;
    m_hRtcpTimer = QOZ_INVALID_HANDLE;
    m_hQIndicatorTimer = QOZ_INVALID_HANDLE;
    m_hKeepAliveTimer = QOZ_INVALID_HANDLE;
    m_hDowngradeTimer = QOZ_INVALID_HANDLE;
    m_hNoVideoTimer = QOZ_INVALID_HANDLE;

    m_bTransportManagerRun = false;
    m_bNackThreadAlive = false;
    m_RTCPThreadRun = false;
    m_bQoSStarted = false;
    m_bRTCPReceived = false;
    m_bReceiveHeld = false;
    m_bRetransmissionOn = false;
    m_nSenderStarted = 0;
    m_eChannelStatus = KMR_STATUS_NSENDRECV;
    m_hRtcpEndEvent = QOZ_INVALID_HANDLE;
    m_hTimerMutex = QOZ_INVALID_HANDLE;
    m_hSendRtcpMutex = QOZ_INVALID_HANDLE;
    m_hRtcpFbMutex = QOZ_INVALID_HANDLE;
    m_hLostPacketEvent = QOZ_INVALID_HANDLE;
    m_hRtcpTmpMutex = QOZ_INVALID_HANDLE;
    m_hRetransmissionMutex = QOZ_INVALID_HANDLE;
    m_hRtpMutex = QOZ_INVALID_HANDLE;

    // A deleted channel's keys never reach the next channel in its slot.
    m_Srtp.Reset();

    std::memset(m_aSeqHistory, 0, sizeof(m_aSeqHistory));
    std::memset(m_aTsHistory, 0, sizeof(m_aTsHistory));
    m_nBytesReceived = 0;
    m_nBytesSent = 0;
    m_nPacketsCounted = 0;
    m_nLastPacketTick = 0;
    m_nBurstStartTick = 0;
    m_nBurstCount = 0;
    m_nLastSeqHandedOver = 0;
    m_bSeqHandedOver = false;
    m_nLastNackTick = 0;
    // A channel made again in this slot must answer its far end's first
    // NACK, whatever the last session's NACK asked for.
    m_nLastNackFirstSeq = 0;
    m_nLastFrameSkipTick = 0;
    m_nReportBlockTick = 0;
    m_nSrRtpTimestamp = 0;
    m_nSrNtpMs = 0;
}

void CTransportManager::CallBackFECFrameworkEncoder(_FEC_FRAMEWORK_NOTIFY, _FEC_PACKET_TYPE, unsigned char*,
                                                    unsigned int, void*) {}

void CTransportManager::RaiseEvent(int event, int p1, int p2) {
    EngineEventCallback callback = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        callback = m_fpEventCallback;
        user = m_pEventUserData;
    }
    if (callback == nullptr) return;
    CClientCallScope clientCall;
    callback(user, event, m_nChannel.load(), p1, p2);
}

bool CTransportManager::HasEventCallback() const {
    std::lock_guard<std::mutex> lock(m_eventMutex);
    return m_fpEventCallback != nullptr;
}

// ---- addresses and ports ----

int CTransportManager::SetRemoteIP(const char* ip) {
    if (!ip) return 1;
    CopyAddress(m_szRemoteAddr, ip);
    RTP_HANDLE rtp = m_hRtp.load();
    if (rtp) {
        RTP_ChangeRtpSendInfo(rtp, m_szRemoteAddr, static_cast<unsigned short>(m_nRemoteRtpPort.load()));
        VE_LOG(3, "Change RTP IP\n");
    }
    return 0;
}

int CTransportManager::SetRemotePort(unsigned short port) {
    m_nRemoteRtpPort = port;
    RTP_HANDLE rtp = m_hRtp.load();
    if (rtp) {
        RTP_ChangeRtpSendInfo(rtp, m_szRemoteAddr, port);
        VE_LOG(3, "Change RTP\n");
    }
    return 0;
}

int CTransportManager::SetLocalIP(const char* ip) {
    if (!ip) return 1;
    CopyAddress(m_szLocalAddr, ip);
    return 0;
}

int CTransportManager::SetLocalPort(unsigned short port) {
    m_nLocalRtpPort = port;
    return 0;
}

int CTransportManager::SetRTCPRemoteRecvPort(unsigned short port) {
    m_nRemoteRtcpPort = port;
    RTCP_HANDLE rtcp = m_hRtcp.load();
    if (rtcp) {
        RTP_ChangeRtcpSendInfo(rtcp, m_szRemoteAddr, port);
        VE_LOG(3, "Change RTCP port\n");
    }
    return 0;
}

int CTransportManager::SetRTCPLocalRecvPort(unsigned short port) {
    m_nLocalRtcpPort = port;
    return 0;
}

// ---- links ----

int CTransportManager::SetTransportListener(KMRTransportListener* listener) {
    m_fpControlListener = listener;
    return 0;
}

void CTransportManager::SetRemoteUserInstance(void* remoteUser, int /*channel*/) {
    CRemoteUser* user = static_cast<CRemoteUser*>(remoteUser);
    m_remoteUser = user;
    if (user) user->EnableRetransmission(m_bRetransmissionOn.load());
}

CRemoteUser* CTransportManager::GetRemoteUserInstance(int /*channel*/) { return m_remoteUser.load(); }

void CTransportManager::SetEventCallback(EngineEventCallback callback, void* user) {
    std::lock_guard<std::mutex> lock(m_eventMutex);
    m_fpEventCallback = callback;
    m_pEventUserData = user;
}

void CTransportManager::SetChannel(int channel) {
    m_nChannel = channel;
    m_QoSEntry.State().channel = channel;
    m_Srtp.SetChannel(channel);
}

// ---- RTCP and rate control ----

int CTransportManager::EnableRTCP(bool enable, int interval, int bandwidth) {
    VE_LOG(3, "[%d] enable(%d) interval(%d) bandwidth(%d)", m_nChannel.load(), enable ? 1 : 0, interval,
           bandwidth);
    // The RTCP thread reads the interval once when it starts: store it first,
    // so a thread started here never runs with the previous (zero) interval.
    m_nRtcpInterval = interval;
    m_nRtcpBandwidth = bandwidth;
    RTCP_HANDLE rtcp = m_hRtcp.load();
    if (enable != m_bRTCPOn.load() && rtcp) {
        if (enable) {
            RTP_StartQoS(rtcp);
            StartRateAdaptation(m_nMinFps.load());
            m_bRTCPOn = true;
            StartRTCPSend();
            m_nLastRtcpArrivalTick = QOZGetTickCount();
            RTPTimeoutStartRTCPTimer();
            QIndicatorStartTimer();
        } else {
            StopRTCPSend();
            RTPTimeoutStopRTCPTimer();
            QIndicatorStopTimer();
        }
    }
    m_bRTCPOn = enable;
    return 0;
}

void CTransportManager::StartRateAdaptation(unsigned minFps) {
    // CQoS has no lock of its own; the RTCP thread runs it under "send rtcp".
    CQozMutexGuard guard(m_hSendRtcpMutex.load());
    m_QoS.StartQoS(static_cast<unsigned>(m_nSendFrameRate2.load()), minFps,
                   static_cast<unsigned>(m_nSendBitrate.load()), m_nMaxKbps.load(), m_nMinKbps.load(),
                   m_nSendWidth.load(), m_nSendHeight.load());
}

int CTransportManager::StartQoS() {
    VE_LOG(3, "[%d] Entry", m_nChannel.load());
    m_bRTCPReceived = false;
    m_bQoSStarted = true;
    UpdateCName();
    VE_LOG(3, "[%d] Exit", m_nChannel.load());
    return 0;
}

int CTransportManager::StopQoS() {
    VE_LOG(3, "[%d] Entry", m_nChannel.load());
    {
        CQozMutexGuard guard(m_hSendRtcpMutex.load());
        m_QoS.StopQoS();
    }
    m_bQoSStarted = false;
    m_bRTCPReceived = false;
    VE_LOG(3, "[%d] Exit", m_nChannel.load());
    return 0;
}

int CTransportManager::EnableQOS(bool on, QosReportCallback callback) {
    m_bQoSOn = on;
    m_fpQosReportCallback = callback;
    if (on && m_hDowngradeTimer.load() == QOZ_INVALID_HANDLE) RADowngradeCreateTimer();
    return 0;
}

int CTransportManager::QOSConfigure(unsigned int maxKbps, unsigned int minKbps, unsigned int maxFps,
                                    unsigned int minFps, _VFU_TYPE vfuType) {
    if (minKbps > maxKbps) {
        // A reversed pair would wrap the bound below; the maximum is what the
        // far end can take, so it wins.
        VE_LOG(1, "[F#][%d] minimum bit rate %u above maximum %u: minimum set to the maximum", m_nChannel.load(),
               minKbps, maxKbps);
        minKbps = maxKbps;
    }
    m_nMaxKbps = maxKbps;
    m_nMinKbps = minKbps;
    m_nMaxFps = maxFps;
    m_nMinFps = minFps;
    m_eVfuType = vfuType;
    const int mode = getOperatorMode();
    m_nOperatorMode = mode;
    m_bScalerSupported = IsScalerCandidateSize(m_nSendWidth.load(), m_nSendHeight.load()) &&
                         m_eSessionType.load() == KMR_SESSION_TYPE_DEFAULT;
    UpdateCName();
    const unsigned k = (mode == 4 || mode == 5 || mode == 6) ? 700u : 800u;
    m_nRtpfbUpperBps = minKbps * 1000u + (maxKbps - minKbps) * k;
    StartRateAdaptation(minFps);
    return 0;
}

int CTransportManager::EnableFEC(bool) { return 0; }

void CTransportManager::SetCodecType(_KMR_CODEC_TYPE type) {
    VE_LOG(3, "[%d] Entry %d\n", m_nChannel.load(), static_cast<int>(type));
    m_eSendCodecType = type;
    m_QoS.SetCodecType(type);
}

void CTransportManager::SetSendCodecInfo(int fps, int width, int height, int bitrate) {
    m_nSendFrameRate = fps;
    m_nSendFrameRate2 = fps;
    m_nSendWidth = static_cast<unsigned>(width);
    m_nSendHeight = static_cast<unsigned>(height);
    m_nSendBitrate = bitrate;
}

void CTransportManager::SetSessionType(KMR_SESSION_TYPE type) { m_eSessionType = type; }

KMR_SESSION_TYPE CTransportManager::GetSessionType() const {
    return static_cast<KMR_SESSION_TYPE>(m_eSessionType.load());
}

void CTransportManager::SetNetworkQoS(int ulBler, int dlBler, int grant) {
    m_nUlBler = ulBler;
    m_nDlBler = dlBler;
    m_nGrant = grant;
    m_nNetworkQoSTick = QOZGetTickCount();
}

void CTransportManager::GetRtcpTimeInfo(uint32_t* rtpTimestamp, uint64_t* ntpMs) {
    if (rtpTimestamp) *rtpTimestamp = m_nSrRtpTimestamp.load();
    if (ntpMs) *ntpMs = m_nSrNtpMs.load();
}

// ---- payload types, CVO, AVPF ----

int CTransportManager::SetSendPayloadFormat(int payloadType) {
    VE_LOG(3, "Entry\n");
    if (payloadType < 0 || payloadType > 127) {
        VE_LOG(1, "[F#]Invalid argument. valid value(0~127)\n");
        return 1;
    }
    m_nSendPayloadType = payloadType;
    VE_LOG(3, "Exit\n");
    return 0;
}

int CTransportManager::SetRecvPayloadFormat(int payloadType) {
    VE_LOG(3, "Entry\n");
    if (payloadType < 0 || payloadType > 127) {
        VE_LOG(1, "[F#]Invalid argument. valid value(0~127)\n");
        return 1;
    }
    m_nRecvPayloadType = payloadType;
    VE_LOG(3, "Exit\n");
    return 0;
}

int CTransportManager::SetCVOGranularity(int enableOrient, unsigned int CVOGranularity) {
    m_nCVOMode = enableOrient;
    m_nCVOElementId = CVOGranularity;
    return 0;
}

void CTransportManager::SetAVPFFlags(int enableAVPF, unsigned int mask) {
    VE_LOG(1, "enableAVPF(%d) supportAVPFType(0x%x)", enableAVPF, mask);
    m_bEnableAVPF = enableAVPF != 0;
    struct Flag {
        unsigned bit;
        std::atomic<bool>* flag;
        const char* line;
    };
    const Flag flags[] = {
        {KMR_AVPF_TRR_INT, &m_bTrrInterval, "TRR Interval ON"},
        {KMR_AVPF_GENERIC_NACK, &m_bGenericNack, "Generic NACK ON"},
        {KMR_AVPF_PLI, &m_bPli, "Picture Loss Indication ON"},
        {KMR_AVPF_SLI, &m_bSli, "Slice Loss Indication ON"},
        {KMR_AVPF_RPSI, &m_bRpsi, "Reference Picture Selection Indication ON"},
        {KMR_AVPF_FIR, &m_bFir, "Full Intra Refresh ON"},
        {KMR_AVPF_TMMBR, &m_bTmmbr, "TMMBR ON"},
    };
    for (const Flag& f : flags) {
        const bool on = (mask & f.bit) != 0;
        *f.flag = on;
        if (on) VE_LOG(1, "%s", f.line);
    }
    EnableRetransmission(m_bGenericNack.load());
}

int CTransportManager::SetAVPFType(int enableAVPF, unsigned int supportAVPFType) {
    SetAVPFFlags(enableAVPF, supportAVPFType);
    // Generic NACK switched on while the session runs: without the two
    // retransmission threads the reorder thread's requests would pile up
    // unanswered.
    if (m_bGenericNack.load() && m_bTransportManagerRun.load()) StartRetransmissionIfIdle();
    return 0;
}

int CTransportManager::EnableRetransmission(bool on) {
    m_bRetransmissionOn = on;
    VE_LOG(3, "EnableRetransmission in : %d\n", on ? 1 : 0);
    CRemoteUser* user = m_remoteUser.load();
    if (user) user->EnableRetransmission(on);
    return 0;
}

int CTransportManager::EnableForceAVPF(int enableAVPF, unsigned int supportAVPFType) {
    SetAVPFFlags(enableAVPF, supportAVPFType);
    if (m_bGenericNack.load() && StartRetransmissionIfIdle()) VE_LOG(1, "Force Enable Generic NACK ON !!!");
    return 0;
}

bool CTransportManager::StartRetransmissionIfIdle() {
    std::lock_guard<std::mutex> lock(m_RetxStartLock);
    if (!m_bTransportManagerRun.load() || m_bNackThreadAlive.load() || !m_pSendHistory ||
        m_pSendHistory->GetBufferStatus() == kHistoryRunning)
        return false;
    m_pSendHistory->CreateBuffer();
    StartRetransmissionThreads();
    return true;
}

// ---- channel status and media configuration ----

void CTransportManager::SetChannelStatus(_KMR_CHANNEL_STATUS status) {
    m_eChannelStatus = status;
    if (!m_bTransportManagerRun.load() || !m_bKeepAliveOn.load()) return;
    if (status == KMR_STATUS_NSENDRECV || status == KMR_STATUS_RECVONLY)
        KeepAliveStartTimer();
    else
        KeepAliveStopTimer();
}

void CTransportManager::SetMediaConfig(bool timeOutOnBoth, int rtpTimeout, int rtpKeepAlive, int keepAliveInterval,
                                       int rtcpTimeout, int /*mtuSize*/) {
    m_bTimeOutOnBoth = timeOutOnBoth;
    m_nRtpTimeout = TimeoutMs(rtpTimeout);
    m_nRtcpTimeout = TimeoutMs(rtcpTimeout);
    m_bKeepAliveOn = rtpKeepAlive != 0;
    m_bMediaConfigReceived = true;
    const bool timerExists = m_hKeepAliveTimer.load() != QOZ_INVALID_HANDLE;
    if (!m_bKeepAliveOn.load()) {
        if (timerExists) {
            VE_LOG(1, "RtpKeepAlive is disabled: Stop keepAlive Timer \n");
            KeepAliveStopTimer();
        }
        m_nKeepAliveInterval = keepAliveInterval;
        return;
    }
    if (timerExists && m_nKeepAliveInterval.load() != keepAliveInterval) {
        VE_LOG(1, "RtpKeepAliveInterval changed: old %d, new %d\n", m_nKeepAliveInterval.load(), keepAliveInterval);
        KeepAliveStopTimer();
        m_nKeepAliveInterval = keepAliveInterval;
        KeepAliveStartTimer();
        return;
    }
    m_nKeepAliveInterval = keepAliveInterval;
}

// ---- accessors for the local sender and the encoder ----

void CTransportManager::SetSenderStarted(bool started) { m_nSenderStarted = started ? 1 : 0; }

uint32_t CTransportManager::GetMaxBitrate() { return m_nMaxKbps.load(); }

uint64_t CTransportManager::GetEncoderOutputRate() { return m_nEncoderOutputRate.load(); }

void CTransportManager::SetEncoderOutputRate(uint64_t bitsPerSecond) { m_nEncoderOutputRate = bitsPerSecond; }

void CTransportManager::GetPacketBuffer(uint8_t** buffer, int* size) {
    if (buffer) *buffer = m_pPacketBuffer;
    if (size) *size = m_nPacketBufferSize;
}

RTP_PACK_CALLBACK CTransportManager::GetPacketizerCallback() { return &CTransportManager::CallBackPacketizer; }

void* CTransportManager::GetPacketizerUserData() { return this; }

CTransportManager::_stTransportDrops CTransportManager::GetDrops() const {
    _stTransportDrops d;
    d.wrongPayloadType = m_nDropWrongPt.load();
    d.keepAlive = m_nDropKeepAlive.load();
    d.srtp = m_nDropSrtp.load();
    d.badSize = m_nDropBadSize.load();
    d.ssrcMismatch = m_nDropSsrc.load();
    d.malformed = m_nDropMalformed.load();
    d.noMemory = m_nDropNoMemory.load();
    d.sendRefused = m_nDropSendRefused.load();
    d.cvoRoomMissing = m_nCvoRoomMissing.load();
    return d;
}

// ---- rate adaptation link ----

void CTransportManager::RateAdaptation(bool rtcpMissing) { m_QoSEntry.RateAdaptation(rtcpMissing); }

void CTransportManager::UpdateSendPacketSize(int inputSize) { m_QoSEntry.UpdateSendPacketSize(inputSize); }

int CTransportManager::UpdateTemperatureInfo() { return m_QoSEntry.UpdateTemperatureInfo(); }

bool CTransportManager::HasRtcpSession() { return m_hRtcp.load() != nullptr; }

bool CTransportManager::HasRtpSession() { return m_hRtp.load() != nullptr; }

int CTransportManager::UpdateSendBytes(uint64_t bytes) {
    RTCP_HANDLE rtcp = m_hRtcp.load();
    return rtcp ? RTP_UpdateSendBytes(rtcp, bytes) : RTP_ERR_PARAM;
}

int CTransportManager::GetRtcpQoSData(PXR_RTCPQoSParam* qos) {
    RTCP_HANDLE rtcp = m_hRtcp.load();
    return rtcp ? RTP_GetRtcpQoSData(rtcp, qos) : RTP_ERR_PARAM;
}

int CTransportManager::GetQoSData(int* indication) {
    RTCP_HANDLE rtcp = m_hRtcp.load();
    return rtcp ? RTP_GetQoSData(rtcp, indication) : RTP_ERR_PARAM;
}

int CTransportManager::GetSentFractionLost() {
    PXR_RTCPQoSParam qos = {};
    if (GetRtcpQoSData(&qos) != RTP_OK) return 0;
    return qos.ui8RrFractionLost;
}

bool CTransportManager::SetScalerFactorAndUpdateCName(int factorCode) {
    if (!m_pScalerInstance) return false;
    m_pScalerInstance->SetCurrentScalingFactor(static_cast<AI_SCALE_FACTOR>(factorCode));
    UpdateCName();
    return true;
}

// ---- SRTP and SRTCP set-up: the state lives in m_Srtp ----

void CTransportManager::SetSRTPOn(bool on) {
    ChangeSendProtection([&] {
        m_Srtp.SetSRTPOn(on);
        return 0;
    });
}

void CTransportManager::SetSRTCPOn(bool on) { m_Srtp.SetSRTCPOn(on); }

int CTransportManager::EnableRecvSRTP(int profile, char* pKey, unsigned int keyLength) {
    return m_Srtp.EnableRecvSRTP(profile, pKey, keyLength);
}

int CTransportManager::EnableSendSRTP(int profile, char* pKey, unsigned int keyLength) {
    m_Srtp.SetLocalSSRC(m_nSsrc.load());
    return ChangeSendProtection([&] { return m_Srtp.EnableSendSRTP(profile, pKey, keyLength); });
}

int CTransportManager::EnableRecvSRTP(int profile, unsigned int keyId, int keyType, unsigned char csId,
                                      unsigned int csbId, unsigned char* inKey, unsigned int inKeyLen,
                                      unsigned char* randKey, int randLen) {
    return m_Srtp.EnableRecvSRTP(profile, keyId, keyType, csId, csbId, inKey, inKeyLen, randKey, randLen);
}

int CTransportManager::EnableSendSRTP(int profile, unsigned int keyId, int keyType, unsigned char csId,
                                      unsigned int csbId, unsigned char* inKey, unsigned int inKeyLen,
                                      unsigned char* randKey, int randLen) {
    m_Srtp.SetLocalSSRC(m_nSsrc.load());
    return ChangeSendProtection(
        [&] { return m_Srtp.EnableSendSRTP(profile, keyId, keyType, csId, csbId, inKey, inKeyLen, randKey, randLen); });
}

int CTransportManager::EnableRecvSRTCP(int profile, unsigned int keyId, int keyType, unsigned char csId,
                                       unsigned int csbId, unsigned char* inKey, unsigned int inKeyLen,
                                       unsigned char* randKey, int randLen) {
    return m_Srtp.EnableRecvSRTCP(profile, keyId, keyType, csId, csbId, inKey, inKeyLen, randKey, randLen);
}

int CTransportManager::EnableSendSRTCP(int profile, unsigned int keyId, int keyType, unsigned char csId,
                                       unsigned int csbId, unsigned char* inKey, unsigned int inKeyLen,
                                       unsigned char* randKey, int randLen) {
    m_Srtp.SetLocalSSRC(m_nSsrc.load());
    return m_Srtp.EnableSendSRTCP(profile, keyId, keyType, csId, csbId, inKey, inKeyLen, randKey, randLen);
}

int CTransportManager::DisableSendSRTP() {
    return ChangeSendProtection([&] { return m_Srtp.DisableSendSRTP(); });
}

int CTransportManager::DisableRecvSRTP() { return m_Srtp.DisableRecvSRTP(); }

int CTransportManager::DisableSendSRTCP() { return m_Srtp.DisableSendSRTCP(); }

int CTransportManager::DisableRecvSRTCP() { return m_Srtp.DisableRecvSRTCP(); }
