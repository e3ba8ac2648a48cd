// The RTP send road: the payload packetiser's callback turns each payload
// into an RTP packet (payload type, marker, CVO extension on the last
// packet of a frame, SRTP, send history) and sends it; and the keep-alive,
// a bare RTP header of payload type 20 sent past the stack.
#include <cstring>

#include "TransportManager.h"
#include "bytes/ByteIO.h"
#include "qoz/QozLog.h"

namespace {

constexpr unsigned short kOneByteExtensionProfile = 0xBEDE;
constexpr int kHeaderRoom = 12;
constexpr int kHeaderRoomWithCvo = 20;
constexpr uint64_t kHistoryAgeMs = 500;
constexpr int kHistoryRunning = 2;  // CNorvelVTBuffer status while running

// The H.264 NAL unit type a payload carries: a single NAL unit's, the type
// of the unit a fragment (FU-A) belongs to, or the first unit of an
// aggregation packet (STAP-A); -1 when the payload is too short to tell.
int H264NalType(const uint8_t* payload, int length) {
    if (length < 1) return -1;
    const int type = payload[0] & 0x1F;
    if (type == 28) return length >= 2 ? (payload[1] & 0x1F) : -1;
    if (type == 24) return length >= 4 ? (payload[3] & 0x1F) : -1;
    return type;
}

// Whether the last packet of a frame carries codec parameter sets.
int ParameterSetFlag(int codec, const uint8_t* payload, int length) {
    if (length < 1) return 0;
    if (codec == KMR_CODEC_H265) return ((payload[0] & 0x7C) == 0x40 || (payload[0] & 0x7E) == 0x44) ? 1 : 0;
    if (codec != KMR_CODEC_H264) return 0;
    const int type = H264NalType(payload, length);
    return (type == 7 || type == 8) ? 1 : 0;
}

}  // namespace

void CTransportManager::CallBackPacketizer(void* /*packetiser*/, RTP_PACK_NOTIFY_REASON_E reason, void* user,
                                           void* notice) {
    if (reason != RTP_PACK_NOTIFY_PACKET || !user || !notice) return;
    CTransportManager* transport = static_cast<CTransportManager*>(user);
    const RTP_PACK_NOTIFY_S* n = static_cast<const RTP_PACK_NOTIFY_S*>(notice);
    if (!n->pBuffer || n->nLength < 1 || (n->headerRoom != kHeaderRoom && n->headerRoom != kHeaderRoomWithCvo) ||
        static_cast<uint64_t>(n->headerRoom) + static_cast<uint64_t>(n->nLength) > RTP_PACKET_BUFFER_SIZE) {
        VE_LOG(1, "[F#][%d] payload refused: length %d, header room %u", transport->m_nChannel.load(), n->nLength,
               n->headerRoom);
        transport->m_nDropSendRefused++;
        return;
    }
    // The header is written in place in front of the payload, so the room
    // the packetiser left decides what fits: with 12 bytes no extension can
    // go in (the packet leaves without it rather than over the payload);
    // 20 bytes where no extension is due are closed up.
    const bool cvoWanted = n->nMarker != 0 && transport->m_nCVOMode.load() != 0;
    bool withCvo = false;
    if (n->headerRoom == kHeaderRoomWithCvo) {
        if (cvoWanted)
            withCvo = true;
        else
            std::memmove(n->pBuffer + kHeaderRoom, n->pBuffer + kHeaderRoomWithCvo, static_cast<size_t>(n->nLength));
    } else if (cvoWanted) {
        VE_LOG(3, "[%d] no room for the CVO extension: sent without it", transport->m_nChannel.load());
        transport->m_nCvoRoomMissing++;
    }
    transport->SendPayload(n->pBuffer, n->nLength, n->nMarker, n->cvo, static_cast<unsigned long>(n->nTimestamp),
                           withCvo);
}

void CTransportManager::RTPProcessing(unsigned char* buffer, int length, int marker, unsigned char cvo,
                                      unsigned long timestamp) {
    SendPayload(buffer, length, marker, cvo, timestamp, marker != 0 && m_nCVOMode.load() != 0);
}

