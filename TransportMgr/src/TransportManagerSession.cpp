// Opening and closing a channel's transport (StartReceive, StopReceive) and
// following its receiving on and off (HoldReceive, ResumeReceive).
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "TransportManager.h"
#include "qoz/QozLog.h"

namespace {

// Builds a channel's RTP and RTCP sessions with their timers, mutexes and threads, and takes them
// down again. StartReceive runs OpenSession, which sets m_bTransportManagerRun near its end; if a
// step fails, CloseFailedStart removes what was built. StopReceive clears that flag first, waits
// for the retransmission threads, sends the BYE, and deletes RTCP before RTP and the SRTP contexts
// after both. HoldReceive and ResumeReceive leave the sessions open and work on timers, the held
// flag and the RTCP source statistics.
constexpr int kNackStopPolls = 1000;  // polls of 10 ms for the NACK generator
constexpr int kHistoryRunning = 2;    // CNorvelVTBuffer status while running

// Type-of-service byte for an operator mode.
int TypeOfService(int operatorMode) {
    // The DSCP sits in the upper six bits of the byte, hence the values: AF31 is 26 * 4 = 104, CS2
    // is 16 * 4 = 64 and AF41 is 34 * 4 = 136.
    if (operatorMode == 54) return 104;  // DSCP AF31
    if (operatorMode == 116) return 64;  // DSCP CS2
    return 136;                          // DSCP AF41
}

// Address text into a creation record: at most 64 characters of an IPv6
// address, at most 16 of an IPv4 one; the record is zero-filled, so the text
// stays terminated.
void CopyRecordAddress(char* destination, const char* address) {
    const size_t limit = (QOZSocketCheckV6Address(address) & 1) ? 64 : 16;
    std::memcpy(destination, address, strnlen(address, limit));
}

// A local SSRC nobody can predict (the far end or an observer could
// otherwise guess or repeat it: with key-material SRTP a repeated SSRC
// after a restart reuses the cipher's nonces). Never 0.
uint32_t DrawSsrc() {
    uint32_t value = 0;
    for (int attempt = 0; attempt < 8 && value == 0; ++attempt) {
        uint32_t drawn = 0;
        // A failed or short read leaves value at 0 and the loop draws again, as does a draw whose
        // low 31 bits are 0, such as 0x80000000; the mask keeps the result at or below 0x7fffffff.
        if (getrandom(&drawn, sizeof(drawn), 0) == static_cast<ssize_t>(sizeof(drawn))) value = drawn & 0x7fffffffu;
    }
    return value ? value : 1u;
}

// Lines of "netstat -napWe | grep <port>" at level 4, to tell who holds a
// port that could not be bound. The child process runs only when its
// lines can be seen.
void RunPortDiagnostic(int port) {
    if (GetDebugPriority() < 4) return;
    char command[5000];
    std::snprintf(command, sizeof(command), "netstat -napWe | grep %d", port);
    FILE* pipe = popen(command, "r");
    if (!pipe) return;
    char line[5000];
    while (std::fgets(line, sizeof(line), pipe)) VE_LOG(4, "%s", line);
    pclose(pipe);
}

// The exchange takes the handle out of the member in one step, so a repeated call, or two at once,
// deletes it just once.
void DeleteMutexHandle(std::atomic<QOZHANDLE>& handle) {
    const QOZHANDLE h = handle.exchange(QOZ_INVALID_HANDLE);
    if (h != QOZ_INVALID_HANDLE) QOZDeleteMutex(h);
}

void DeleteEventHandle(std::atomic<QOZHANDLE>& handle) {
    const QOZHANDLE h = handle.exchange(QOZ_INVALID_HANDLE);
    if (h != QOZ_INVALID_HANDLE) QOZDeleteEvent(h);
}

}  // namespace

