// The RTP receive road of the transport: the stack's receive callback
// (payload-type filter, liveness, SRTP, receive statistics, far-end SSRC,
// reordering detection, hand-off to the remote user's "recvPacket" list,
// receive pacing) and the ordered-packet handler that the remote user's
// reorder thread calls (checks, CVO, I-frame requests, depacketiser).
#include <cstdlib>
#include <cstring>

#include "TransportManager.h"
#include "TransportManagerRemote.h"
#include "bytes/ByteIO.h"
#include "qoz/QozLog.h"

namespace {

// Receives RTP in two stages that meet in the remote user. The stack's callback takes a packet
// through header checks, SRTP, liveness, SSRC and statistics, then files a heap copy in the remote
// user's packet list. Later the reorder thread hands packets back in order through
// CallBackFECFrameworkDecoder, where the stack parses them again under m_hRtpMutex and Depacketise
// copies out the payload. The stages share the remote SSRC, which can change while packets wait in
// between, so both compare it, and m_nBytesReceived, which the first adds up and the second
// reports.
constexpr int kRtpHeaderSize = 12;
constexpr unsigned short kOneByteExtensionProfile = 0xBEDE;
// Compared with what RemoteHoldDepackPacket returns; on reaching it Depacketise releases the held
// records even though the depacketiser reported nothing finished.
constexpr int kMaxPendingPayloads = 1000;
// Both switch limits are exceeded strictly: the 51st foreign packet switches, or one that comes
// more than 500 ms after the first mismatch.
constexpr int kSsrcSwitchCount = 50;
constexpr uint64_t kSsrcSwitchMs = 500;
constexpr int kStapA = 24;

// The fixed header fields the receive road needs, read through the bounded
// reader; false for fewer than 12 bytes.
struct RtpFixedHeader {
    uint8_t payloadType = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};

// The single reads are not checked; Ok() at the end decides for all of them, so on false h may be
// partly filled. The first byte is read only to get past it, and the version is left to
// HandleOrderedPacket. The mask strips the marker bit: 0xE1 gives payload type 97.
bool ReadFixedHeader(const uint8_t* data, uint32_t length, RtpFixedHeader& h) {
    ve::CByteReader reader(data, length);
    uint8_t first = 0;
    uint8_t second = 0;
    reader.U8(first);
    reader.U8(second);
    reader.U16(h.seq);
    reader.U32(h.timestamp);
    reader.U32(h.ssrc);
    h.payloadType = second & 0x7F;
    return reader.Ok();
}

// True when a is later than b in 16-bit sequence space.
bool SeqNewer(uint32_t a, uint32_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0; }

}  // namespace

// Static entry point; user carries the transport. A missing handle or missing receive statistics
// ends the call before the switch, so a buffer request is then left unanswered too.
void CTransportManager::rtpCB(void* /*session*/, RTP_NOTIFY_REASON_E reason, void* user, void* notice,
                              void** buffer) {
    CTransportManager* transport = static_cast<CTransportManager*>(user);
    if (!transport) {
        VE_LOG(1, "[F#]arg is NULL\n");
        return;
    }
    RTP_HANDLE rtp = transport->m_hRtp.load();
    if (!rtp) {
        VE_LOG(1, "[F#]Rtp Context is NULL");
        return;
    }
    if (!RTP_GetRtpRecvStats(rtp)) {
        VE_LOG(1, "[F#]RtpSession is NULL");
        return;
    }
    switch (reason) {
        case RTP_NOTIFY_RECEIVED:
            transport->HandleReceivedRtp(static_cast<RTP_RECV_NOTICE_S*>(notice));
            break;
        case RTP_NOTIFY_GET_BUFFER:
            // The same member array is handed out for each packet, which is why MakeRecvRecord has
            // to copy the data before it is filed.
            if (buffer) *buffer = transport->m_aRtpRecvBuffer;
            break;
        case RTP_NOTIFY_SOCKET_ERROR:
            VE_LOG(1, "[F#]Socket Error\n");
            break;
        case RTP_NOTIFY_MALFORMED:
            VE_LOG(1, "[F#]Malformed packet\n");
            break;
        case RTP_NOTIFY_UNKNOWN_ERROR:
            VE_LOG(1, "[F#]Unknown Error\n");
            break;
        default:
            VE_LOG(1, "[F#]Default : Unknown Error\n");
            break;
    }
}