void CTransportManager::SendPayload(unsigned char* buffer, int length, int marker, unsigned char cvo,
                                    unsigned long timestamp, bool withCvo) {
    RTP_HANDLE rtp = m_hRtp.load();
    if (!rtp || !buffer || length < 1) return;
    const int channel = m_nChannel.load();
    RTP_SetRtpPayloadType(rtp, m_nSendPayloadType.load());
    RTP_SetPacketBuf(rtp, RTP_BUF_SEND_RTP, buffer);

    int headerRoom = kHeaderRoom;
    int parameterSet = 0;
    RTP_SetRtpMarkerBit(rtp, marker != 0 ? 1 : 0);
    if (withCvo) {
        m_aCVOExtension[0] = static_cast<uint8_t>((m_nCVOElementId.load() & 0x0F) << 4);
        m_aCVOExtension[1] = cvo;
        m_aCVOExtension[2] = 0;
        m_aCVOExtension[3] = 0;
        RTP_SetRtpHeaderExt(rtp, kOneByteExtensionProfile, m_aCVOExtension, 1);
        headerRoom = kHeaderRoomWithCvo;
    } else {
        RTP_SetRtpHeaderExt(rtp, kOneByteExtensionProfile, nullptr, 0);
    }
    if (marker != 0) parameterSet = ParameterSetFlag(m_eSendCodecType.load(), buffer + headerRoom, length);
    if (headerRoom + length > RTP_PACKET_BUFFER_SIZE) return;

    RTP_SetTimestamp(rtp, static_cast<uint64_t>(timestamp));
    unsigned char* packet = nullptr;
    int packetLength = 0;
    if (RTP_MakeRtpPacket(rtp, length, &packet, &packetLength) != RTP_OK || !packet || packetLength < kHeaderRoom) {
        VE_LOG(1, "[F#][%d] RTP packet not made (length %d)", channel, length);
        m_nDropSendRefused++;
        return;
    }
    const uint8_t* payload = packet + headerRoom;

    std::lock_guard<std::mutex> protection(m_SendProtectionLock);
    if (m_Srtp.IsSRTPOn()) {
        const int capacity = RTP_PACKET_BUFFER_SIZE - static_cast<int>(packet - buffer);
        if (m_Srtp.ProtectRTP(packet, &packetLength, capacity) != 0) {
            m_nDropSendRefused++;
            return;
        }
    }

    if (m_bRetransmissionOn.load() && !KeepInSendHistory(packet, packetLength, payload, length)) return;

    ve::CByteReader header(packet, static_cast<size_t>(packetLength));
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
    header.Skip(2);
    header.U16(seq);
    header.U32(ts);
    header.U32(ssrc);
    if (m_nRtpSendSocket.load() != 0) {
        RTP_SendRtpPacket(rtp, packetLength, parameterSet);
        const int pt = m_nSendPayloadType.load();
        if (withCvo)
            VE_LOG(3, "%d Seq=%d Len=%d PT=%d SSRC=0x%x TS=%u ExtCvo=%d\n", channel, seq, packetLength, pt, ssrc, ts,
                   cvo);
        else
            VE_LOG(3, "%d Seq=%d Len=%d PT=%d SSRC=0x%x TS=%u\n", channel, seq, packetLength, pt, ssrc, ts);
    }
    m_nBytesSent += static_cast<uint64_t>(packetLength);
}