// Each handle is tested first, so this also fits a start that failed halfway. CloseFailedStart
// leaves the downgrade timer alone; StopReceive passes true and removes it too.
void CTransportManager::DeleteSessionTimers(bool withDowngrade) {
    if (m_hRtpTimer.load() != QOZ_INVALID_HANDLE) RTPTimeoutDeleteRTPTimer();
    if (m_hRtcpTimer.load() != QOZ_INVALID_HANDLE) RTPTimeoutDeleteRTCPTimer();
    if (m_hQIndicatorTimer.load() != QOZ_INVALID_HANDLE) QIndicatorDeleteTimer();
    if (m_hKeepAliveTimer.load() != QOZ_INVALID_HANDLE) KeepAliveStopTimer();
    if (withDowngrade && m_hDowngradeTimer.load() != QOZ_INVALID_HANDLE) RADowngradeDeleteTimer();
    if (m_hNoVideoTimer.load() != QOZ_INVALID_HANDLE) NoVideoTimeoutDeleteTimer();
}

// Stops at the first failure and leaves the handles made so far in their members; CloseFailedStart
// then deletes them through DeleteSessionMutexes, which passes over the invalid ones.
bool CTransportManager::CreateSessionMutexes() {
    struct Item {
        std::atomic<QOZHANDLE>* handle;
        bool isEvent;
        const char* failure;
    };
    const Item items[] = {
        {&m_hTimerMutex, false, "[F#]mutex creation faild\n"},
        {&m_hSendRtcpMutex, false, "[F#]send rtcp mutex creation faild\n"},
        {&m_hRtcpFbMutex, false, "[F#]rtcp fb mutex creation faild\n"},
        {&m_hLostPacketEvent, true, "[F#]LostPacketThread event creation faild\n"},
        {&m_hRtcpTmpMutex, false, "[F#]rtcp tmp mutex creation faild\n"},
        {&m_hRetransmissionMutex, false, "[F#]retransmission mutex creation faild\n"},
        {&m_hRtpMutex, false, "[F#]rtp mutex creation faild\n"},
    };
    for (const Item& item : items) {
        const QOZHANDLE h = item.isEvent ? QOZCreateEventEx(__FILE__, __LINE__) : QOZCreateMutexEx(__FILE__, __LINE__);
        if (h == QOZ_INVALID_HANDLE) {
            VE_LOG(1, "%s", item.failure);
            return false;
        }
        // Set at once: a stop that finds no resend thread does not wait.
        if (item.isEvent) QOZSetEvent(h);
        *item.handle = h;
    }
    return true;
}

void CTransportManager::DeleteSessionMutexes() {
    DeleteMutexHandle(m_hTimerMutex);
    DeleteMutexHandle(m_hSendRtcpMutex);
    DeleteMutexHandle(m_hRtcpFbMutex);
    DeleteEventHandle(m_hLostPacketEvent);
    DeleteMutexHandle(m_hRtcpTmpMutex);
    DeleteMutexHandle(m_hRetransmissionMutex);
    DeleteMutexHandle(m_hRtpMutex);
}

bool CTransportManager::CreateRtpSession(int tos) {
    RTP_CREATE_PARAM_S record;
    std::memset(&record, 0, sizeof(record));
    record.pfnNotify = &CTransportManager::rtpCB;
    record.pUser = this;
    record.ui64ClockRate = m_nClockRate;
    CopyRecordAddress(record.szRemoteAddr, m_szRemoteAddr);
    CopyRecordAddress(record.szLocalAddr, m_szLocalAddr);
    record.ui32LocalPort = m_nLocalRtpPort.load();
    record.ui32RemotePort = m_nRemoteRtpPort.load();
    record.i32Option = m_nCreateOption;
    record.ui32Ssrc = m_nSsrc.load();
    record.i32FrameRate = m_nSendFrameRate.load();
    record.i32PayloadType = m_nSendPayloadType.load();
    record.i32Tos = tos;
    RTP_SOCKET_INFO_S* info = nullptr;
    int error = 0;
    RTP_HANDLE rtp = RTP_RtpCreate(&record, &info, &error);
    if (rtp) {
        m_pRtpSocketInfo = info;
        // Without socket info the send socket stays as it was; SendPayload hands packets to the
        // stack only while it is not 0.
        if (info) m_nRtpSendSocket = info->ui64SendSocket;
        m_hRtp = rtp;
        return true;
    }
    const int channel = m_nChannel.load();
    const int port = m_nLocalRtpPort.load();
    if (HasEventCallback()) {
        VE_LOG(1, "[%d] [%d] is failed due to %d\n", channel, port, error);
        RaiseEvent(KMR_EVT_SESSION_CREATE_FAIL, error, port);
    }
    RunPortDiagnostic(port);
    VE_LOG(1, "[F#]RTP Session Creation Fail !! \n");
    return false;
}