void CTransportManager::HandleReceivedRtp(RTP_RECV_NOTICE_S* notice) {
    const int channel = m_nChannel.load();
    if (!notice || !notice->pData) {
        VE_LOG(1, "[F#]data is NULL\n");
        return;
    }
    uint8_t* data = notice->pData;
    RtpFixedHeader h;
    // SRTP leaves the RTP header in clear, so the payload type can be filtered before any
    // decryption work is spent.
    if (!ReadFixedHeader(data, notice->ui32Length, h)) {
        m_nDropMalformed++;
        return;
    }
    const int recvPt = m_nRecvPayloadType.load();
    if (h.payloadType != recvPt) {
        // Keep-alives return before NoteRtpArrival: they prove a path but no media, and do not
        // push back the time-outs.
        if (h.payloadType == kKeepAlivePayloadType) {
            VE_LOG(1, "[%d] NAT packet arrived(%d)(%d)\n", channel, h.payloadType, recvPt);
            m_nDropKeepAlive++;
        } else {
            VE_LOG(1, "[F#][%d] Invalid packet arrived(%d)(%d)\n", channel, h.payloadType, recvPt);
            m_nDropWrongPt++;
        }
        return;
    }
    // Authentication comes before liveness: a forged packet must not hold
    // off the time-outs of a dead call. The SRTP step logs its own failure.
    if (m_Srtp.IsSRTPOn()) {
        if (m_Srtp.UnprotectRTP(data, &notice->ui32Length) != 0) {
            m_nDropSrtp++;
            return;
        }
        // Unprotecting works in place and may shorten the packet, so the header is read again, and
        // the length used from here on is taken only after this step.
        if (!ReadFixedHeader(data, notice->ui32Length, h)) {
            m_nDropMalformed++;
            return;
        }
    }
    NoteRtpArrival();
    const uint32_t length = notice->ui32Length;
    const uint64_t now = QOZGetTickCount();
    // A packet of another SSRC that is dropped here is counted apart and
    // never enters the statistics.
    CRemoteUser* remote = m_remoteUser.load();
    if (remote && !CheckRemoteSsrc(remote, data, length, h.seq, h.ssrc, now)) return;
    UpdateRecvStatistics(h.seq, h.timestamp, h.ssrc, now);

    // The header read has already demanded 12 bytes, so it is the upper bound that matters here.
    // An oversized packet has entered the statistics by now but is not filed.
    if (length == 0 || length > static_cast<uint32_t>(kMaxRecvPacket)) {
        m_nDropBadSize++;
        return;
    }
    // Detection runs only while the mode is 0; once it has switched the mode on, the scoring stops
    // costing time.
    if (remote && ve_recv::RemoteGetReorderMode(remote) == 0) DetectReordering(remote, h.seq, h.timestamp);
    // Counts whole packets, header included, after SRTP removal. A switch of SSRC sets it back to
    // 0.
    m_nBytesReceived += length;

    if (remote) {
        s_NorvelVTdata* record = MakeRecvRecord(data, length, h.seq, h.ssrc, h.timestamp);
        if (record) {
            VE_LOG(3, "%d Seq=%d Len=%d PT=%d SSRC=0x%x TS=%u\n", channel, h.seq, static_cast<int>(length),
                   h.payloadType, h.ssrc, h.timestamp);
            FileRecvRecord(remote, record);
        }
    }
    PaceReceive();
}

// Refreshes both arrival ticks, then ends a time-out that is in force. The two time-outs are
// independent, so one packet can end both. In any state other than 2 an arrival only moves the
// ticks.
void CTransportManager::NoteRtpArrival() {
    const uint64_t now = QOZGetTickCount();
    m_nLastRtpArrivalTick = now;
    m_nLastVideoArrivalTick = now;
    if (m_nRtpTimeoutState.load() == 2) {
        RaiseEvent(KMR_EVT_RTP_RESUMED, -1, -1);
        RTPTimeoutStartRTPTimer();
    }
    if (m_nNoVideoState.load() == 2 && m_nOperatorMode.load() == 33) {
        NoVideoTimeoutStartTimer();
        CRemoteUser* remote = m_remoteUser.load();
        if (remote) ve_recv::RemoteArmFarFrameEvent(remote);
    }
}

