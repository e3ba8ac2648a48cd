/*
 * Holds the state of one RTP session: it builds and sends packets, parses received ones and meters
 * the receive rate. Open comes first, since it sets the clock rate, SSRC and random offsets the
 * rest builds on. Make takes a sequence number and writes the header into the caller's buffer, and
 * Send puts that buffer on the socket. Parse leaves a header view for the getters until the next
 * parse or buffer change. The rate meter's fields share one mutex.
 */
#include "RtpSession.h"

#include <cstring>

#include "Random.h"
#include "RtcpFormat.h"
#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace rtpstack {

namespace {
// Room for video bursts between two passes of the receive thread.
constexpr int kRtpReceiveBuffer = 1 << 20;
constexpr uint64_t kMeterWindowMs = 1000;
}  // namespace

CRtpSession::CRtpSession()
    : CSessionBase(kRtpFixedHeader, RTP_RECV_BUFFER_SIZE), m_recvStats(m_recvRecord) {}

int CRtpSession::Open(const RTP_CREATE_PARAM_S& p, void* handle) {
  // The rate must be nonzero and fit the 32-bit m_clockRate.
  if (!p.pfnNotify || p.ui64ClockRate == 0 || p.ui64ClockRate > 0xFFFFFFFFu) return EINVAL;
  const int err = OpenSocket(p.szLocalAddr, p.ui32LocalPort, p.szRemoteAddr, p.ui32RemotePort,
                             p.i32Tos, kRtpReceiveBuffer);
  if (err) return err;
  m_notify = p.pfnNotify;
  m_user = p.pUser;
  m_handle = handle;
  m_clockRate = static_cast<uint32_t>(p.ui64ClockRate);
  m_recvRecord.ui32ClockRate.store(m_clockRate);
  m_ssrc = p.ui32Ssrc;
  while (m_ssrc == 0) m_ssrc = RandomU32();
  m_nextSeq.store(static_cast<uint16_t>(RandomU32()));
  m_tsOffset = RandomU32();
  // Uses m_clockRate and m_tsOffset, so it has to follow both. Packets made before any
  // SetTimestamp call carry this value.
  m_timestamp.store(RtpTimestampAt(TimeOfDayMicros()));
  m_payloadType = static_cast<uint8_t>(p.i32PayloadType & 0x7F);
  return 0;
}

void CRtpSession::Notify(int reason, void* notice, void** buffer) {
  // The source of the receive statistics is the one the tracker was fed
  // with (RTP_UpdateRtpRecvStats); a datagram alone never names it.
  m_notify(m_handle, static_cast<RTP_NOTIFY_REASON_E>(reason), m_user, notice, buffer);
}

// ---- send ---------------------------------------------------------------------------------

int CRtpSession::SetPayloadType(int payloadType) {
  if (payloadType < 0 || payloadType > 127) return RTP_ERR_PARAM;
  m_payloadType = static_cast<uint8_t>(payloadType);
  return RTP_OK;
}

int CRtpSession::SetHeaderExt(uint16_t profile, const uint8_t* data, int words) {
  if (words < 0 || words > RTP_MAX_EXT_WORDS || (words > 0 && !data)) return RTP_ERR_PARAM;
  m_extProfile = profile;
  m_extWords = words;
  if (words > 0) std::memcpy(m_extData, data, 4u * static_cast<size_t>(words));
  return RTP_OK;
}

uint32_t CRtpSession::RtpTimestampAt(uint64_t todMicros) const {
  // The product needs 128 bits, as present-day microseconds times 90000 overflow 64. At 90000 Hz,
  // 1500000 microseconds give 135000 ticks; the cast then wraps them to 32 bits.
  const unsigned __int128 ticks = static_cast<unsigned __int128>(todMicros) * m_clockRate / 1000000u;
  return static_cast<uint32_t>(ticks) + m_tsOffset;
}

int CRtpSession::SetTimestamp(uint64_t captureMs) {
  // Same scale as RtpTimestampAt but from milliseconds, so captureMs must be time of day for the
  // two to line up. At 90000 Hz, 40 ms are 3600 ticks.
  const unsigned __int128 ticks = static_cast<unsigned __int128>(captureMs) * m_clockRate / 1000u;
  m_timestamp.store(static_cast<uint32_t>(ticks) + m_tsOffset);
  return RTP_OK;
}

int CRtpSession::Make(int length, uint8_t** packet, int* packetLength) {
  uint8_t* buffer = Buffer(RTP_BUF_SEND_RTP);
  if (!packet || !packetLength || length < 0) return RTP_ERR_PARAM;
  if (!buffer) return RTP_ERR_STATE;
  CRtpHeaderOut h;
  h.payloadType = m_payloadType;
  h.marker = m_marker;
  h.timestamp = m_timestamp.load();
  h.ssrc = m_ssrc;
  h.extProfile = m_extProfile;
  h.extData = m_extData;
  h.extWords = m_extWords;
  const size_t header = RtpHeaderSize(h);
  // Checked before a sequence number is taken, so a refused packet leaves no gap.
  if (header + static_cast<size_t>(length) + RTP_SRTP_ROOM > RTP_PACKET_BUFFER_SIZE) {
    return RTP_ERR_NOROOM;
  }
  h.seq = m_nextSeq.fetch_add(1);
  WriteRtpHeader(h, buffer, header);
  m_lastPayload = length;
  m_made = true;
  *packet = buffer;
  *packetLength = static_cast<int>(header) + length;
  return RTP_OK;
}