// Needs the RTP session first, since the record carries its handle. m_hRtcp is stored even when it
// is null, so after a failure CloseFailedStart finds nothing to delete there.
bool CTransportManager::CreateRtcpSession(int tos) {
    RTCP_CREATE_PARAM_S record;
    std::memset(&record, 0, sizeof(record));
    record.pfnNotify = &CTransportManager::rtcpCB;
    record.pUser = this;
    record.hRtpSession = m_hRtp.load();
    record.ui32LocalPort = m_nLocalRtcpPort.load();
    CopyRecordAddress(record.szRemoteAddr, m_szRemoteAddr);
    CopyRecordAddress(record.szLocalAddr, m_szLocalAddr);
    record.ui32RemotePort = m_nRemoteRtcpPort.load();
    record.i32ReportInterval = m_nRtcpInterval.load();
    record.i32Bandwidth = m_nRtcpBandwidth.load();
    record.i32Option = m_nCreateOption;
    record.i32Tos = tos;
    RTP_SOCKET_INFO_S* info = nullptr;
    int error = 0;
    VE_LOG(3, "RTCP Session Creation Before\n");
    RTCP_HANDLE rtcp = RTP_RtcpCreate(&record, &info, &error);
    m_hRtcp = rtcp;
    VE_LOG(3, "RTCP Session Creation After\n");
    if (rtcp) return true;
    const int channel = m_nChannel.load();
    const int port = m_nLocalRtcpPort.load();
    if (HasEventCallback()) {
        VE_LOG_HOOK("[F#][%d] [%d] is failed due to %d\n", channel, port, error);
        RaiseEvent(KMR_EVT_SESSION_CREATE_FAIL, error, port);
    }
    RunPortDiagnostic(port);
    VE_LOG(1, "[F#]RTCP Session Creation Fail !! \n");
    return false;
}

// The run flag is tested before anything is touched, so a refused second start (result 1) leaves
// the open session as it is.
int CTransportManager::StartReceive() {
    const int channel = m_nChannel.load();
    VE_LOG(3, "[%d] Entry", channel);
    if (m_bTransportManagerRun.load()) {
        VE_LOG(1, "[F#]Failed to ready.");
        return 1;
    }
    if (!OpenSession()) {
        CloseFailedStart();
        return 1;
    }
    VE_LOG(3, "[%d] Exit", channel);
    return 0;
}