// The far end's RFC 3550 statistics are the stack's own tracker's
// (probation, restarts, jumps, jitter); it is fed only with packets of the
// source that reports and feedback are addressed to.
void CTransportManager::UpdateRecvStatistics(uint16_t seq, uint32_t timestamp, uint32_t ssrc, uint64_t now) {
    RTP_HANDLE rtp = m_hRtp.load();
    if (!rtp) return;
    // The mutex MakeReTxPacketAndSend holds while it sends feedback, so the tracker does not
    // change under an RTCP packet being built.
    CQozMutexGuard guard(m_hSendRtcpMutex.load());
    RTP_UpdateRtpRecvStats(rtp, ssrc, seq, timestamp, static_cast<uint32_t>(now));
}

// A failure is only logged: CheckRemoteSsrc has already adopted the new source and goes on with
// it.
void CTransportManager::ResetRecvStatistics() {
    RTCP_HANDLE rtcp = m_hRtcp.load();
    CQozMutexGuard guard(m_hSendRtcpMutex.load());
    // Without an RTCP session the tracker starts over by itself at the new
    // source's first packet.
    if (!rtcp) {
        VE_LOG(1, "reset receiver, m_hRtcp is null");
    } else if (RTP_ResetRtcpSourceStats(rtcp) != RTP_OK) {
        VE_LOG(1, "reset receiver, hRTPSession is null");
    }
}

// Returns true when the packet may go on: the first source seen, the known source, or a foreign
// one that has just taken over. False means dropped and counted in m_nDropSsrc.
bool CTransportManager::CheckRemoteSsrc(CRemoteUser* remote, const uint8_t* data, uint32_t length, uint16_t seq,
                                        uint32_t ssrc, uint64_t now) {
    const int channel = m_nChannel.load();
    // Whichever source sends first is adopted without a test, and the first-RTP event is raised
    // here.
    if (!ve_recv::RemoteIsSSRCKnown(remote)) {
        VE_LOG(1, "[%d] There is no ssrc. set ssrc forcely. rtpSsrc=0x%x, remoteSsrc=0x%x\n", channel, ssrc, 0u);
        ve_recv::RemoteSetSSRC(remote, ssrc);
        RaiseEvent(KMR_EVT_FIRST_RTP, -1, -1);
        return true;
    }
    const uint32_t known = ve_recv::RemoteGetSSRC(remote);
    if (ssrc == known) {
        // One packet of the known source ends the run of mismatches, so stray foreign packets
        // spread over a call do not add up to a switch.
        ve_recv::RemoteClearSSRCMismatch(remote);
        // The packet is here, so its pending NACK is cancelled at once, without waiting for the
        // reorder thread to reach it.
        if (ve_recv::RemoteIsRetransmissionEnabled(remote)) RemoveRetransmissionRequest(static_cast<int>(ssrc), seq);
        return true;
    }
    const uint32_t count = ve_recv::RemoteAddSSRCMismatch(remote, now);
    const uint64_t start = ve_recv::RemoteGetSSRCMismatchStart(remote);
    // Clamped to 0, since an unsigned difference below zero would become huge and force a switch.
    const uint64_t elapsed = now >= start ? now - start : 0;
    // The low five bits of the byte after the fixed header, which hold the NAL unit type in H.264.
    // A packet with no such byte gives 0, which does not match kStapA.
    const unsigned packMode = length > static_cast<uint32_t>(kRtpHeaderSize) ? (data[kRtpHeaderSize] & 0x1Fu) : 0u;
    VE_LOG(1, "[%d] SSRC is changed. change ssrc start rtpSsrc(0x%x) remoteSsrc(0x%x) cnt(%d) time(%d) packmode(%u)",
           channel, ssrc, known, static_cast<int>(count), static_cast<int>(elapsed), packMode);
    // A foreign source takes over by persistence or at once. With one packet every 100 ms the time
    // rule decides: at 500 ms it still waits, at 600 ms it switches. The third case needs the very
    // first mismatch to be a STAP-A, a packet type that commonly carries the parameter sets a new
    // stream begins with.
    const bool switchNow = count > static_cast<uint32_t>(kSsrcSwitchCount) || elapsed > kSsrcSwitchMs ||
                           (count == 1 && packMode == static_cast<unsigned>(kStapA));
    if (!switchNow) {
        m_nDropSsrc++;
        return false;
    }
    VE_LOG(1, "[%d] transMgr->m_remoteUser->m_nSSRCMissmatchCnt = %d", channel, static_cast<int>(count));
    // The remote user is reset before its SSRC changes. If that fails the old SSRC stays in force,
    // this packet is dropped, and the next foreign one is judged again.
    if (ve_recv::RemoteResetReceive(remote) != 0) {
        VE_LOG(1, "[%d] ERROR: failed to reset remoteUser", channel);
        m_nDropSsrc++;
        return false;
    }
    // All per-source state has to go together. With m_bSeqHandedOver false, the new source's first
    // packet goes to the tail whatever its number; otherwise it would be compared with the old
    // source's numbering.
    m_nBurstStartTick = 0;
    m_nBurstCount = 0;
    m_nBytesReceived = 0;
    m_nLastSeqHandedOver = 0;
    m_bSeqHandedOver = false;
    m_nPacketsCounted = 0;
    m_nLastPacketTick = 0;
    std::memset(m_aSeqHistory, 0, sizeof(m_aSeqHistory));
    std::memset(m_aTsHistory, 0, sizeof(m_aTsHistory));
    // From here HandleOrderedPacket refuses packets of the old source that are still on their way
    // through the reorder thread.
    ve_recv::RemoteSetSSRC(remote, ssrc);
    ResetRecvStatistics();
    VE_LOG(1, "change ssrc stop");
    return true;
}