bool CTransportManager::KeepInSendHistory(const uint8_t* packet, int packetLength, const uint8_t* payload,
                                          int payloadLength) {
    CNorvelVTBuffer* history = m_pSendHistory;
    if (!history || history->GetBufferStatus() != kHistoryRunning) return true;
    const uint64_t now = QOZGetTickCount();
    // Oldest first, up to the first packet younger than the age limit.
    while (history->Size() > 0) {
        s_NorvelVTdata head;
        if (history->ReadData(&head, false, 0, 0, 0) != 1) break;
        const bool old = now > head.tickCount && now - head.tickCount > kHistoryAgeMs;
        const uint32_t key = head.sequenceNumber;
        head.buf = nullptr;  // shared with the list
        head.values = nullptr;
        if (!old) break;
        // By key, not by position: the resend thread may have removed the
        // head meanwhile.
        history->DeleteDataWithCondition(static_cast<int>(key), 1);
    }

    s_NorvelVTdata* record = new s_NorvelVTdata();
    record->buf = static_cast<uint8_t*>(QOZMallocEx(static_cast<size_t>(packetLength), __FILE__, __func__, __LINE__));
    if (!record->buf) {
        delete record;
        VE_LOG(1, "[F#]Error in allocating memory to buf of curPacket, returning");
        m_nDropNoMemory++;
        return false;
    }
    std::memcpy(record->buf, packet, static_cast<size_t>(packetLength));
    ve::CByteReader header(packet, static_cast<size_t>(packetLength));
    uint16_t seq = 0;
    header.Skip(2);
    header.U16(seq);
    header.U32(record->timeStamp);
    record->sequenceNumber = seq;
    record->size = static_cast<uint32_t>(packetLength);
    record->tickCount = now;
    // Marks IDR packets (printed by the resend thread).
    record->kind = (m_eSendCodecType.load() == KMR_CODEC_H264 && H264NalType(payload, payloadLength) == 5) ? 1u : 0u;
    history->MoveData(record, 2, false);
    return true;
}

int CTransportManager::ChangeSendProtection(const std::function<int()>& change) {
    std::lock_guard<std::mutex> protection(m_SendProtectionLock);
    const int result = change();
    CNorvelVTBuffer* history = m_pSendHistory;
    if (history && history->GetBufferStatus() == kHistoryRunning) {
        // Keys compare wrap-aware: "not before 0" and "before 0" are all.
        history->DeleteDataWithCondition(0, 4);
        history->DeleteDataWithCondition(0, 2);
    }
    return result;
}

bool CTransportManager::ResendFromHistory(RTP_HANDLE rtp, int seq) {
    std::lock_guard<std::mutex> protection(m_SendProtectionLock);
    CNorvelVTBuffer* history = m_pSendHistory;
    if (!history) return false;
    s_NorvelVTdata record;
    const bool found =
        history->FindData(&record, seq, true, 0, true, 1) == 1 && record.buf != nullptr && record.size >= 4;
    if (found) RTP_RetransmitLostRtpPacket(rtp, record.buf, static_cast<int>(record.size));
    history->FreeData(&record, true, true);
    return found;
}

void CTransportManager::SendKeepAlive() {
    const int channel = m_nChannel.load();
    const QOZHANDLE mutex = m_hRtpMutex.load();
    if (mutex == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%d] RTPMutex is NULL", channel);
        return;
    }
    CQozMutexGuard guard(mutex);
    RTP_HANDLE rtp = m_hRtp.load();
    if (!rtp) {
        VE_LOG(3, "RTP handle is null. Can't send keep alive");
        return;
    }
    RTP_SEND_CONTEXT_S context;
    std::memset(&context, 0, sizeof(context));
    if (RTP_GetRtpSendContext(rtp, &context) != RTP_OK) {
        VE_LOG(3, "RTP send context is null. Can't send keep alive");
        return;
    }
    uint8_t packet[12];
    ve::CByteWriter writer(packet, sizeof(packet));
    writer.U8(0x80);
    writer.U8(kKeepAlivePayloadType);
    writer.U16(context.ui16NextSeqNum);
    writer.U32(context.ui32Timestamp);
    writer.U32(context.ui32Ssrc);
    if (QOZSocketSendTo(context.i32Socket, packet, static_cast<int>(writer.Size()), 0, &context.stRemote) == -1) {
        VE_LOG(1, "[F#]Error in sendto network call\n");
        return;
    }
    VE_LOG(3, " Keep Alive Send: len: %d, seqNum: %d, ssrc:%d", static_cast<int>(writer.Size()),
           context.ui16NextSeqNum, static_cast<int>(context.ui32Ssrc));
}