// A false return may leave part of the session built, which the caller must take down with
// CloseFailedStart. The order matters: mutexes before whatever locks them, the SSRC before the RTP
// record that carries it, RTP before RTCP, and the run flag only when all of these stand.
bool CTransportManager::OpenSession() {
    if (!CreateSessionMutexes()) return false;
    if (!m_reTxRequestInfo) {
        VE_LOG(1, "Memory allocated for RETRANSMISSION_REQUEST\n");
        // The parentheses zero the entries. A failed start keeps the table and the next one reuses
        // it; StopReceive sets the pointer to null, so a start after it allocates a new one.
        m_reTxRequestInfo = new RETRANSMISSION_REQUEST[kResendTableEntries]();
    }
    RTPTImeoutCreateRTPTimer();
    RTPTImeoutCreateRTCPTimer();
    QIndicatorCreateTimer();
    NoVideoTimeoutCreateTimer();
    m_nBytesSent = 0;

    if (m_nLocalRtpPort.load() == 0) {
        VE_LOG(1, "[F#] - UDP Receive is not Valid\n");
        return false;
    }
    // SRTP and the RTP session must carry the same SSRC, so it is drawn once here, before either
    // is given it.
    m_nSsrc = DrawSsrc();
    m_Srtp.SetLocalSSRC(m_nSsrc.load());
    VE_LOG(3, "m_nSsrc 0x%x", m_nSsrc.load());
    const int tos = TypeOfService(m_nOperatorMode.load());
    ResetReceiveState();
    if (!CreateRtpSession(tos)) return false;
    VE_LOG(3, "RTP Session Creation SUCCESS !!!!!!!!!!! \n");
    if (m_nLocalRtcpPort.load() == 0) {
        VE_LOG(1, "[F#] - RTCP Receive is not Valid\n");
        return false;
    }
    if (!CreateRtcpSession(tos)) return false;
    if (SetSendRTCPCName() != 0) {
        VE_LOG(1, "[F#]SetSendRTCPCName Error !!\n");
        return false;
    }
    m_pRtcpPacketBuffer = static_cast<uint8_t*>(QOZMallocEx(kRtcpPacketBufferSize, __FILE__, "StartReceive", __LINE__));
    if (!m_pRtcpPacketBuffer) {
        VE_LOG(1, "[F#]RTCP packet buffer creation fail !! \n");
        return false;
    }
    if (m_bRTCPOn.load()) {
        // The rate adaptation is set up before the RTCP thread can run it.
        RTP_StartQoS(m_hRtcp.load());
        StartRateAdaptation(m_nMinFps.load());
        if (StartRTCPSend() != 0) {
            VE_LOG(1, "[F#]Failed to start Rtcp Send\n");
            return false;
        }
        RTPTimeoutStartRTCPTimer();
        QIndicatorStartTimer();
    }
    VE_LOG(3, "RTCP Session Creation SUCCESS !!!!!!!!!!! \n");
    if (m_bKeepAliveOn.load()) KeepAliveStartTimer();
    if (m_bRetransmissionOn.load() && m_pSendHistory) m_pSendHistory->CreateBuffer();

    ResetSessionCounters();
    // The run flag is set and the threads are started under one lock, the same one StopReceive
    // takes to clear the flag. A stop therefore cannot fall between the two steps and miss threads
    // started after it.
    std::lock_guard<std::mutex> lock(m_RetxStartLock);
    m_bTransportManagerRun = true;
    if (m_bRetransmissionOn.load()) StartRetransmissionThreads();
    return true;
}

// A requested bitrate of 0 makes the first nonzero rate worked out for a NACK count as a change.
// The RTCP arrival tick starts at the present time, while the frame-skip tick starts at 0, which
// the skip pacing reads as never.
void CTransportManager::ResetSessionCounters() {
    m_QoSEntry.ResetForStart(m_nSendFrameRate.load());
    m_nRequestedBitrate = 0;
    m_nRequestedFps = m_nSendFrameRate.load();
    m_nFecShare = 0;
    m_eLongTermLossLevel = LOSS_LEVEL_MODERATE;
    m_prev_packet_size = 1200;
    m_nLastRtcpArrivalTick = QOZGetTickCount();
    m_nLastNackTick = 0;
    m_nUlBler = 0;
    m_nDlBler = 0;
    m_nGrant = 0;
    m_nNetworkQoSTick = 0;
    m_nSrRtpTimestamp = 0;
    m_nSrNtpMs = 0;
    m_nNackReceived = 0;
    m_nNackFeedbackBps = 0;
    m_nReportBlockTick = 0;
    m_nLastFrameSkipTick = 0;
}

void CTransportManager::ResetReceiveState() {
    m_nPacketsCounted = 0;
    m_nLastPacketTick = 0;
    m_nBytesReceived = 0;
    std::memset(m_aSeqHistory, 0, sizeof(m_aSeqHistory));
    std::memset(m_aTsHistory, 0, sizeof(m_aTsHistory));
}

// Takes down whatever the start had reached, testing the handles and the buffer since they may be
// missing. RTCP goes before the RTP session it was built on, and the mutexes go last. The resend
// table stays for the next start.
void CTransportManager::CloseFailedStart() {
    DeleteSessionTimers(false);
    if (m_pRtcpPacketBuffer) {
        QOZMemFreeEx(m_pRtcpPacketBuffer, __FILE__, __LINE__);
        m_pRtcpPacketBuffer = nullptr;
    }
    RTCP_HANDLE rtcp = m_hRtcp.exchange(nullptr);
    if (rtcp) RTP_RtcpDelete(rtcp);
    m_nRtpSendSocket = 0;
    RTP_HANDLE rtp = m_hRtp.exchange(nullptr);
    m_pRtpSocketInfo = nullptr;
    if (rtp) RTP_RtpDelete(rtp);
    m_nSsrc = 0;
    // The contexts set up before the start are closed; the SRTP switches
    // stay, so nothing is sent or taken in the clear until new keys come.
    m_Srtp.DisableSendSRTP();
    m_Srtp.DisableSendSRTCP();
    m_Srtp.DisableRecvSRTP();
    m_Srtp.DisableRecvSRTCP();
    DeleteSessionMutexes();
}