// Keeps a sliding window of the latest numbers and timestamps, newest last, and scores it for
// packets that arrive behind later ones. The window shifts for each packet, though it is scored
// only at sequence numbers divisible by 3.
void CTransportManager::DetectReordering(CRemoteUser* remote, uint16_t seq, uint32_t timestamp) {
    std::memmove(m_aSeqHistory, m_aSeqHistory + 1, sizeof(m_aSeqHistory) - sizeof(m_aSeqHistory[0]));
    std::memmove(m_aTsHistory, m_aTsHistory + 1, sizeof(m_aTsHistory) - sizeof(m_aTsHistory[0]));
    m_aSeqHistory[kHistoryLength - 1] = seq;
    m_aTsHistory[kHistoryLength - 1] = static_cast<int32_t>(timestamp);
    if (seq % 3 != 0) return;
    // No wrap inside the window.
    for (int i = 0; i < kHistoryLength - 1; ++i)
        if (m_aSeqHistory[i] < 10 || m_aSeqHistory[i] > 65526) return;
    // A step back scores 2, or 4 if the timestamp also falls; a step of 0 or 1 repeats the
    // previous score; a gap of 2 or more clears it. Arrivals 106, 103, 104, 105 with one timestamp
    // give steps -3, +1, +1, so 2 + 2 + 2 = 6, which is enough. A zeroed slot among the older
    // entries has already ended the call, so after a source switch the window must fill first.
    int sum = 0;
    int previous = 0;
    for (int i = 0; i < kHistoryLength - 1; ++i) {
        const int32_t step = m_aSeqHistory[i + 1] - m_aSeqHistory[i];
        int score = previous;
        if (step >= 2)
            score = 0;
        else if (step < 0)
            score = m_aTsHistory[i + 1] < m_aTsHistory[i] ? 4 : 2;
        sum += score;
        previous = score;
    }
    if (sum >= 6) {
        ve_recv::RemoteSetReorderMode(remote, 2);
        VE_LOG(1, "[%d] Reordering mode on, sum of score = %d", m_nChannel.load(), sum);
    }
}

// The caller owns the result, which is two allocations with different release calls: buf goes back
// through QOZMemFreeEx, the record through delete. Null comes only from a failed buffer
// allocation, already counted. Reading data[1] relies on the caller's header check.
s_NorvelVTdata* CTransportManager::MakeRecvRecord(const uint8_t* data, uint32_t length, uint16_t seq, uint32_t ssrc,
                                                  uint32_t timestamp) {
    uint8_t* copy = static_cast<uint8_t*>(QOZMallocEx(length, __FILE__, __func__, __LINE__));
    if (!copy) {
        VE_LOG(1, "[F#]tBuf is NULL\n");
        m_nDropNoMemory++;
        return nullptr;
    }
    std::memcpy(copy, data, length);
    s_NorvelVTdata* record = new s_NorvelVTdata();
    record->sequenceNumber = seq;
    record->ssrc = ssrc;
    record->payloadType = data[1] & 0x7Fu;
    record->size = length;
    record->timeStamp = timestamp;
    record->tickCount = 0;
    record->context = this;
    record->buf = copy;
    return record;
}

