// One RTP session: the send context (payload type, marker, extension, time
// stamp, sequence number), the parse slot of the receiving side, the far
// end's receive statistics and the packet buffers its RTCP session uses.
#ifndef RTP_SRC_RTPSESSION_H
#define RTP_SRC_RTPSESSION_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "RecvStatistics.h"
#include "RtpHeader.h"
#include "SessionBase.h"
#include "rtp/RtpTypes.h"

namespace rtpstack {

struct CSendCounters {
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> payloadOctets{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> retransmitted{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> parameterSets{0};
};

class CRtpSession : public CSessionBase {
 public:
  CRtpSession();

  // 0 or an errno.
  int Open(const RTP_CREATE_PARAM_S& param, void* handle);

  // ---- send (one sending thread) ----
  int SetPayloadType(int payloadType);
  int SetMarker(int marker) { m_marker = marker != 0; return RTP_OK; }
  int SetHeaderExt(uint16_t profile, const uint8_t* data, int words);
  int SetTimestamp(uint64_t captureMs);
  int Make(int length, uint8_t** packet, int* packetLength);
  int Send(int length, int parameterSet);
  int Retransmit(const uint8_t* packet, int length);
  void SendContext(RTP_SEND_CONTEXT_S& context) const;

  // ---- buffers ----
  int SetBuffer(int kind, uint8_t* buffer);
  uint8_t* Buffer(int kind) const { return m_buffers[kind].load(); }
  // The NACK buffer is lent for one packet only.
  uint8_t* TakeBuffer(int kind) { return m_buffers[kind].exchange(nullptr); }

  // ---- parse (one receiving thread) ----
  int Parse(int length);
  const CRtpHeaderIn* Parsed() const { return m_parsedOk ? &m_parsed : nullptr; }

  // ---- times, rates, statistics ----
  int SetTime(int kind, uint32_t time);
  uint32_t Time(int kind) const { return m_times[kind].load(); }
  void SetCumulatedBytes(uint64_t bytes);
  uint32_t ReceivedKbps();
  void ResetReceiveRate();

  RTP_RECV_STATS_S& RecvRecord() { return m_recvRecord; }
  CRecvStatistics& RecvStats() { return m_recvStats; }
  std::mutex& RecvStatsMutex() { return m_recvStatsMutex; }

  uint32_t Ssrc() const { return m_ssrc; }
  uint32_t RtpTimestampAt(uint64_t todMicros) const;
  // Sent media in the last two report intervals (RFC 3550 6.3.8, we_sent).
  bool IsActiveSender(uint32_t reportIntervalMs) const;
  uint8_t LastParsedPayloadType() const { return m_lastParsedPt.load(); }
  uint32_t LastParsedTimestamp() const { return m_lastParsedTs.load(); }
  const CSendCounters& SendCounters() const { return m_send; }

 protected:
  void Notify(int reason, void* notice, void** buffer) override;

 private:
  RTP_NOTIFY_CB m_notify = nullptr;
  void* m_user = nullptr;
  void* m_handle = nullptr;
  uint32_t m_clockRate = 90000;
  uint32_t m_ssrc = 0;
  uint32_t m_tsOffset = 0;

  // Send context: written by the sending thread; the sequence number and
  // time stamp are also read by the keep-alive and the sender report.
  uint8_t m_payloadType = 0;
  bool m_marker = false;
  uint16_t m_extProfile = 0;
  int m_extWords = 0;
  uint8_t m_extData[4 * RTP_MAX_EXT_WORDS] = {};
  std::atomic<uint16_t> m_nextSeq{0};
  std::atomic<uint32_t> m_timestamp{0};
  int m_lastPayload = 0;  // payload bytes of the packet last made
  bool m_made = false;
  std::atomic<uint64_t> m_lastSendTick{0};
  CSendCounters m_send;

  std::atomic<uint8_t*> m_buffers[7] = {};

  CRtpHeaderIn m_parsed;
  bool m_parsedOk = false;
  std::atomic<uint8_t> m_lastParsedPt{0};
  std::atomic<uint32_t> m_lastParsedTs{0};
  std::atomic<uint32_t> m_times[4] = {};

  std::mutex m_rateMutex;  // guards the receive-rate meter
  uint64_t m_cumBytes = 0;
  uint64_t m_meterStartTick = 0;
  uint64_t m_meterStartBytes = 0;
  uint32_t m_kbps = 0;

  RTP_RECV_STATS_S m_recvRecord{};
  std::mutex m_recvStatsMutex;  // guards m_recvStats; taken after an RTCP session's lock
  CRecvStatistics m_recvStats;
};

}  // namespace rtpstack

#endif  // RTP_SRC_RTPSESSION_H