// Expects the run flag to be cleared and both threads woken beforehand. The NACK generator is
// polled for up to 1000 * 10 ms = 10 s, and a false result means that it is still alive; the
// resend side is waited for through its event, with no time limit.
bool CTransportManager::WaitForRetransmissionThreads() {
    const int channel = m_nChannel.load();
    bool stopped = true;
    if (m_hRetransmissionMutex.load() != QOZ_INVALID_HANDLE) {
        VE_LOG(3, "[%d] Wait for RetransmissionThread stop.\n", channel);
        int polls = 0;
        while (m_bNackThreadAlive.load() && polls < kNackStopPolls) {
            QOZSleep(10);
            ++polls;
        }
        VE_LOG(1, "[%d] RetransmissionThread stopped.(exit:%d)\n", channel, polls);
        stopped = !m_bNackThreadAlive.load();
    }
    const QOZHANDLE event = m_hLostPacketEvent.load();
    if (event != QOZ_INVALID_HANDLE) {
        VE_LOG(3, "[%d] Wait for RetransmitLostPacket stop.\n", channel);
        QOZWaitEventTimeoutEx(event, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
        VE_LOG(1, "[%d] RetransmitLostPacket stopped.\n", channel);
    }
    // The task handles of threads that have ended (a task still running is
    // left to end by itself).
    const QOZHANDLE nackTask = m_hNackTask.exchange(QOZ_INVALID_HANDLE);
    if (nackTask != QOZ_INVALID_HANDLE) QOZDeleteTask(nackTask);
    const QOZHANDLE resendTask = m_hResendTask.exchange(QOZ_INVALID_HANDLE);
    if (resendTask != QOZ_INVALID_HANDLE) QOZDeleteTask(resendTask);
    return stopped;
}

int CTransportManager::StopReceive() {
    const int channel = m_nChannel.load();
    VE_LOG(3, "[%d] Entry", channel);
    if (!m_bTransportManagerRun.load()) {
        VE_LOG(1, "Already Stopped!\n");
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_RetxStartLock);
        m_bTransportManagerRun = false;
    }
    // Woken only after the flag is cleared: a thread woken earlier could find it still set and go
    // back to waiting.
    WakeThread(m_hNackWakeEvent);
    WakeThread(m_hResendWakeEvent);
    DeleteSessionTimers(true);

    const bool nackThreadEnded = WaitForRetransmissionThreads();

    RTP_HANDLE rtp = m_hRtp.load();
    if (m_bRTCPOn.load()) {
        StopRTCPSend();
        // The BYE needs the RTCP session, so it goes out before the handle is taken away, and
        // after StopRTCPSend so that no regular report follows it.
        if (m_hRtcp.load()) SendRTCPPacket(RTCP_KIND_BYE);
    }
    RTCP_HANDLE rtcp = m_hRtcp.exchange(nullptr);
    if (rtcp) RTP_RtcpDelete(rtcp);
    if (rtp) RTP_SetPacketBuf(rtp, RTP_BUF_SEND_RTCP, nullptr);
    if (m_pRtcpPacketBuffer) {
        QOZMemFreeEx(m_pRtcpPacketBuffer, __FILE__, __LINE__);
        m_pRtcpPacketBuffer = nullptr;
    }
    // The RTCP settings do not survive a stop: the next OpenSession starts no RTCP sending unless
    // they are set again first.
    m_bRTCPOn = false;
    m_nRtcpInterval = 0;
    m_nRtcpBandwidth = 0;

    {
        // SendKeepAlive reads m_hRtp under the same mutex, so it either finishes before the handle
        // is cleared or finds null and sends nothing.
        CQozMutexGuard guard(m_hRtpMutex.load());
        m_nRtpSendSocket = 0;
        if (rtp) {
            printRTP_Stats();
            m_hRtp = nullptr;
            m_pRtpSocketInfo = nullptr;
        } else {
            VE_LOG(1,
                   "Can't StopReceive. RTP handle is not existed. confirm that StartReceive is firstly executed.\n");
        }
    }
    // Deleting the session waits for a receive callback in flight, which may
    // be in the client's code (an event): no lock is held meanwhile. The
    // contexts that callback may still use are closed after it.
    if (rtp) RTP_RtpDelete(rtp);
    {
        CQozMutexGuard guard(m_hRtpMutex.load());
        m_Srtp.CloseAll();
    }
    if (m_pSendHistory && m_pSendHistory->GetBufferStatus() == kHistoryRunning) m_pSendHistory->DestroyBuffer();

    if (nackThreadEnded) {
        DeleteSessionMutexes();
        delete[] m_reTxRequestInfo;
        m_reTxRequestInfo = nullptr;
    } else {
        // The NACK generator still runs: what it uses stays allocated.
        VE_LOG(1, "[F#][%d] RetransmissionThread did not stop; its mutexes and table are kept", channel);
        DeleteMutexHandle(m_hRtpMutex);
        DeleteMutexHandle(m_hTimerMutex);
        DeleteMutexHandle(m_hRtcpFbMutex);
        DeleteEventHandle(m_hLostPacketEvent);
        // Cleared without being deleted, because the old thread may still use them; the next
        // OpenSession then creates new ones and allocates its own table.
        m_hSendRtcpMutex = QOZ_INVALID_HANDLE;
        m_hRetransmissionMutex = QOZ_INVALID_HANDLE;
        m_hRtcpTmpMutex = QOZ_INVALID_HANDLE;
        m_reTxRequestInfo = nullptr;
    }
    m_nLastSeqHandedOver = 0;
    m_bSeqHandedOver = false;
    m_nPacketsCounted = 0;
    m_nLastPacketTick = 0;
    VE_LOG(3, "[%d] Exit", channel);
    return 0;
}