// Takes over the record. Without a list both of its parts are freed here.
void CTransportManager::FileRecvRecord(CRemoteUser* remote, s_NorvelVTdata* record) {
    CNorvelVTBuffer* list = ve_recv::RemoteGetRecvPacketBuffer(remote);
    if (!list) {
        QOZMemFreeEx(record->buf, __FILE__, __LINE__);
        delete record;
        return;
    }
    // The newer test works on the 16-bit difference: after 65534, packet 3 differs by +5 and is in
    // order, while a late 65533 after 3 differs by -6.
    const uint32_t seq = record->sequenceNumber;
    // Wrap-aware: after the sequence number wraps, in-order packets still go
    // to the tail.
    if (!m_bSeqHandedOver || SeqNewer(seq, m_nLastSeqHandedOver)) {
        if (list->MoveData(record, 2, false) == 1) {
            // The mark moves only when the list reports 1, so a packet it did not take does not
            // make the following ones look late.
            m_nLastSeqHandedOver = seq;
            m_bSeqHandedOver = true;
        }
    } else {
        // A late or repeated packet leaves the mark where it is, so the next in-order packet still
        // goes to the tail.
        list->MoveData(record, 0, true);
    }
}

// Slows the receive thread when packets come back to back, at most 1 ms apart. A burst is cut by a
// 1 ms sleep once it has lasted over 5 ms or holds six packets: of seven in the same millisecond,
// the first six raise the count to 6 and the seventh sleeps and starts again at 1.
void CTransportManager::PaceReceive() {
    uint64_t now = QOZGetTickCount();
    if (m_nPacketsCounted > 0 && now - m_nLastPacketTick <= 1) {
        if (now - m_nBurstStartTick > 5 || m_nBurstCount >= 6) {
            QOZSleep(1);
            m_nBurstStartTick = now;
            m_nBurstCount = 1;
        } else {
            ++m_nBurstCount;
        }
    } else {
        m_nBurstStartTick = now;
        m_nBurstCount = 1;
    }
    // This tick was read before any sleep, so the sleep counts towards the gap to the next packet.
    m_nLastPacketTick = now;
    ++m_nPacketsCounted;
}

// ---- ordered-packet handler ----

void CTransportManager::CallBackFECFrameworkDecoder(_FEC_FRAMEWORK_NOTIFY notify, unsigned char* packet, int length,
                                                    void* out) {
    // Notifications 0 and 1 deliver a packet, 2 asks for the round-trip time through out, and 3
    // declares a loss; other values are ignored.
    switch (static_cast<int>(notify)) {
        case 0:
            HandleOrderedPacket(packet, length);
            return;
        case 1: {
            RTCP_HANDLE rtcp = m_hRtcp.load();
            // AddRetransmissionRequest makes the same call for the packets it files; this one
            // serves the mode without retransmission.
            if (!m_bRetransmissionOn.load() && rtcp) RTP_RecoveryInfo(rtcp, 1, 0);
            HandleOrderedPacket(packet, length);
            return;
        }
        case 2: {
            RTCP_HANDLE rtcp = m_hRtcp.load();
            PXR_RTCPQoSParam qos;
            // Zeroed first, so the answer is 0 while there is no RTCP session.
            std::memset(&qos, 0, sizeof(qos));
            if (rtcp) RTP_GetRtcpQoSData(rtcp, &qos);
            if (out) *static_cast<uint32_t*>(out) = qos.ui32Rtt;
            return;
        }
        case 3:
            HandleDeclaredLoss();
            return;
        default:
            return;
    }
}

void CTransportManager::HandleDeclaredLoss() {
    RTCP_HANDLE rtcp = m_hRtcp.load();
    // Without QoS or RTCP no I-frame can be asked for, so the display is not frozen to wait for
    // one either.
    if (!m_bQoSOn.load() || !rtcp) return;
    VE_LOG(1, "Intra frame is requested 2\n");
    RTP_RecoveryInfo(rtcp, 0, 1);
    CRemoteUser* remote = m_remoteUser.load();
    if (remote) ve_recv::RemoteFreezeIfIdle(remote);
}