int CRtpSession::Send(int length, int parameterSet) {
  const uint8_t* buffer = Buffer(RTP_BUF_SEND_RTP);
  if (length < 0 || length > RTP_PACKET_BUFFER_SIZE) return RTP_ERR_PARAM;
  if (!m_made || !buffer) return RTP_ERR_STATE;
  if (Udp().Send(buffer, static_cast<size_t>(length)) < 0) {
    m_send.errors.fetch_add(1);
    return RTP_ERR_SOCKET;
  }
  m_send.packets.fetch_add(1);
  // Counts the payload length given to Make, without the header or anything appended later.
  m_send.payloadOctets.fetch_add(static_cast<uint64_t>(m_lastPayload));
  m_send.bytes.fetch_add(static_cast<uint64_t>(length));
  if (parameterSet) m_send.parameterSets.fetch_add(1);
  m_lastSendTick.store(QOZGetTickCount());
  return RTP_OK;
}

int CRtpSession::Retransmit(const uint8_t* packet, int length) {
  if (!packet || length <= 0) return RTP_ERR_PARAM;
  if (Udp().Send(packet, static_cast<size_t>(length)) < 0) {
    m_send.errors.fetch_add(1);
    return RTP_ERR_SOCKET;
  }
  // Packet and payload counts and the last send tick stay as they were, so retransmission alone
  // does not make the session an active sender.
  m_send.retransmitted.fetch_add(1);
  m_send.bytes.fetch_add(static_cast<uint64_t>(length));
  return RTP_OK;
}

void CRtpSession::SendContext(RTP_SEND_CONTEXT_S& c) const {
  std::memset(&c, 0, sizeof(c));
  c.i32Socket = Udp().Fd();
  c.ui16NextSeqNum = m_nextSeq.load();
  c.ui32Timestamp = m_timestamp.load();
  c.ui32Ssrc = m_ssrc;
  Udp().Destination(c.stRemote);
}

bool CRtpSession::IsActiveSender(uint32_t reportIntervalMs) const {
  const uint64_t last = m_lastSendTick.load();
  if (last == 0) return false;
  // An interval of 0 counts as 5000 ms, so the sender stays active for just under 10 seconds after
  // its last send.
  const uint64_t interval = reportIntervalMs ? reportIntervalMs : 5000u;
  return QOZGetTickCount() - last < 2 * interval;
}

// ---- buffers and parse -------------------------------------------------------------------

int CRtpSession::SetBuffer(int kind, uint8_t* buffer) {
  if (kind < 0 || kind > RTP_BUF_SEND_NACK || kind == 4) return RTP_ERR_PARAM;
  m_buffers[kind].store(buffer);
  // The parsed header points into the old buffer, so it is dropped with it.
  if (kind == RTP_BUF_RECV_RTP) m_parsedOk = false;
  return RTP_OK;
}

int CRtpSession::Parse(int length) {
  // Cleared before the checks, so every failure leaves no parsed packet behind.
  m_parsedOk = false;
  const uint8_t* data = Buffer(RTP_BUF_RECV_RTP);
  if (length < 0) return RTP_ERR_PARAM;
  if (!data) return RTP_ERR_STATE;
  if (!ParseRtpHeader(data, static_cast<size_t>(length), m_parsed)) {
    CountMalformed();
    VE_LOG(4, "refused an RTP packet of %d bytes", length);
    return RTP_ERR_MALFORMED;
  }
  m_parsedOk = true;
  m_lastParsedPt.store(m_parsed.payloadType);
  m_lastParsedTs.store(m_parsed.timestamp);
  return RTP_OK;
}

// ---- times and rates ----------------------------------------------------------------------

int CRtpSession::SetTime(int kind, uint32_t time) {
  if (kind < RTP_TIME_RTP_SENT || kind > RTP_TIME_RTCP_RECEIVED) return RTP_ERR_PARAM;
  m_times[kind].store(time);
  return RTP_OK;
}

void CRtpSession::SetCumulatedBytes(uint64_t bytes) {
  const uint64_t now = QOZGetTickCount();
  std::lock_guard<std::mutex> lock(m_rateMutex);
  // The first call, or a total that went down, only sets a new starting point; the last rate is
  // kept.
  if (m_meterStartTick == 0 || bytes < m_meterStartBytes) {
    // 0 means the meter has not started, so a tick of 0 is stored as 1.
    m_meterStartTick = now ? now : 1;
    m_meterStartBytes = bytes;
  } else if (now - m_meterStartTick >= kMeterWindowMs) {
    // Bits per millisecond equal kbit/s: 250000 bytes in 1000 ms give 2000.
    m_kbps = static_cast<uint32_t>((bytes - m_meterStartBytes) * 8 / (now - m_meterStartTick));
    m_meterStartTick = now;
    m_meterStartBytes = bytes;
  }
  m_cumBytes = bytes;
}

uint32_t CRtpSession::ReceivedKbps() {
  const uint64_t now = QOZGetTickCount();
  std::lock_guard<std::mutex> lock(m_rateMutex);
  // A stream that stopped: the rate falls with the time since its last bytes.
  if (m_meterStartTick != 0 && now - m_meterStartTick >= 2 * kMeterWindowMs) {
    // The starting point is not moved, so the rate keeps falling: 250000 bytes since it give 1000
    // kbit/s after 2000 ms and 500 after 4000 ms.
    m_kbps = static_cast<uint32_t>((m_cumBytes - m_meterStartBytes) * 8 / (now - m_meterStartTick));
  }
  return m_kbps;
}

void CRtpSession::ResetReceiveRate() {
  std::lock_guard<std::mutex> lock(m_rateMutex);
  // A start tick of 0 makes the next SetCumulatedBytes call set a new starting point.
  m_cumBytes = m_meterStartBytes = m_meterStartTick = 0;
  m_kbps = 0;
}

}  // namespace rtpstack
