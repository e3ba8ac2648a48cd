// The transport's RTCP thread (one pass every 100 ms: rate adaptation, heat
// check, congestion events, CNAME hand-over, compound reports, TMMBR/TMMBN,
// I-frame request feedback), the one path through which RTCP packets are
// made, protected and sent, and the stack's RTCP callback.
#include <algorithm>

#include "TransportManager.h"
#include "TransportManagerRtcpLinks.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

// Length of one pass of the RTCP thread; the loop sleeps for whatever the pass's own work left of
// it. The limits below that count passes stretch with it: 20 recovery passes are 2 s and 8 owed
// answers about 800 ms only while this stays 100.
constexpr uint64_t kPassMs = 100;
constexpr int64_t kPttReportIntervalMs = 5000;
constexpr uint64_t kRtcpMissingMs = 10000;      // RTCP silent this long: the rate adaptation is told
constexpr uint64_t kRtcpMissingRepeatMs = 4000;  // ... and again at most this often
constexpr uint64_t kHeatCheckMs = 10000;
constexpr uint64_t kGpuHintMs = 5000;
constexpr uint32_t kRecoveryPasses = 20;         // I-frame request every 2 s while recording
constexpr uint32_t kStaleRtcpMs = 4000;
constexpr uint32_t kStaleIFrameMs = 2500;
constexpr uint32_t kDowngradeKbps = 192;
// Owed TMMBN answers kept at most: one answer per TMMBR, but a burst of
// requests cannot keep the thread answering for longer than this many passes.
constexpr int kMaxOwedTmmbn = 8;

}  // namespace

// Returns 0 when the thread runs or was already started, 1 on failure. The exchange on the run
// flag lets one of several simultaneous callers go on; each failure path clears the flag again, so
// a later call can retry.
int CTransportManager::StartRTCPSend() {
    VE_LOG(3, "[%d] Entry -> m_RTCPThreadRun(%d)", m_nChannel.load(), m_RTCPThreadRun.load() ? 1 : 0);
    if (m_RTCPThreadRun.exchange(true)) {
        VE_LOG(1, "[F#]m_RTCPThreadRun already started - return success ");
        return 0;
    }
    const QOZHANDLE endEvent = QOZCreateEventEx(__FILE__, __LINE__);
    if (endEvent == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#]rtcp end event creation failed.");
        m_RTCPThreadRun = false;
        return 1;
    }
    // Published before the task exists, because the thread may end on its very first pass and
    // reads this member to signal it. Stored any later, the thread could find no event to set and
    // StopRTCPSend would wait forever.
    m_hRtcpEndEvent = endEvent;
    const QOZHANDLE task = QOZCreateTaskEx(
        "RTCPThread",
        [](void* transport) -> int {
            RTCPThread(transport);
            return 0;
        },
        this, 0, 0, 64, 0, __FILE__, __LINE__);
    if (task == QOZ_INVALID_HANDLE) {
        // Without a thread nobody would ever set the end event.
        VE_LOG(1, "[F#][%d] RTCP thread creation failed", m_nChannel.load());
        m_hRtcpEndEvent = QOZ_INVALID_HANDLE;
        QOZDeleteEvent(endEvent);
        m_RTCPThreadRun = false;
        return 1;
    }
    const QOZHANDLE old = m_hRtcpTask.exchange(task);
    if (old != QOZ_INVALID_HANDLE) QOZDeleteTask(old);
    return 0;
}