void CTransportManager::HandleOrderedPacket(unsigned char* packet, int length) {
    if (length <= 0 || !packet) {
        VE_LOG(1, "[F#]_put_packet_to_buffer fail, size=%d\n", length);
        m_nDropMalformed++;
        return;
    }
    if (length > kMaxRecvPacket) VE_LOG(3, "[F#]put_packet_to_buffer : Check the RTP Packet size (%d)\n", length);
    if (!m_bTransportManagerRun.load()) return;
    // Held to the end of the method: the packet buffer, the parsed fields and the payload pointer
    // all hang on the one shared RTP handle.
    CQozMutexGuard guard(m_hRtpMutex.load());
    RTP_HANDLE rtp = m_hRtp.load();
    if (!rtp) return;
    RTP_SetSendRecvTime(rtp, RTP_TIME_RTP_RECEIVED, RTP_GetCurrTime());
    // The buffer must be set before parsing, since the parse call is given only a length. The
    // payload pointer fetched below then points into this packet.
    RTP_SetPacketBuf(rtp, RTP_BUF_RECV_RTP, packet);
    RTP_SetCumulatedReceiveBytes(rtp, m_nBytesReceived.load());
    int version = 0;
    if (RTP_ParseRtpPacket(rtp, length) != RTP_OK || RTP_GetRtpVersion(rtp, &version) != RTP_OK || version != 2) {
        VE_LOG(1, "[F#]RTP_GetRtpVersion fail. rtpVersion should be 2\n");
        m_nDropMalformed++;
        return;
    }
    unsigned char* payload = nullptr;
    int payloadLength = 0;
    if (RTP_GetRtpPayload(rtp, &payload, &payloadLength, RTP_BUF_RECV_RTP) != RTP_OK || payloadLength <= 0 || !payload) {
        VE_LOG(1, "[F#]Payload size is 0\n");
        m_nDropMalformed++;
        return;
    }
    RTP_PARAM_S param;
    std::memset(&param, 0, sizeof(param));
    RTP_GetRtpParam(rtp, &param, RTP_BUF_RECV_RTP);
    CRemoteUser* remote = m_remoteUser.load();
    if (!remote) {
        VE_LOG(3, "[F#]remote is not set\n");
        return;
    }
    // Looks like a repeat of the check at reception, but the SSRC may have switched while this
    // packet waited in the list.
    if (ve_recv::RemoteIsSSRCKnown(remote) && param.ui32Ssrc != ve_recv::RemoteGetSSRC(remote)) {
        VE_LOG(1, "[F#] rtpSsrc(%x) does not match with remoteUser's SSRC\n", param.ui32Ssrc);
        m_nDropSsrc++;
        return;
    }
    // 4 stands for no orientation, outside the real values 0 to 3; RemoteNoteCvo treats it the
    // same way.
    int cvo = 4;
    bool cvoReceived = false;
    if (!ReadOrderedCvo(rtp, param, &cvo, &cvoReceived)) {
        m_nDropMalformed++;
        return;
    }
    // Only the last packet of a frame carries the CVO: the others must not
    // count as a change of orientation.
    if (cvoReceived) ve_recv::RemoteNoteCvo(remote, static_cast<uint8_t>(cvo));

    RTCP_HANDLE rtcp = m_hRtcp.load();
    // The take must stay last in the condition because it clears the request; with QoS off or no
    // RTCP session the request stays pending.
    if (m_bQoSOn.load() && rtcp && ve_recv::RemoteTakeIFrameRequest(remote)) {
        VE_LOG(1, "Intra frame is requested 1\n");
        RTP_RecoveryInfo(rtcp, 0, 1);
    }
    Depacketise(remote, packet, length, payload, payloadLength, param, static_cast<uint8_t>(cvo));
}

