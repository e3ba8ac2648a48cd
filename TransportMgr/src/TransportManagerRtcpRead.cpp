// Reading one received RTCP compound packet: liveness for the RTCP time-out,
// SRTCP, the parse, and then the sender report, receiver report, APP,
// generic NACK, TMMBR, TMMBN and intra-frame requests in that order.
#include <cstring>

#include "TransportManager.h"
#include "TransportManagerRtcpLinks.h"
#include "qoz/QozLog.h"

namespace {

// NTP seconds at the start of 1970, in ms.
constexpr uint64_t kNtpUnixOffsetMs = 2208988800000ull;

}  // namespace

// Works in stages, and each can end the read: the run flag, the packet and its length, SRTCP, the
// version, the parse. After that the bit mask filled in by the parse decides which sections run,
// so one compound packet may pass through several of them. They take their data back out of the
// RTCP session by handle, not from the packet bytes.
void CTransportManager::RtcpCBReadPayload(RTCP_RECV_NOTICE_S* packet) {
    const int channel = m_nChannel;
    if (!m_bTransportManagerRun) {
        VE_LOG(1, "[%d] transport didn't start", channel);
        return;
    }
    if (packet == nullptr || packet->pData == nullptr) {
        VE_LOG(1, "[F#][%d] rtcp data is null", channel);
        return;
    }
    if (packet->ui32Length == 0 || packet->ui32Length > static_cast<uint32_t>(kRtcpRecvBufferSize)) {
        VE_LOG(1, "[F#][%d] rtcp length %u refused", channel, packet->ui32Length);
        return;
    }
    // Each handle is loaded once, because StopReceive may clear the members while this runs; the
    // whole packet is then worked through with the same pair.
    const RTP_HANDLE rtp = m_hRtp;
    const RTCP_HANDLE rtcp = m_hRtcp;
    unsigned char* data = packet->pData;

    // With SRTCP on, only an authenticated packet counts as a sign of life:
    // forged packets must not hold off the RTCP time-out. An AES-GCM SRTCP
    // context that outlives a downgrade still unprotects.
    if (m_Srtp.UnprotectRTCP(data, &packet->ui32Length) != 0) {
        VE_LOG(3, "[%d] SRTCP packet dropped", channel);
        return;
    }

    m_bRTCPReceived = true;
    if (RTP_SetSendRecvTime(rtp, RTP_TIME_RTCP_RECEIVED, RTP_GetCurrTime()) != RTP_OK) {
        VE_LOG(1, "[F#][%d] RTP_SetSendRecvTime is fail", channel);
        return;
    }
    if (RTP_SetPacketBuf(rtp, RTP_BUF_RECV_RTCP, data) != RTP_OK) {
        VE_LOG(1, "[F#][%d] RTP_SetPacketBuf is fail 1", channel);
        return;
    }
    if (RTP_SetPacketBuf(rtp, RTP_BUF_WORK, m_aRtcpFbBuffer) != RTP_OK) {
        VE_LOG(1, "[F#][%d] RTP_SetPacketBuf is fail 2", channel);
        return;
    }
    int version = 0;
    if (RTP_GetRtcpVersion(rtp, &version) != RTP_OK || version != 2) {
        VE_LOG(1, "[F#][%d] RTP_GetRtcpVersion fail. rtpVersion should be 2", channel);
        return;
    }
    const uint64_t now = QOZGetTickCount();
    m_nLastRtcpArrivalTick = now;
    // In time-out state 2 an arriving packet restarts the RTCP timer; event 23 is raised as well
    // unless m_bTimeOutOnBoth is set.
    if (m_nRtcpTimeoutState == 2) {
        if (!m_bTimeOutOnBoth) RaiseEvent(23, -1, -1);
        RTPTimeoutStartRTCPTimer();
    }

    // The parse sets a bit for each packet type tested below; when it fails, the mask is only
    // logged and no section runs.
    unsigned int mask = 0;
    if (RTP_ParseRtcpPacket(rtcp, data, static_cast<int>(packet->ui32Length), &mask) != RTP_OK) {
        VE_LOG(1, "[F#][%d] RTP_ParseRtcpPacket fail.rtcpType(%d).", channel, static_cast<int>(mask));
        return;
    }

    // Generic NACK: cap the rate at the RTPFB limit (with a paced frame
    // skip), clamp it to the configured range, and file the resends.
    auto readNack = [this, channel, rtcp, now]() {
        PXR_RetransmissionData record;
        std::memset(&record, 0, sizeof(record));
        m_nLastNackTick = now;
        int bps = 0;
        int fecShare = 0;
        int skip = 0;
        unsigned width = 0;
        unsigned height = 0;
        unsigned fps = 0;
        LongTermLossLevel level{};
        m_QoS.GetQoSData(&bps, &fecShare, &skip, &width, &height, &fps, &level);
        m_QoS.SetLastNACKTime(static_cast<unsigned long>(now));
        KMRTransportListener* listener = m_fpControlListener;
        const int upper = static_cast<int>(m_nRtpfbUpperBps.load());
        if (bps > upper) {
            bps = upper;
            VE_LOG(3, "Bitrate is set to upper limit %d (RTPFB)", bps);
            const int currentFps = m_nRequestedFps;
            // Frame skips are kept at least two frame intervals apart: at 30 fps the pace is 2000
            // / 30 = 66 ms, so after a skip at tick 1000 the next can go out at 1067. Without a
            // frame rate the pace is 0, and a last-skip tick of 0 means that none was asked for
            // yet.
            const uint64_t pace = currentFps > 0 ? static_cast<uint64_t>(2000 / currentFps) : 0;
            const uint64_t lastSkip = m_nLastFrameSkipTick;
            if (!(lastSkip != 0 && now <= lastSkip + pace) && m_bQoSOn && listener != nullptr) {
                listener->QosControlHandler(channel, KMR_QOS_FRAME_SKIP, 1, 0);
                m_nLastFrameSkipTick = now;
            }
        }
        const unsigned maxBps = m_nMaxKbps.load() * 1000u;
        const unsigned minBps = m_nMinKbps.load() * 1000u;
        // The configured range is applied after the RTPFB cap, so the minimum wins over the cap:
        // with a cap of 200000 and a minimum of 300 kbps the result is 300000.
        if (static_cast<unsigned>(bps) > maxBps) {
            bps = static_cast<int>(maxBps);
        } else if (static_cast<unsigned>(bps) < minBps) {
            bps = static_cast<int>(minBps);
        }
        // The new rate is remembered only once the listener has been told; without a listener the
        // difference remains and is tried again at the next NACK.
        if (bps != m_nRequestedBitrate) {
            m_nFecShare = 0;
            VE_LOG(1, "Bitrate Changed = %d, FEC_rate_x256 = %d, skip_frames = %d", bps, 0, skip);
            if (listener != nullptr && m_bTransportManagerRun) {
                listener->QosControlHandler(channel, KMR_QOS_BITRATE, bps, 0);
                m_nRequestedBitrate = bps;
                m_nFecShare = 0;
                m_nNackFeedbackBps = static_cast<uint32_t>(bps);
            }
        }
        if (RTP_GetRtcpRetransmissionData(rtcp, &record) == RTP_OK && record.ui32Count != 0) {
            const int configuredFps = m_nSendFrameRate;
            // One frame interval for 15 to 25 fps, such as 66 at 15 and 40 at 25. Other rates get
            // 60, which also keeps a rate of 0 out of the division.
            const int window = configuredFps >= 15 && configuredFps <= 25 ? 1000 / configuredFps : 60;
            RetransmitLostPacket(&record, 2, window);
        }
    };

    bool reportBlocks = false;
    if ((mask & RTCP_MASK_SR) != 0) {
        RTCP_SR_DATA_S sr{};
        if (RTP_GetRtcpSrData(rtcp, &sr) == RTP_OK) {
            m_nSrRtpTimestamp = sr.ui32RtpTimestamp;
            // The top 17 bits of the fraction times 250, shifted down by 15, equal fraction * 1000
            // / 2^32 in whole milliseconds: 0x80000000 gives 65536 * 250 >> 15 = 500.
            const uint64_t ms = static_cast<uint64_t>(sr.ui32NtpSec) * 1000u +
                                ((static_cast<uint64_t>(sr.ui32NtpFrac >> 15) * 250u) >> 15);
            m_nSrNtpMs = ms - kNtpUnixOffsetMs;
        }
        RaiseEvent(117, -1, -1);
        int count = 0;
        if (RTP_GetRtcpReportCount(rtcp, &count) == RTP_OK && count != 0) reportBlocks = true;
    }
    if ((mask & RTCP_MASK_RR) != 0) {
        int count = 0;
        if (RTP_GetRtcpReportCount(rtcp, &count) == RTP_OK && count != 0) reportBlocks = true;
    }
    // The far end's capabilities travel in its CNAME. A far end that only
    // receives never sends an SR, so every compound with an SDES is read.
    if ((mask & (RTCP_MASK_SR | RTCP_MASK_SDES)) != 0 && m_bTransportManagerRun) {
        RTCP_SDES_ITEM_S* item = nullptr;
        if (RTP_GetRtcpSdesItem(rtcp, 1, &item) == RTP_OK && item != nullptr) RtcpCBReadSDES(item);
    }
    if ((mask & RTCP_MASK_APP) != 0) {
        int subtype = 0;
        char name[5] = {};
        int length = 0;
        unsigned char* appData = nullptr;
        RTP_GetRtcpAppData(rtcp, &subtype, name, &length, &appData);
    }
    if ((mask & RTCP_MASK_NACK) != 0) {
        const QOZHANDLE fbMutex = m_hRtcpFbMutex;
        // Without the mutex the read ends here, so the TMMBR, TMMBN and intra-frame sections are
        // not reached either.
        if (fbMutex == QOZ_INVALID_HANDLE) {
            VE_LOG(3, "Mutex NULL");
            return;
        }
        {
            // Held through the whole NACK handling, the listener calls included, so a listener
            // must not wait for a thread that needs this mutex.
            CQozMutexGuard lock(fbMutex);
            readNack();
        }
        m_nNackReceived = 1;
    }
    if ((mask & RTCP_MASK_TMMBR) != 0) {
        VE_LOG(4, "[%d] TMMBR (%d) is received ", channel,
               static_cast<int>(ve_transport::RtcpStats(rtcp).ui32TmmbrReceived));
        RequestSendTMMBN(true);
    }
    if ((mask & RTCP_MASK_TMMBN) != 0) {
        VE_LOG(3, "[%d] TMMBN (%d) is received ", channel,
               static_cast<int>(ve_transport::RtcpStats(rtcp).ui32TmmbnReceived));
    }
    // Gates only the intra-frame request and the report-block tick; the reports, NACK and TMMBR
    // above are handled without it.
    const bool mediaOn = m_bRTCPOn && m_nSenderStarted != 0 && m_bQoSOn && m_bQoSStarted;
    // A standards-based far end asks for an intra frame with FIR as well.
    if ((mask & (RTCP_MASK_PLI | RTCP_MASK_FIR)) != 0 && mediaOn) {
        // Starts at 0, so no intra frame is asked for unless RTP_GetQoSData sets it; the PLI or
        // FIR bit alone is not enough.
        int indication = 0;
        RTP_GetQoSData(rtcp, &indication);
        KMRTransportListener* listener = m_fpControlListener;
        if (indication != 0 && listener != nullptr && m_bTransportManagerRun) {
            VE_LOG(1, "[E#] IDR : [%d] Intra frame will be generated", channel);
            listener->QosControlHandler(channel, KMR_QOS_IFRAME, 1, 0);
        }
    }
    if (mediaOn && reportBlocks) m_nReportBlockTick = QOZGetTickCount();
}