// Clearing the flag by exchange lets one caller do the teardown; others get 1. The wait has no
// limit, so this must not be called on the RTCP thread itself, nor with m_hSendRtcpMutex held,
// which the thread may need to finish its pass. A thread that left its loop by itself keeps the
// flag set, so its event and task are still deleted here.
int CTransportManager::StopRTCPSend() {
    if (!m_RTCPThreadRun.exchange(false)) {
        VE_LOG(1, "[F#]RTCP thread is not running");
        return 1;
    }
    // The thread sets the event as its last use of this object; the handle
    // stays readable until then.
    const QOZHANDLE endEvent = m_hRtcpEndEvent;
    if (endEvent != QOZ_INVALID_HANDLE) {
        QOZWaitEventTimeoutEx(endEvent, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
        m_hRtcpEndEvent = QOZ_INVALID_HANDLE;
        QOZDeleteEvent(endEvent);
    }
    // The thread has ended its passes; a task still in its last lines is
    // left to end by itself.
    const QOZHANDLE task = m_hRtcpTask.exchange(QOZ_INVALID_HANDLE);
    if (task != QOZ_INVALID_HANDLE) QOZDeleteTask(task);
    return 0;
}

// Takes a mask of RTCP_KIND bits and returns 0 once the packet is handed over, 1 if making,
// protecting or sending it failed. The length is passed to the protection by pointer, so the send
// uses the length left after protection.
int CTransportManager::SendRTCPPacket(unsigned int kinds) {
    unsigned char* packet = nullptr;
    int length = 0;
    const RTCP_HANDLE rtcp = m_hRtcp;
    if (RTP_MakeRtcpPacket(rtcp, kinds, &packet, &length) != RTP_OK) {
        VE_LOG(1, "[F#][%d] failed to make [%d] rtcp packet", m_nChannel.load(), static_cast<int>(kinds));
        return 1;
    }
    if (length != 0) {
        // The protection step is told how much room the buffer has, and NACK packets have a buffer
        // size of their own. The mask must therefore be tested the same way here as in the choice
        // of send call below.
        const int capacity = (kinds & RTCP_KIND_NACK) != 0 ? RTCP_NACK_BUFFER_SIZE : RTCP_PACKET_BUFFER_SIZE;
        if (packet == nullptr || m_Srtp.ProtectRTCP(packet, &length, capacity) != 0) return 1;
    }
    int sent = RTP_OK;
    // The order decides for mixed masks: NACK wins over FIR, and both win over the plain send that
    // carries reports, TMMBR, TMMBN, PLI, SLI and RPSI.
    if ((kinds & RTCP_KIND_NACK) != 0) {
        sent = RTP_SendRtcpPacket_FB(rtcp, length);
    } else if ((kinds & RTCP_KIND_FIR) != 0) {
        sent = RTP_SendRtcpPacket_FIR(rtcp, length);
    } else {
        sent = RTP_SendRtcpPacket(rtcp, length);
    }
    if (sent != RTP_OK) {
        // Reported, so that a periodic report is tried again on the next pass.
        VE_LOG(1, "[F#][%d] failed to send [%d] rtcp packet (%d)", m_nChannel.load(), static_cast<int>(kinds), sent);
        return 1;
    }
    return 0;
}

// Counts the TMMBN answers still owed: true adds one, false takes one off after a send. The RTCP
// thread drains the count one per pass.
int CTransportManager::RequestSendTMMBN(bool request) {
    int value = 0;
    if (request) {
        // A capped increment needs compare-and-exchange; a plain atomic add could pass the cap. A
        // failed exchange reloads owed, so the sum is redone from the fresh value. With 7 owed the
        // result is 8, and with 8 owed min(9, 8) leaves it at 8.
        int owed = m_nRequestTMMBN.load();
        do {
            value = std::min(owed + 1, kMaxOwedTmmbn);
        } while (!m_nRequestTMMBN.compare_exchange_weak(owed, value));
    } else {
        value = m_nRequestTMMBN.fetch_sub(1) - 1;
    }
    if (value < 0) {
        VE_LOG(1, "m_nRequestTMMBN = %d, check if TMMBN was sent more than requested number.. ", value);
    }
    return 0;
}

// Logs one line of receive and send counters. Without an RTP session or receive statistics the
// matching figures stay 0, so the line is still written.
void CTransportManager::printRTP_Stats() {
    const RTP_HANDLE rtp = m_hRtp;
    const RTP_RECV_STATS_S* stats = rtp != nullptr ? RTP_GetRtpRecvStats(rtp) : nullptr;
    RTP_COUNTERS_S counters{};
    if (rtp != nullptr) RTP_GetRtpCounters(rtp, &counters);
    uint32_t farSsrc = 0;
    uint32_t received = 0;
    uint32_t lost = 0;
    uint32_t jitterMs = 0;
    if (stats != nullptr) {
        farSsrc = stats->ui32Ssrc;
        received = stats->ui32Received;
        // Loss is the sequence span minus what arrived: base 100 and highest 199 make 100
        // expected, and 97 received leave 3 lost. The sum is done in signed 64 bits because
        // duplicates can push the received count above the span; the negative result then becomes
        // 0.
        const int64_t expected =
            static_cast<int64_t>(stats->ui32ExtHighest.load()) - static_cast<int64_t>(stats->ui32BaseSeq.load()) + 1;
        const int64_t missing = expected - static_cast<int64_t>(received);
        lost = missing > 0 ? static_cast<uint32_t>(missing) : 0;
        const int32_t jitter = stats->i32Jitter;
        // The jitter is in ticks of the 90 kHz video clock, 90 to the millisecond, so 1800 ticks
        // print as 20.
        jitterMs = jitter > 0 ? static_cast<uint32_t>(jitter / 90) : 0;
    }
    VE_LOG_HOOK("[S#] [RX] SSRC:0x%x NRRX:%u, NRL:%u, TRJ:%u [TX] SSRC:0x%x NRTX:%u", farSsrc, received, lost,
                jitterMs, m_nSsrc.load(), static_cast<unsigned>(counters.ui64PacketsSent));
}

void CTransportManager::rtcpCB(void* session, RTCP_NOTIFY_REASON_E reason, void* user, void* notice,
                               void** buffer) {
    (void)session;
    auto* self = static_cast<CTransportManager*>(user);
    if (self == nullptr) {
        VE_LOG(1, "[F#]arg is null");
        return;
    }
    if (self->m_hRtp.load() == nullptr) {
        VE_LOG(1, "[F#]rtp handler is null");
        return;
    }
    // With RTCP off every notice is dropped here, including the request for a buffer, whose output
    // pointer is then left untouched.
    if (!self->m_bRTCPOn) {
        VE_LOG(1, "[F#]RTCP Disabled - Don't process packets");
        return;
    }
    const int port = self->m_nLocalRtcpPort;
    switch (reason) {
        case RTCP_NOTIFY_RECEIVED:
            self->RtcpCBReadPayload(static_cast<RTCP_RECV_NOTICE_S*>(notice));
            break;
        case RTCP_NOTIFY_GET_BUFFER:
            // Lends the stack a buffer that belongs to the transport, so the transport must
            // outlive the stack's use of it.
            if (buffer != nullptr) *buffer = self->m_aRtcpRecvBuffer;
            break;
        case RTCP_NOTIFY_SOCKET_ERROR:
            VE_LOG(1, "[F#]Socket Error: %d", port);
            break;
        case RTCP_NOTIFY_MALFORMED:
            VE_LOG(1, "[F#]Malformed packet received: %d", port);
            break;
        case RTCP_NOTIFY_UNKNOWN_ERROR:
            VE_LOG(1, "[F#]Unknown Error: %d", port);
            break;
        default:
            break;
    }
}

namespace {

// State of one RTCP thread that no one else sees.
struct RtcpThreadState {
    uint64_t lastReportTick = 0;
    // Milliseconds between periodic reports; a negative value turns them off.
    int64_t reportInterval = 0;
    uint64_t lastHeatTick = 0;
    uint64_t lastGpuTick = 0;
    uint64_t lastStaleTick = 0;
    // Kept in the stack's own clock (RTP_GetCurrTime), unlike the tick values above, so the two
    // must not be mixed.
    uint32_t lastIFrameTime = 0;
    uint32_t recoveryPasses = 0;
    unsigned int reportKinds = RTCP_KIND_SR | RTCP_KIND_SDES;
};

}  // namespace

void* CTransportManager::RTCPThread(void* transport) {
    auto* self = static_cast<CTransportManager*>(transport);
    if (self == nullptr) {
        VE_LOG(1, "[F#]RTCP Timer not active");
        return nullptr;
    }
    const int channel = self->m_nChannel;
    VE_LOG(3, "[%d] Entry (%d) (0x%llx)", channel, self->m_RTCPThreadRun.load() ? 1 : 0,
           static_cast<unsigned long long>(self->m_hSendRtcpMutex.load()));
    // The report, heat and GPU ticks start at the present, so each first waits its full interval.
    RtcpThreadState state;
    const uint64_t start = QOZGetTickCount();
    state.lastReportTick = start;
    state.reportInterval = self->m_nRtcpInterval;
    state.lastHeatTick = start;
    state.lastGpuTick = start;

    // After each report: the TMMBR value the far end should hold us to.
    auto sendTmmbr = [self, channel](CRemoteUser* remote, RTCP_HANDLE rtcp) {
        if (!self->m_bTmmbr) return;
        const RTCP_STATS_S stats = ve_transport::RtcpStats(rtcp);
        // No request goes out while the session marks TMMBR as blocked or the remote user is not
        // receiving.
        if (stats.ui32TmmbrBlocked != 0 || !ve_transport::RemoteIsReceiving(remote)) return;
        int tmmbr = 0;
        const int r = self->m_QoS.Cal_TMMBR_Bitrate(
            channel, static_cast<int>(self->m_nMaxKbps.load()), static_cast<int>(self->m_nMinKbps.load()),
            stats.frac_retx, stats.frac_real, stats.i32Jitter, static_cast<int>(stats.ui32Rtt),
            static_cast<int>(stats.percBps), static_cast<int>(stats.ui32TmmbrInForce), &tmmbr,
            static_cast<unsigned long>(self->m_nLastRtpArrivalTick.load()));
        if (r != 0) {
            VE_LOG(1, "[F#][%d] Failed to calculate new TMMBR bitrate ", channel);
            return;
        }
        const uint32_t value = tmmbr > 0 ? static_cast<uint32_t>(tmmbr) : 0;
        // Nothing is sent once the value matches both the one last answered and the one in force.
        // While either differs, the request is repeated after each periodic report.
        if (value == stats.ui32TmmbnReceived && value == stats.ui32TmmbrInForce) return;
        RTP_SetRtcpTmmbr(rtcp, value);
        self->SendRTCPPacket(RTCP_KIND_TMMBR);
        if (self->m_nOperatorMode == 1 && !self->m_bReceiveHeld) {
            // With a limit of 192 kbit/s, a value of 192 starts the downgrade timer, while 193 or
            // 0 stops it. An unchanged value returned earlier and leaves the timer as it is.
            if (value >= 1 && value <= kDowngradeKbps) {
                self->RADowngradeStartTimer();
            } else {
                self->RADowngradeStopTimer();
            }
        }
    };

    // The event of a pass, raised after it: the client's handler may call
    // back into the transport (StopQoS takes the pass's mutex).
    int passEvent = 0;
    // One pass under the report-and-statistics mutex; false ends the thread.
    auto pass = [self, channel, &state, &sendTmmbr, &passEvent](uint64_t now) -> bool {
        const unsigned int reportType =
            self->m_eChannelStatus == KMR_STATUS_RECVONLY ? RTCP_KIND_RR : RTCP_KIND_SR;
        const RTP_HANDLE rtp = self->m_hRtp;
        const RTCP_HANDLE rtcp = self->m_hRtcp;
        uint8_t* const reportBuffer = self->m_pRtcpPacketBuffer;
        if (rtp == nullptr || rtcp == nullptr || reportBuffer == nullptr) return false;

        if (self->m_bTransportManagerRun && self->m_bQoSStarted) {
            bool rtcpMissing = false;
            const uint64_t lastRtcp = self->m_nLastRtcpArrivalTick;
            if (self->m_bRTCPReceived && lastRtcp != 0) {
                // The arrival tick may be stamped after this pass took its time. It is pulled back
                // to now, since the unsigned difference would otherwise wrap into a huge silence.
                // With the last packet at 1000 and passes at even 100 ms, silence is first told at
                // 11100 and again at 15200, as both limits must be exceeded.
                if (lastRtcp >= now) {
                    self->m_nLastRtcpArrivalTick = now;
                } else if (now - lastRtcp > kRtcpMissingMs &&
                           (now < state.lastStaleTick || now - state.lastStaleTick > kRtcpMissingRepeatMs)) {
                    rtcpMissing = true;
                    state.lastStaleTick = now;
                }
            }
            self->RateAdaptation(rtcpMissing);
            self->UpdateSendPacketSize(0);
            // A tick count that went backwards counts as due, which also resets the stored tick to
            // the new time.
            if (now < state.lastHeatTick || now - state.lastHeatTick > kHeatCheckMs) {
                self->UpdateTemperatureInfo();
                state.lastHeatTick = now;
            }
            if (self->IsAllowVireo() && (now < state.lastGpuTick || now - state.lastGpuTick > kGpuHintMs)) {
                GPUClock_SetAndAcquire();
                state.lastGpuTick = now;
            }
        }

        CRemoteUser* remote = self->m_remoteUser;
        if (self->m_bQoSStarted && ve_transport::RemoteIsRecording(remote)) {
            // The count restarts whenever recording or QoS stops, so the first request comes on
            // the 20th pass after they resume.
            if (++state.recoveryPasses % kRecoveryPasses == 0) RTP_RecoveryInfo(rtcp, 0, 1);
        } else {
            state.recoveryPasses = 0;
        }

        if (!self->m_bTmmbr && self->m_nOperatorMode != 2) {
            const int event = self->m_QoS.IsNWCongested() ? 33 : 32;
            // The exchange yields the previous indicator, so the event is raised only when the
            // state changes: 33 for congested, 32 for not congested.
            if (self->m_nLastQualityIndicator.exchange(event) != event) passEvent = event;
        }

        if (self->m_bCNamePending) self->SetSendRTCPCName();

        // Swaps only the report bit and keeps the rest: SR with SDES becomes RR with SDES when the
        // channel turns receive-only. It is redone each pass because the channel status can change
        // while the thread runs.
        state.reportKinds =
            reportType | (state.reportKinds & ~static_cast<unsigned>(RTCP_KIND_RR | RTCP_KIND_SR));
        RTP_SetPacketBuf(rtp, RTP_BUF_SEND_RTCP, reportBuffer);

        const uint64_t sinceReport = QOZGetTickCount() - state.lastReportTick;
        // The sign test must come first, as a negative interval cast to unsigned would be huge
        // instead of off. The send is last, so it runs only when a report is due; if it fails,
        // lastReportTick stays and the next pass tries again.
        if (state.reportInterval >= 0 && sinceReport >= static_cast<uint64_t>(state.reportInterval) &&
            self->SendRTCPPacket(state.reportKinds) == 0) {
            state.lastReportTick = QOZGetTickCount();
            // A PTT session uses the configured interval for its first report only, then 5 s for
            // the rest of the thread's life.
            if (self->m_eSessionType == KMR_SESSION_TYPE_PTT) state.reportInterval = kPttReportIntervalMs;
            sendTmmbr(remote, rtcp);
        }

        if (self->m_nRequestTMMBN.load() >= 1) {
            self->SendRTCPPacket(RTCP_KIND_TMMBN);
            self->RequestSendTMMBN(false);
        }

        if (self->m_bEnableAVPF) {
            const uint32_t stackNow = RTP_GetCurrTime();
            const RTCP_STATS_S stats = ve_transport::RtcpStats(rtcp);
            // Unsigned subtraction keeps both ages right across a wrap of the 32-bit clock. The
            // first stale pass only stamps the time; a request follows if RTCP is still silent
            // more than 2500 ms later, and repeats at that pace. The stamp survives a recovery, so
            // a later silence can ask at once.
            if (stackNow - stats.ui32LastRtcpRecvTime > kStaleRtcpMs &&
                stackNow - state.lastIFrameTime > kStaleIFrameMs) {
                if (state.lastIFrameTime != 0) {
                    VE_LOG(1, "[%d] Generate new I-frame. ", channel);
                    KMRTransportListener* listener = self->m_fpControlListener;
                    if (listener != nullptr) listener->QosControlHandler(channel, KMR_QOS_IFRAME, 1, 0);
                }
                state.lastIFrameTime = RTP_GetCurrTime();
                if (state.lastIFrameTime == 0) state.lastIFrameTime = 1;  // 0 stands for "never"
            }
        }

        // At most one kind of picture feedback leaves per pass: the type selects it and the
        // matching flag must be on as well.
        switch (self->m_eVfuType.load()) {
            case KMR_VFU_PLI:
                if (self->m_bPli) self->SendRTCPPacket(RTCP_KIND_PLI);
                break;
            case KMR_VFU_SLI:
                if (self->m_bSli) self->SendRTCPPacket(RTCP_KIND_SLI);
                break;
            case KMR_VFU_RPSI:
                if (self->m_bRpsi) self->SendRTCPPacket(RTCP_KIND_RPSI);
                break;
            case KMR_VFU_FIR:
                if (self->m_bFir) self->SendRTCPPacket(RTCP_KIND_FIR);
                break;
            default:
                VE_LOG(1, "type [%d]", static_cast<int>(self->m_eVfuType.load()));
                break;
        }
        return true;
    };

    while (self->m_RTCPThreadRun) {
        bool goOn = false;
        uint64_t passStart = 0;
        {
            // One local copy serves both lock and unlock, so the pair always matches. Without a
            // mutex the pass runs unlocked.
            const QOZHANDLE mutex = self->m_hSendRtcpMutex;
            if (mutex != QOZ_INVALID_HANDLE) QOZLockMutexTimeoutEx(mutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
            // Taken after the lock, so time spent waiting for the mutex does not count as pass
            // time.
            passStart = QOZGetTickCount();
            goOn = pass(passStart);
            if (mutex != QOZ_INVALID_HANDLE) QOZUnlockMutexEx(mutex, __FILE__, __LINE__);
        }
        if (passEvent != 0) {
            self->RaiseEvent(passEvent, -1, -1);
            // Cleared after delivery, or the next pass would raise the same event again.
            passEvent = 0;
        }
        if (!goOn) break;
        const uint64_t elapsed = QOZGetTickCount() - passStart;
        // A pass of 30 ms sleeps 70 ms. One of 100 ms or more still sleeps 1 ms, which avoids an
        // unsigned underflow and gives other threads a chance at the mutex.
        QOZSleep(elapsed >= kPassMs ? 1u : static_cast<uint32_t>(kPassMs - elapsed));
    }
    // The stopper may free the transport as soon as the event is set: the
    // event is the thread's last act.
    VE_LOG(3, "[%d] RTCP Thread end", channel);
    const QOZHANDLE endEvent = self->m_hRtcpEndEvent;
    if (endEvent != QOZ_INVALID_HANDLE) QOZSetEvent(endEvent);
    return nullptr;
}