// The RTP timer is deleted here, while the QIndicator and downgrade timers are only stopped and
// keep their handles. The RTP and RTCP sessions are not touched, so they need no reopening
// afterwards.
int CTransportManager::HoldReceive() {
    VE_LOG(3, "Entry (%d)", m_bReceiveHeld.load() ? 1 : 0);
    if (m_hRtpTimer.load() != QOZ_INVALID_HANDLE) RTPTimeoutDeleteRTPTimer();
    if (m_hQIndicatorTimer.load() != QOZ_INVALID_HANDLE) QIndicatorStopTimer();
    if (m_hDowngradeTimer.load() != QOZ_INVALID_HANDLE) RADowngradeStopTimer();
    m_bReceiveHeld = true;
    VE_LOG(3, "Exit");
    return 0;
}

// Creates and starts the RTP and no-video timers, but restarts the QIndicator timer and resets the
// source statistics only with RTCP on. The downgrade timer stopped by HoldReceive is not restarted
// here. A missing RTCP session is logged, and the result is 0 all the same.
int CTransportManager::ResumeReceive() {
    VE_LOG(3, "Entry (%d)", m_bReceiveHeld.load() ? 1 : 0);
    RTPTImeoutCreateRTPTimer();
    RTPTimeoutStartRTPTimer();
    NoVideoTimeoutCreateTimer();
    NoVideoTimeoutStartTimer();
    const bool rtcpOn = m_bRTCPOn.load();
    if (rtcpOn) QIndicatorStartTimer();
    m_bReceiveHeld = false;
    RTCP_HANDLE rtcp = m_hRtcp.load();
    if (!rtcp) {
        VE_LOG(1, "m_hRtcp is null");
    } else if (rtcpOn && RTP_ResetRtcpSourceStats(rtcp) != RTP_OK) {
        VE_LOG(1, "hRTPSession is null");
    }
    VE_LOG(3, "Exit");
    return 0;
}
