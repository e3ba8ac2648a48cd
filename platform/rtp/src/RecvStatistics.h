// Receiver statistics of RFC 3550 appendix A: sequence-number bookkeeping
// with probation, restarts and jumps (A.1), the report-block values (A.3)
// and interarrival jitter (A.8), kept in the RTP_RECV_STATS_S record that
// receiver reports read.
#ifndef RTP_SRC_RECVSTATISTICS_H
#define RTP_SRC_RECVSTATISTICS_H

#include <cstdint>

#include "rtp/RtpTypes.h"

namespace rtpstack {

// The report-block view of a record at the moment a report is made.
struct CReportValues {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;  // frac_retx
  uint8_t fractionReal = 0;  // frac_real
  int32_t cumulativeLost = 0;  // 24-bit signed range
  uint32_t extHighest = 0;
  uint32_t jitter = 0;
};

class CRecvStatistics {
 public:
  explicit CRecvStatistics(RTP_RECV_STATS_S& record) : m_rec(record) {}

  // A.1 update_seq and A.8; true when counted. A packet of another SSRC
  // starts a new source: callers hand in only the source they report on.
  bool Update(uint32_t ssrc, uint16_t seq, uint32_t timestamp, uint32_t arrivalMs);
  void Reset();
  // Whether the record holds a source to report on.
  bool HasSource() const;
  // A.3: the block values since the previous call, which they become the
  // base of (expected and received priors move on).
  CReportValues TakeReport();

 private:
  void InitSequence(uint16_t seq);
  void StartSource(uint32_t ssrc, uint16_t seq);
  bool UpdateSequence(uint16_t seq);
  void UpdateJitter(uint32_t timestamp, uint32_t arrivalMs);
  void Publish();

  RTP_RECV_STATS_S& m_rec;
  bool m_started = false;
  uint32_t m_probation = 0;  // sequential packets a new source still owes (A.1)
  uint16_t m_maxSeq = 0;
  uint32_t m_cycles = 0;   // counted cycles, shifted (A.1)
  uint32_t m_badSeq = 0;
  uint32_t m_baseSeq = 0;
  uint32_t m_received = 0;
  uint32_t m_lastSsrc = 0;
  bool m_haveTransit = false;
  uint32_t m_transit = 0;
  uint64_t m_jitter16 = 0;  // jitter x 16, A.8's integer form
};

}  // namespace rtpstack

#endif  // RTP_SRC_RECVSTATISTICS_H