bool CTransportManager::ReadOrderedCvo(RTP_HANDLE rtp, const RTP_PARAM_S& param, int* cvo, bool* received) {
    *cvo = 4;
    *received = false;
    // The fixed header alone is 12 bytes, so a shorter length than 13 leaves no room for an
    // extension.
    if (param.i32HeaderLength < 13 || !param.ui8Extension) return true;
    unsigned short profile = 0;
    unsigned char* data = nullptr;
    int dataLength = 0;
    RTP_GetRtpHeaderExt(rtp, &profile, &data, &dataLength, RTP_BUF_RECV_RTP);
    if (!data || dataLength <= 0) {
        *cvo = 0;
        // An empty extension gives orientation 0 for this packet, but received stays false, so the
        // remote user's last CVO is not touched.
        return true;
    }
    if (profile != kOneByteExtensionProfile) {
        VE_LOG(1, "[F#]profile 0x%x", profile);
        // The one case that returns false, on which the caller drops the packet as malformed.
        return false;
    }
    // The negotiated element when its id is a valid one-byte id; otherwise
    // the first element's data byte.
    const unsigned id = m_nCVOElementId.load() & 0x0F;
    // In the one-byte form id 0 is padding and 15 is reserved. If the wanted element is absent,
    // control falls through to the first one.
    if (id >= 1 && id <= 14) {
        const unsigned char* element = nullptr;
        int elementLength = 0;
        if (RTP_GetRtpHeaderExtElement(rtp, static_cast<int>(id), &element, &elementLength) == RTP_OK && element &&
            elementLength >= 1) {
            *cvo = element[0] & 0x03;
            *received = true;
            return true;
        }
    }
    // The first byte is the element's own header and is skipped: 0x10 0x01 gives orientation 1. A
    // lone header byte gives 0, not counted as received.
    ve::CByteReader reader(data, static_cast<size_t>(dataLength));
    uint8_t header = 0;
    uint8_t value = 0;
    reader.U8(header);
    if (reader.U8(value)) {
        *cvo = value & 0x03;
        *received = true;
    } else {
        *cvo = 0;
    }
    return true;
}

void CTransportManager::Depacketise(CRemoteUser* remote, unsigned char* packet, int length,
                                    const unsigned char* payload, int payloadLength, const RTP_PARAM_S& param,
                                    uint8_t cvo) {
    // Record and payload are separate allocations and normally pass to the remote user, which
    // frees them through RemoteReleaseDepackPackets. Each early return here frees what was already
    // allocated.
    RTP_PAY_MEM* record = static_cast<RTP_PAY_MEM*>(QOZMallocEx(sizeof(RTP_PAY_MEM), __FILE__, __func__, __LINE__));
    if (!record) {
        VE_LOG(1, "[F#]rtp_pay_mem is NULL");
        m_nDropNoMemory++;
        return;
    }
    std::memset(record, 0, sizeof(*record));
    record->pay = static_cast<uint8_t*>(QOZMallocEx(static_cast<size_t>(payloadLength), __FILE__, __func__, __LINE__));
    if (!record->pay) {
        VE_LOG(1, "[F#]rtp_pay_mem->pay is NULL");
        QOZMemFreeEx(record, __FILE__, __LINE__);
        m_nDropNoMemory++;
        return;
    }
    // From the payload pointer: with RTP padding the payload does not end
    // where the packet ends.
    std::memcpy(record->pay, payload, static_cast<size_t>(payloadLength));
    record->len = payloadLength;
    record->seq = param.ui16SeqNum;
    record->ts = param.ui32Timestamp;
    record->ssrc = param.ui32Ssrc;
    record->marker = param.ui8Marker;
    record->pt = param.ui8PayloadType;
    record->packetLen = length;
    record->packet = packet;
    record->cvo = cvo;

    // Held before the depacketiser sees it, so that a release after the put covers this record as
    // well.
    const int held = ve_recv::RemoteHoldDepackPacket(remote, record);
    void* depacketiser = ve_recv::RemoteGetDepacketizer(remote);
    const int result = depacketiser ? rtp_dep_put(depacketiser, record) : 0;
    record->packet = nullptr;  // the caller's buffer is not kept
    // Otherwise the records stay held for the packets still to come.
    if (result > 0 || held < 0 || held >= kMaxPendingPayloads || !depacketiser)
        ve_recv::RemoteReleaseDepackPackets(remote);
    if (held < 0) {
        // Not taken by the remote user: this copy is still ours.
        QOZMemFreeEx(record->pay, __FILE__, __LINE__);
        QOZMemFreeEx(record, __FILE__, __LINE__);
    }
    // Frames are counted by marker bit, whether or not the depacketiser produced anything.
    if (param.ui8Marker) ve_recv::RemoteIncRecvFrameCount(remote);
}
